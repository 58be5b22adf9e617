// The web console as a person meets it: Debian's chromium, headless, opens the console URL the
// service wrote and works the print queue in every view (Queue, Done, Printers, Faults, Requests):
// submits PDFs (file picker and drag-and-drop), lets a device take them with connector cycles,
// cancels, reprints, deletes with a confirmation, cancels a printer's whole queue, arms a fault
// and reads where it fired, filters the request inspector; sees that focus, a selection and a
// half-typed title survive refreshes while jobs change, that a service gone away turns the
// actions off until it answers again, and that the page holds at 360 px. It waits on what the
// page shows, never for a time, and never keeps an element a refresh could replace.
// Usage: node console.test.mjs --service BIN --connector BIN --chromium BIN --port N --pki DIR
//        --work DIR --login-host HOST --service-host HOST --screenshot FILE.png --sample DIR
// The screenshots (the README's picture and one per view at 1280 and 360 px, beside it) show the
// demo's own sample configuration after one connector cycle, taken last, with a service of its own.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { X509Certificate, createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";

const options = {};
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
for (const name of ["service", "connector", "chromium", "port", "pki", "work", "login-host", "service-host", "screenshot",
  "sample"]) {
  if (!options[name]) throw new Error("missing --" + name);
}

const email = "browser.user@example.com";
const password = "br0wser+p@ss";
const origin = `https://127.0.0.1:${options.port}`;
const work = options.work;
const state = path.join(work, "state");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function step(text) {
  console.log(`-- ${text}`);
}

// A small PDF whose bytes carry a tag, so each document is distinct.
function pdf(tag, pages = 1) {
  let objects = `1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Count ${pages} >> endobj\n`;
  for (let i = 0; i < pages; ++i) objects += `${3 + i} 0 obj << /Type /Page /Parent 2 0 R >> endobj\n`;
  return Buffer.from(`%PDF-1.4\n% ${tag}\n${objects}trailer << /Root 1 0 R >>\n%%EOF\n`);
}

function writeConfig() {
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(path.join(work, "downloads"), { recursive: true });
  fs.writeFileSync(path.join(work, "first.pdf"), pdf("first"));
  fs.writeFileSync(
    path.join(work, "service.conf"),
    `[account ${email}]\npassword = ${password}\n` +
      `[printer pw-laser]\nname = Office Laser\nowner = ${email}\n` +
      `[printer pw-desk]\nname = Front Desk\nowner = ${email}\n` +
      `[job]\nprinter = pw-laser\ntitle = Seeded page\nfile = first.pdf\n`,
  );
}

// The service on the endpoint port, with the test run's CA; the port may still be held a moment
// by a test process of another build folder.
async function startService(config = path.join(work, "service.conf"), stateDir = state, name = "service") {
  const ready = path.join(work, "ready");
  const deadline = Date.now() + 30000;
  for (;;) {
    fs.rmSync(ready, { force: true });
    const stderr = path.join(work, name + ".stderr");
    const service = spawn(
      options.service,
      ["--config", config, "--state", stateDir, "--port", options.port,
       "--name", options["login-host"], "--name", options["service-host"],
       "--ca-cert", path.join(options.pki, "ca.pem"), "--ca-key", path.join(options.pki, "ca.key"),
       "--ready-file", ready, "--log", path.join(work, name + ".log")],
      { stdio: ["ignore", "ignore", fs.openSync(stderr, "w")] },
    );
    let exited = null;
    service.on("exit", (code) => (exited = code));
    const started = Date.now();
    while (exited === null && !fs.existsSync(ready)) {
      if (Date.now() - started > 60000) throw new Error("the service did not write its ready file in 60 s");
      await sleep(50);
    }
    if (exited === null) return service;
    const said = fs.readFileSync(stderr, "utf8");
    if (!said.includes("Address already in use") || Date.now() > deadline) {
      throw new Error(`the service did not start (${exited}): ${said}`);
    }
    await sleep(200);
  }
}

function stopService(service) {
  return new Promise((resolve) => {
    service.on("exit", (code, signal) => resolve({ code, signal }));
    service.kill("SIGCONT"); // in case a failed step left it stopped
    service.kill("SIGTERM");
  });
}

// Chromium trusts exactly the key of the service's certificate: the TLS handshake is checked, no
// certificate error is waved through.
function serverKeyPin(stateDir = state) {
  const cert = new X509Certificate(fs.readFileSync(path.join(stateDir, "server.pem")));
  const spki = cert.publicKey.export({ type: "spki", format: "der" });
  return createHash("sha256").update(spki).digest("base64");
}

async function launchBrowser(stateDir = state) {
  const args = [
    "--headless",
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    `--ignore-certificate-errors-spki-list=${serverKeyPin(stateDir)}`,
  ];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "console-browser-"));
  const browser = await puppeteer.launch({
    executablePath: options.chromium,
    headless: false, // "--headless" is in args, as given
    userDataDir,
    args,
    defaultViewport: { width: 1280, height: 900 },
  });
  return { browser, userDataDir };
}

const VIEWS = ["queue", "done", "printers", "faults", "requests"];

// Opens a view by its address, as a link would, and waits until it is the one shown.
async function openView(page, view) {
  await page.evaluate((v) => (location.hash = "#" + v), view);
  await page.waitForFunction(
    (v) => !document.getElementById("view-" + v).hidden &&
      [...document.querySelectorAll("main > section[data-view]")].filter((s) => !s.hidden).length === 1,
    {},
    view,
  );
}

// The rows of a jobs table as the page shows them.
function jobRows(page, table) {
  return page.$$eval(`#${table}-jobs tbody tr[data-job-id]`, (rows) =>
    rows.map((row) => ({
      id: row.dataset.jobId,
      title: row.querySelector(".title").textContent,
      printer: row.querySelector(".printer").textContent,
      submitter: row.querySelector(".submitter").textContent,
      status: row.querySelector(".status").textContent,
      message: row.querySelector(".message").textContent,
      result: row.querySelector(".row-result").textContent,
    })),
  );
}

// Waits until the jobs table shows a row with this title and status word.
async function waitForJob(page, table, title, status) {
  await page.waitForFunction(
    (tableId, t, s) =>
      [...document.querySelectorAll(`#${tableId}-jobs tbody tr[data-job-id]`)].some(
        (row) => row.querySelector(".title").textContent === t && row.querySelector(".status").textContent === s,
      ),
    {},
    table,
    title,
    status,
  );
}

// Clicks what the selector finds when it is clicked: the locator finds it afresh, waits until it
// is shown, enabled and still, and clicks it.
async function click(page, selector) {
  await page.locator(selector).click();
}

async function submitFromPage(page, printerId, title, file) {
  await page.select("#submit-printer", printerId);
  await page.$eval("#submit-title", (input, value) => (input.value = value), title);
  if (file.path) {
    const picker = await page.$("#submit-file"); // the form is never redrawn
    await picker.uploadFile(file.path);
  } else {
    // Dropped onto the page as a person drags a file from a folder.
    await page.evaluate(
      (name, bytes) => {
        const transfer = new DataTransfer();
        transfer.items.add(new File([new Uint8Array(bytes)], name, { type: "application/pdf" }));
        const zone = document.getElementById("drop-zone");
        zone.dispatchEvent(new DragEvent("dragover", { dataTransfer: transfer, bubbles: true, cancelable: true }));
        zone.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
      },
      file.name,
      [...file.bytes],
    );
    assert.equal(await page.$eval("#drop-name", (e) => e.textContent), file.name);
  }
  // The previous submit's answer is still shown: clear it, so the wait below is for this one's.
  await page.$eval("#submit-result", (e) => (e.textContent = ""));
  await click(page, "#submit-button");
  await page.waitForFunction(() => document.getElementById("submit-result").textContent.length > 0);
  return page.$eval("#submit-result", (e) => e.textContent);
}

// A job submitted behind the page's back, through the console's API, as another person would.
function submitBehind(page, printerId, title, tag) {
  return page.evaluate(
    async (p, t, bytes) => {
      const form = new FormData();
      form.append("printerid", p);
      form.append("title", t);
      form.append("content", new File([new Uint8Array(bytes)], t + ".pdf", { type: "application/pdf" }));
      const r = await fetch("/console/api/jobs", { method: "POST", body: form });
      return (await r.json()).job.id;
    },
    printerId,
    title,
    [...pdf(tag)],
  );
}

function runConnector(downloads, ...printers) {
  return spawnSync(options.connector, [email, password, downloads, ...printers], { encoding: "utf8", timeout: 60000 });
}

// The inspector's lines as (call and count, status, account, scenario).
function runLines(page) {
  return page.$$eval("#inspector li[data-run-id]", (items) =>
    items.map((li) => ({
      what: li.querySelector(".what").textContent,
      code: li.querySelector(".code").textContent,
      who: li.querySelector(".who").textContent.replace(/, \d+ ms$/, ""),
      scenario: li.querySelector(".scenario-mark").textContent,
    })),
  );
}

// The page whose view a failure prints, to say what it showed instead.
let shownOnFailure = null;

async function main() {
  writeConfig();
  let service = await startService();
  let browser = null;
  let userDataDir = null;
  try {
    const consoleUrl = fs.readFileSync(path.join(state, "console-url"), "utf8").trim();
    assert.match(consoleUrl, new RegExp(`^${origin}/\\?token=[0-9a-f]{64}$`));
    ({ browser, userDataDir } = await launchBrowser());
    const page = await browser.newPage();
    shownOnFailure = page;
    // Generous: the page polls once a second, but the sanitizer build and a loaded CI machine
    // make every request slower.
    page.setDefaultTimeout(60000);
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(error.message));

    step("without the token the page is refused");
    const refused = await page.goto(`${origin}/`);
    assert.equal(refused.status(), 403);
    assert.match(await page.$eval("h1", (e) => e.textContent), /This console needs its token/);
    assert.equal(await page.$("#queue-jobs"), null);

    step("the console URL opens the Queue and leaves the address without its token");
    const opened = await page.goto(consoleUrl);
    assert.equal(opened.status(), 200);
    assert.equal(page.url(), `${origin}/`);
    await waitForJob(page, "queue", "Seeded page", "queued");
    assert.equal(await page.$eval("#view-queue", (e) => e.hidden), false);
    // Marks this document: a reload would lose the mark.
    await page.evaluate(() => (window.sameDocument = "yes"));

    step("each view has its own address, and the address opens it");
    for (const view of VIEWS) {
      await openView(page, view);
      assert.equal(await page.$eval(`#views a[data-view=${view}]`, (a) => a.getAttribute("aria-current")), "page");
    }
    const direct = await browser.newPage();
    await direct.goto(`${origin}/#printers`);
    await direct.waitForFunction(() => document.querySelectorAll("#printers tbody tr[data-printer-id]").length === 2);
    assert.equal(await direct.$eval("#view-queue", (e) => e.hidden), true);
    const printers = await direct.$$eval("#printers tbody tr", (rows) =>
      rows.map((r) => ["name", "id", "owner", "seen", "queued"].map((c) => r.querySelector("td." + c).textContent)),
    );
    assert.deepEqual(printers, [
      ["Office Laser", "pw-laser", email, "not seen since the service started", "1"],
      ["Front Desk", "pw-desk", email, "not seen since the service started", "0"],
    ]);
    await direct.close();
    await openView(page, "queue");

    step("a PDF from the file picker and one dropped onto the page are queued");
    const picked = path.join(work, "letter.pdf");
    fs.writeFileSync(picked, pdf("picked"));
    const said = await submitFromPage(page, "pw-laser", "Browser letter", { path: picked });
    assert.equal(said, "Print job added. \u201cBrowser letter\u201d is queued.");
    // A title with markup shows as text and runs nothing.
    const markup = '<img src=x onerror="window.injected=1">Dropped';
    await submitFromPage(page, "pw-laser", markup, { name: "dropped.pdf", bytes: pdf("dropped") });
    await submitFromPage(page, "pw-desk", "", { name: "desk-memo.pdf", bytes: pdf("desk") });
    await submitFromPage(page, "pw-laser", "Three pages", { name: "three.pdf", bytes: pdf("three", 3) });
    for (const title of ["Browser letter", markup, "desk-memo.pdf", "Three pages"]) {
      await waitForJob(page, "queue", title, "queued");
    }
    assert.equal(await page.evaluate(() => window.injected), undefined);
    const queue = await page.$$eval("#queue-jobs tbody tr[data-job-id]", (rows) =>
      rows.map((r) => ({
        id: r.dataset.jobId,
        shownId: r.querySelector(".id").textContent,
        pages: r.querySelector(".pages").textContent,
        submitted: r.querySelector(".submitted").textContent,
        note: r.querySelector(".message").textContent,
        open: r.querySelector("a.open").getAttribute("href"),
      })),
    );
    assert.deepEqual(queue.map((j) => j.pages), ["3", "1", "1", "1", "1"]);
    for (const j of queue) {
      assert.equal(j.shownId, j.id);
      assert.match(j.submitted, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
      assert.equal(j.note, "not fetched by a device yet");
    }
    // The document link opens the document itself.
    const document3 = await page.evaluate(async (href) => {
      const r = await fetch(href);
      return [r.status, r.headers.get("content-type"), await r.text()];
    }, queue[0].open);
    assert.deepEqual(document3, [200, "application/pdf", pdf("three", 3).toString("latin1")]);

    step("delete asks first: Keep leaves the job, Delete removes it");
    const three = `#queue-jobs tr[data-job-id="${queue[0].id}"]`;
    await click(page, `${three} button.delete`);
    await page.waitForFunction((row) => !document.querySelector(`${row} .confirm`).hidden, {}, three);
    assert.deepEqual(
      await page.$eval(`${three} .confirm`, (e) => [...e.children].map((c) => c.textContent)),
      ["Delete this job and its document?", "Delete", "Keep"],
    );
    await click(page, `${three} button.keep`);
    await page.waitForFunction((row) => !document.querySelector(`${row} button.delete`).hidden, {}, three);
    await click(page, `${three} button.delete`);
    await click(page, `${three} button.confirm-delete`);
    await page.waitForFunction((row) => !document.querySelector(row), {}, three);
    assert.equal(fs.existsSync(path.join(state, "jobs", queue[0].id + ".pdf")), false);
    assert.deepEqual(
      (await jobRows(page, "queue")).map((j) => [j.title, j.printer, j.submitter, j.status]),
      [
        ["desk-memo.pdf", "Front Desk", "console", "queued"],
        [markup, "Office Laser", "console", "queued"],
        ["Browser letter", "Office Laser", "console", "queued"],
        ["Seeded page", "Office Laser", "configuration", "queued"],
      ],
    );

    step("focus, a selection and a half-typed title survive three refreshes while jobs change");
    const seeded = (await jobRows(page, "queue")).find((j) => j.title === "Seeded page").id;
    await page.$eval("#submit-title", (input) => (input.value = "half-typ"));
    await page.focus(`#queue-jobs tr[data-job-id="${seeded}"] button.reprint`);
    await page.evaluate((id) => {
      const cell = document.querySelector(`#queue-jobs tr[data-job-id="${id}"] td.id`);
      const range = document.createRange();
      range.selectNodeContents(cell);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      // Counts the page's answers from here on: its connection line names each one's time.
      window.answers = 0;
      new MutationObserver(() => ++window.answers).observe(document.getElementById("connection"), {
        childList: true,
        characterData: true,
        subtree: true,
      });
    }, seeded);
    for (let i = 1; i <= 3; ++i) {
      const id = await submitBehind(page, "pw-desk", "Meanwhile " + i, "meanwhile" + i);
      await page.waitForFunction((jobId) => document.querySelector(`#queue-jobs tr[data-job-id="${jobId}"]`), {}, id);
    }
    await page.waitForFunction(() => window.answers >= 3);
    const kept = await page.evaluate(() => ({
      focused: document.activeElement.matches("button.reprint") ? document.activeElement.closest("tr").dataset.jobId : "",
      selected: getSelection().toString(),
      typed: document.getElementById("submit-title").value,
    }));
    assert.deepEqual(kept, { focused: seeded, selected: seeded, typed: "half-typ" });
    await page.$eval("#submit-title", (input) => (input.value = ""));
    await page.evaluate(() => getSelection().removeAllRanges());

    step("one connector cycle prints Office Laser's jobs; they move to Done without a reload");
    const downloads = path.join(work, "downloads") + "/";
    const cycle = runConnector(downloads);
    assert.equal(cycle.status, 0, cycle.stdout + cycle.stderr);
    assert.match(cycle.stdout, /summary: 3 job\(s\) done, 0 failed/);
    await openView(page, "done");
    for (const title of ["Seeded page", "Browser letter", markup]) await waitForJob(page, "done", title, "printed");
    await page.waitForFunction(() => !document.querySelector(`#queue-jobs tr[data-job-id] .printer`) ||
      [...document.querySelectorAll("#queue-jobs tr[data-job-id] .printer")].every((c) => c.textContent === "Front Desk"));
    assert.equal(await page.evaluate(() => window.sameDocument), "yes", "the page was reloaded");
    const printed = fs.readdirSync(downloads).map((f) => fs.readFileSync(path.join(downloads, f)).toString("latin1"));
    assert.ok(printed.includes(pdf("picked").toString("latin1")), "the picked file printed byte for byte");
    assert.ok(printed.includes(pdf("dropped").toString("latin1")), "the dropped file printed byte for byte");

    step("Printers: a fetched printer and one the device only lists read differently");
    await openView(page, "printers");
    await page.waitForFunction(() => /^jobs fetched \d+ s ago$/.test(document.querySelector("#printers td.seen").textContent));
    assert.deepEqual(
      await page.$$eval("#printers td.seen", (cells) => cells.map((c) => c.textContent.replace(/\d+ s/, "N s"))),
      ["jobs fetched N s ago", "listed by a search N s ago; its jobs never fetched"],
    );

    step("cancel from the Queue: the job reads as cancelled in Done, with the answer in its row");
    await openView(page, "queue");
    const desk = (await jobRows(page, "queue")).find((j) => j.title === "desk-memo.pdf").id;
    await click(page, `#queue-jobs tr[data-job-id="${desk}"] button.cancel`);
    await openView(page, "done");
    await waitForJob(page, "done", "desk-memo.pdf", "cancelled");
    const cancelledRow = (await jobRows(page, "done")).find((j) => j.id === desk);
    assert.deepEqual([cancelledRow.status, cancelledRow.message, cancelledRow.result], ["cancelled", "", "Print job cancelled."]);
    assert.equal(await page.$eval(`#done-jobs tr[data-job-id="${desk}"] .status`, (e) => e.className), "status status-CANCELLED");
    assert.equal(await page.$eval(`#done-jobs tr[data-job-id="${desk}"] button.cancel`, (b) => b.hidden), true);

    step("Done filters by status and by printer");
    const doneFilter = async (printer, status) => {
      await page.select("#done-printer", printer);
      await page.select("#done-status", status);
      return (await jobRows(page, "done")).map((j) => j.title).sort();
    };
    assert.deepEqual(await doneFilter("", "CANCELLED"), ["desk-memo.pdf"]);
    assert.deepEqual(await doneFilter("pw-laser", ""), [markup, "Browser letter", "Seeded page"].sort());
    assert.deepEqual(await doneFilter("pw-desk", "DONE"), []);
    assert.equal(await page.$eval("#done-jobs tbody tr.empty", (r) => r.textContent), "No job has ended yet.");
    await doneFilter("", "");

    step("reprint: a new queued job from the same document, named in the old job's row");
    const letter = (await jobRows(page, "done")).find((j) => j.title === "Browser letter").id;
    await click(page, `#done-jobs tr[data-job-id="${letter}"] button.reprint`);
    await page.waitForFunction(
      (id) => /^Print job added again\. New job [0-9a-f]{16}\.$/.test(
        document.querySelector(`#done-jobs tr[data-job-id="${id}"] .row-result`).textContent),
      {},
      letter,
    );
    const again = (await jobRows(page, "done")).find((j) => j.id === letter).result.match(/[0-9a-f]{16}/)[0];
    await openView(page, "queue");
    await page.waitForFunction((id) => document.querySelector(`#queue-jobs tr[data-job-id="${id}"]`), {}, again);
    const reprinted = (await jobRows(page, "queue")).find((j) => j.id === again);
    assert.deepEqual([reprinted.title, reprinted.printer, reprinted.status], ["Browser letter", "Office Laser", "queued"]);
    const againDocument = await page.evaluate(async (id) => (await fetch(`/console/api/jobs/${id}/document`)).text(), again);
    assert.equal(againDocument, pdf("picked").toString("latin1"));

    step("Queue filters by printer and status, and pages a long queue");
    await page.select("#queue-printer", "pw-desk");
    await page.waitForFunction(() =>
      [...document.querySelectorAll("#queue-jobs tr[data-job-id] .printer")].every((c) => c.textContent === "Front Desk"));
    assert.deepEqual((await jobRows(page, "queue")).map((j) => j.title), ["Meanwhile 3", "Meanwhile 2", "Meanwhile 1"]);
    await page.select("#queue-printer", "");
    for (let i = 0; i < 24; ++i) await submitBehind(page, "pw-laser", "Bulk " + i, "bulk" + i);
    await page.waitForFunction(() => document.getElementById("queue-pager").textContent.includes("of 28"));
    assert.equal(await page.$$eval("#queue-jobs tr[data-job-id]", (rows) => rows.length), 25);
    assert.match(await page.$eval("#queue-pager .where", (e) => e.textContent), /^jobs 1\u201325 of 28$/);
    await click(page, "#queue-pager button.next");
    await page.waitForFunction(() => document.querySelector("#queue-pager .where").textContent === "jobs 26\u201328 of 28");
    assert.deepEqual((await jobRows(page, "queue")).map((j) => j.title), ["Meanwhile 3", "Meanwhile 2", "Meanwhile 1"]);
    await click(page, "#queue-pager button.previous");

    step("cancel all queued for a printer, from its row in Printers, with the count there");
    await openView(page, "printers");
    await page.waitForFunction(() => document.querySelector('#printers tr[data-printer-id="pw-laser"] td.queued').textContent === "25");
    await click(page, '#printers tr[data-printer-id="pw-laser"] button.cancel-queued');
    await page.waitForFunction(() =>
      document.querySelector('#printers tr[data-printer-id="pw-laser"] .row-result').textContent === "25 queued jobs cancelled.");
    await page.waitForFunction(() => document.querySelector('#printers tr[data-printer-id="pw-laser"] button.cancel-queued').disabled);
    await openView(page, "queue");
    await page.select("#queue-printer", "pw-laser");
    await page.waitForFunction(() => document.querySelector("#queue-jobs tbody tr.empty"));
    assert.equal(await page.$eval("#queue-jobs tbody tr.empty", (r) => r.textContent), "No job waits: submit a PDF above.");
    await page.select("#queue-printer", "");

    step("a scenario armed from Faults fires on the device, leaves the armed list and stays in the history");
    await openView(page, "faults");
    await page.select("#scenario-kind", "status");
    await page.select("#scenario-call", "fetch");
    await page.$eval("#scenario-status", (input) => (input.value = "503"));
    await page.$eval("#scenario-body", (input) => (input.value = '{"success":false,"message":"Busy from the console"}'));
    assert.equal(await page.$eval("#scenario-seconds", (e) => e.closest("label").hidden), true, "a delay's field is hidden");
    await click(page, "#scenario-button");
    await page.waitForFunction(() => document.querySelector("#scenarios tbody tr[data-scenario-id]"));
    const armedRows = () =>
      page.$$eval("#scenarios tbody tr[data-scenario-id]", (rows) => rows.map((r) => [...r.cells].slice(0, 4).map((c) => c.textContent)));
    assert.deepEqual(await armedRows(), [["1", "answer 503, call fetch", "1", "0"]]);
    assert.equal(await page.$eval("#scenario-result", (e) => e.textContent), "Scenario 1 armed: answer 503, call fetch");
    const busy = runConnector(downloads);
    assert.equal(busy.status, 1, busy.stdout + busy.stderr);
    assert.match(busy.stdout, /! fetch: service answered an error \(HTTP 503: Busy from the console\)/);
    await page.waitForFunction(() => document.querySelector("#scenarios tbody tr.empty"));
    assert.equal(await page.$eval("#scenario-result", (e) => e.textContent), "", "the armed line outlived its scenario");
    await page.waitForFunction(() => document.querySelector("#fired tbody tr[data-scenario-id]"));
    const fired = await page.$$eval("#fired tbody tr[data-scenario-id]", (rows) =>
      rows.map((r) => [...r.cells].map((c) => c.textContent)),
    );
    assert.equal(fired.length, 1);
    assert.deepEqual([fired[0][0], fired[0][1], fired[0][2], fired[0][4], fired[0][5]],
      ["1", "answer 503, call fetch", "1", "POST /cloudprint/fetch 503", "spent or disarmed"]);
    assert.match(fired[0][3], /^\d\d:\d\d:\d\d$/);

    step("a malformed scenario is refused with its reason; a standing one stays until disarmed");
    await page.select("#scenario-kind", "drop");
    await page.$eval("#scenario-at", (input) => (input.value = "middle"));
    await click(page, "#scenario-button");
    await page.waitForFunction(() => document.getElementById("scenario-result").classList.contains("error"));
    assert.equal(await page.$eval("#scenario-result", (e) => e.textContent), 'at takes "header" or a byte count');
    await page.select("#scenario-kind", "printer-gone");
    await page.select("#scenario-printer", "pw-desk");
    await click(page, "#scenario-button");
    await page.waitForFunction(() => document.querySelector('#scenarios tbody tr[data-scenario-id="2"]'));
    assert.deepEqual(await armedRows(), [["2", "printer pw-desk is gone from search", "until disarmed", "0"]]);
    await click(page, '#scenarios tr[data-scenario-id="2"] button.disarm');
    await page.waitForFunction(() => document.querySelector("#scenarios tbody tr.empty"));

    step("Requests: a connector's polling reads as a few lines with counts, the faulted one marked");
    await openView(page, "requests");
    await page.waitForFunction(() =>
      [...document.querySelectorAll("#inspector li .scenario-mark")].some((e) => e.textContent !== ""));
    const device = (await runLines(page)).filter((l) => l.who === email);
    const line = (what, code) => device.filter((l) => l.what.split(" ")[0] === what && l.code === code);
    // Two cycles, search and fetch alternating in each: one line per call and status, with its count.
    assert.deepEqual(line("search", "200").map((l) => l.what), ["search \u00d72"]);
    assert.deepEqual(line("login", "200").map((l) => l.what), ["login \u00d72"]);
    assert.equal(line("fetch", "200").length, 1);
    assert.deepEqual(line("fetch", "503"), [{ what: "fetch", code: "503", who: email, scenario: "scenario 1: answer 503, call fetch" }]);
    // Each download is of its own job; every other call and status is one line.
    const others = device.filter((l) => !l.what.startsWith("download")).map((l) => l.what.split(" ")[0] + " " + l.code);
    assert.equal(new Set(others).size, others.length, others.join(", "));

    step("Requests filters by status and call; an opened line shows the request with every secret masked");
    await page.waitForFunction(() => [...document.querySelectorAll("#inspector-status option")].some((o) => o.value === "503"));
    await page.select("#inspector-status", "503");
    await page.waitForFunction(() => {
      const items = [...document.querySelectorAll("#inspector li[data-run-id]")];
      return items.length === 1 && items[0].querySelector(".code").textContent === "503";
    });
    await page.select("#inspector-status", "failed");
    await page.waitForFunction(() => {
      const codes = [...document.querySelectorAll("#inspector li[data-run-id] .code")].map((e) => Number(e.textContent));
      return codes.length >= 2 && codes.every((c) => c >= 400);
    });
    await page.select("#inspector-status", "");
    await page.select("#inspector-call", "login");
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll("#inspector li[data-run-id] .what")];
      return rows.length > 0 && rows.every((e) => e.textContent.startsWith("login"));
    });
    await click(page, "#inspector li[data-run-id] summary");
    await page.waitForFunction(() => document.querySelector("#inspector li[data-run-id] details[open] pre"));
    const loginShown = await page.$eval("#inspector li[data-run-id] details", (d) => d.innerText);
    assert.match(loginShown, /Passwd=\*{8}/);
    assert.match(loginShown, /Auth=\*{8}/);
    assert.match(loginShown, /HTTP\/1\.1 200 OK/);
    assert.ok(!loginShown.includes(password), "the inspector shows the password");
    await page.select("#inspector-call", "fetch");
    await page.waitForFunction(() =>
      [...document.querySelectorAll("#inspector li[data-run-id] .what")].every((e) => e.textContent.startsWith("fetch")));
    await click(page, "#inspector li[data-run-id]:last-child summary");
    await page.waitForFunction(() => document.querySelector("#inspector li[data-run-id]:last-child details[open] pre"));
    const fetchShown = await page.$eval("#inspector li[data-run-id]:last-child details", (d) => d.innerText);
    assert.match(fetchShown, /Authorization: GoogleLogin \*{8}/);
    assert.match(fetchShown, /printerid=pw-laser/);
    assert.ok(!/[0-9a-f]{32}/.test(fetchShown.replace(/\/cloudprint\/download\/[0-9a-f]+/g, "")), "a token shows");
    await page.select("#inspector-call", "");
    const shown = await page.evaluate(() => document.body.innerText);
    assert.ok(!shown.includes(password), "the page shows the password");

    step("ids, sizes and times stay on one line at 1280 px, whatever the titles beside them");
    await openView(page, "done");
    const broken = await page.evaluate(() =>
      [...document.querySelectorAll("#done-jobs td.id, #done-jobs td.size, #done-jobs td.submitted")]
        .filter((td) => {
          const range = document.createRange();
          range.selectNodeContents(td);
          return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1;
        })
        .map((td) => td.textContent),
    );
    assert.deepEqual(broken, []);

    step("a printer a device registered offers its options in the form; its job keeps those chosen");
    await openView(page, "queue");
    // The device's calls, made from the page's origin as a connector makes them.
    const registered = await page.evaluate(async (e, p) => {
      const login = await (await fetch("/accounts/ClientLogin", {
        method: "POST",
        body: new URLSearchParams({ accountType: "HOSTED_OR_GOOGLE", Email: e, Passwd: p, service: "cloudprint" }),
      })).text();
      const headers = { Authorization: "GoogleLogin auth=" + /Auth=(.*)/.exec(login)[1], "X-CloudPrint-Proxy": "browser-nas" };
      const capabilities = {
        version: "1.0",
        printer: {
          copies: { default: 1, max: 99 },
          duplex: { option: [{ type: "NO_DUPLEX", is_default: true }, { type: "LONG_EDGE" }, { type: "SHORT_EDGE" }] },
          color: { option: [{ type: "STANDARD_COLOR", is_default: true }, { type: "STANDARD_MONOCHROME" }] },
        },
      };
      const answer = await (await fetch("/cloudprint/register", {
        method: "POST",
        headers,
        body: new URLSearchParams({ proxy: "browser-nas", name: "Duplex Colour", capabilities: JSON.stringify(capabilities),
          state: "stopped", state_message: "Cover open", state_reasons: "cover-open" }),
      })).json();
      return { headers, id: answer.printer.id };
    }, email, password);
    await page.waitForFunction((id) => [...document.getElementById("submit-printer").options].some((o) => o.value === id), {}, registered.id);
    const shownOptions = () => page.$eval("#submit-form", (form) =>
      ["copies", "duplex", "color"].filter((o) => !document.getElementById(`submit-${o}-label`).hidden));
    await page.select("#submit-printer", "pw-laser");
    assert.deepEqual(await shownOptions(), [], "a printer of the configuration offers no options");
    await page.select("#submit-printer", registered.id);
    assert.deepEqual(await shownOptions(), ["copies", "duplex", "color"]);
    assert.deepEqual(await page.$$eval("#submit-duplex option", (os) => os.map((o) => o.textContent)),
      ["one-sided", "two-sided, long edge", "two-sided, short edge"]);
    await page.$eval("#submit-copies", (input) => (input.value = "2"));
    await page.select("#submit-duplex", "LONG_EDGE");
    await page.select("#submit-color", "STANDARD_MONOCHROME");
    assert.equal(await submitFromPage(page, registered.id, "Two-sided report", { name: "report.pdf", bytes: pdf("report", 2) }),
      "Print job added. \u201cTwo-sided report\u201d is queued.");
    await page.waitForFunction(() => [...document.querySelectorAll("#queue-jobs td.title")].some(
      (td) => td.querySelector(".title-text").textContent === "Two-sided report" &&
        td.querySelector(".options").textContent === "2 copies \u00b7 two-sided, long edge \u00b7 black and white"));
    const fetched = await page.evaluate(async (d) => (await (await fetch("/cloudprint/fetch", {
      method: "POST", headers: d.headers, body: new URLSearchParams({ printerid: d.id }) })).json()).jobs, registered);
    assert.deepEqual(fetched.map((j) => [j.title, j.ticket]), [["Two-sided report",
      { version: "1.0", print: { copies: { copies: 2 }, duplex: { type: "LONG_EDGE" }, color: { type: "STANDARD_MONOCHROME" } } }]]);
    await openView(page, "printers");
    const row = `#printers tr[data-printer-id="${registered.id}"]`;
    await page.waitForSelector(row);
    assert.deepEqual(await page.$eval(row, (r) => ["proxy", "state", "offers"].map((c) => r.querySelector("td." + c).textContent)),
      ["browser-nas", "stopped (Cover open; cover-open)", "up to 99 copies \u00b7 two-sided \u00b7 colour"]);
    await openView(page, "queue");

    step("a service that stops answering turns the actions off and says since when; its return turns them on");
    await openView(page, "queue");
    // Stopped, not ended: its connections stay open and no answer comes, the harder case for the page.
    process.kill(service.pid, "SIGSTOP");
    await page.waitForFunction(() => document.getElementById("connection").classList.contains("lost"));
    assert.match(
      await page.$eval("#connection", (e) => e.textContent),
      /^the service does not answer \(last answer \d\d:\d\d:\d\d\); retrying, actions are off until it answers$/,
    );
    const live = await page.$$eval("main button, main input, main select", (controls) =>
      controls.filter((c) => !c.disabled && !c.hidden).map((c) => c.id || c.className));
    assert.deepEqual(live, []);
    process.kill(service.pid, "SIGCONT");
    await page.waitForFunction(() => !document.getElementById("connection").classList.contains("lost"));
    await page.waitForFunction(() => !document.getElementById("submit-button").disabled);
    assert.match(await page.$eval("#connection", (e) => e.textContent), /^live, last answer \d\d:\d\d:\d\d$/);
    assert.equal(await page.evaluate(() => window.sameDocument), "yes", "the page was reloaded");

    step("from 360 px wide every view works without sideways scroll, and an empty table reads as empty");
    await page.setViewport({ width: 360, height: 800 });
    for (const view of VIEWS) {
      await openView(page, view);
      await page.waitForFunction(() => document.documentElement.scrollWidth <= 360);
      const widest = await page.evaluate(() =>
        Math.max(...[...document.querySelectorAll("main *")].map((e) => e.getBoundingClientRect().right)));
      assert.ok(widest <= 360, `${view}: something reaches ${widest} px`);
    }
    await openView(page, "faults");
    const emptyCard = await page.$eval("#scenarios tbody tr.empty td", (td) => [getComputedStyle(td, "::before").content, td.innerText]);
    assert.deepEqual(emptyCard, ["none", "None armed: every call is answered as it should be."]);
    await openView(page, "done");
    assert.equal(await page.$eval("#done-jobs td.title", (td) => getComputedStyle(td, "::before").content), '"Title: "');

    assert.deepEqual(pageErrors, []);
  } catch (error) {
    const shown = await shownOnFailure
      ?.evaluate(() => [location.hash, document.querySelector("main > section:not([hidden])")?.innerText].join("\n"))
      .catch(() => "(the page is gone)");
    console.error("The page showed:\n" + shown);
    throw error;
  } finally {
    if (browser) await browser.close();
    if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
    if (service) {
      const stopped = await stopService(service);
      assert.deepEqual(stopped, { code: 0, signal: null }, fs.readFileSync(path.join(work, "service.stderr"), "utf8"));
    }
  }
  const log = fs.readFileSync(path.join(work, "service.log"), "utf8");
  assert.ok(!log.includes(password), "the service log shows the password");
  await screenshotsOfTheSample();
  console.log("1 passed, 0 failed");
}

// The README's picture and one of each view at 1280 and 360 px: the demo's sample configuration,
// its password account's printers served by one connector cycle (the device enables
// OfficeLaser), the rest left as the demo leaves them.
async function screenshotsOfTheSample() {
  step("the screenshots, of the demo's own sample data after one connector cycle");
  const sampleState = path.join(work, "sample-state");
  const service = await startService(path.join(options.sample, "local-service.conf"), sampleState, "sample");
  let browser = null;
  let userDataDir = null;
  try {
    const downloads = path.join(work, "sample-downloads") + "/";
    fs.mkdirSync(downloads, { recursive: true });
    const cycle = spawnSync(options.connector, ["demo.user@example.com", "s3cret+pass@word", downloads, "OfficeLaser"], {
      encoding: "utf8",
      timeout: 60000,
    });
    assert.equal(cycle.status, 0, cycle.stdout + cycle.stderr);
    ({ browser, userDataDir } = await launchBrowser(sampleState));
    const page = await browser.newPage();
    page.setDefaultTimeout(60000);
    await page.goto(fs.readFileSync(path.join(sampleState, "console-url"), "utf8").trim());
    await openView(page, "done");
    await waitForJob(page, "done", "Invoice 0001", "printed");
    await openView(page, "queue");
    await waitForJob(page, "queue", "Two pages", "queued");
    const titles = [...(await jobRows(page, "queue")), ...(await jobRows(page, "done"))].map((j) => j.title).sort();
    assert.deepEqual(titles, ["Invoice 0001", "Two pages", "Welcome page", "Welcome page (OAuth account)"]);
    await page.screenshot({ path: options.screenshot, fullPage: true });
    const ready = {
      queue: () => document.querySelector("#queue-jobs tr[data-job-id]"),
      done: () => document.querySelector("#done-jobs tr[data-job-id]"),
      printers: () => document.querySelector("#printers tr[data-printer-id] td.seen").textContent.startsWith("jobs fetched"),
      faults: () => document.querySelector("#scenarios tbody tr.empty"),
      requests: () => document.querySelector("#inspector li[data-run-id]"),
    };
    for (const width of [1280, 360]) {
      await page.setViewport({ width, height: width === 360 ? 800 : 900 });
      for (const view of VIEWS) {
        await openView(page, view);
        await page.waitForFunction(ready[view]);
        await page.screenshot({ path: options.screenshot.replace(/\.png$/, `-${view}-${width}.png`), fullPage: true });
      }
    }
  } finally {
    if (browser) await browser.close();
    if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
    const stopped = await stopService(service);
    assert.deepEqual(stopped, { code: 0, signal: null }, fs.readFileSync(path.join(work, "sample.stderr"), "utf8"));
  }
}

main().catch((error) => {
  console.error(error);
  console.log("0 passed, 1 failed");
  process.exit(1);
});
