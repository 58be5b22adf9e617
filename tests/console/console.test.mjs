// The web console as a person meets it: Debian's chromium, headless, opens the console URL the
// service wrote, submits PDFs through the page (file picker and drag-and-drop), sees them QUEUED,
// lets a device take them with one connector cycle, and sees them turn DONE without a reload;
// cancels and deletes a job from the page; and is refused the page without the token.
// Usage: node console.test.mjs --service BIN --connector BIN --chromium BIN --port N --pki DIR
//        --work DIR --login-host HOST --service-host HOST --screenshot FILE.png --sample DIR
// The screenshot (the README's picture) shows the demo's own sample configuration after one
// connector cycle, taken last, with a service of its own.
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
    while (exited === null && !fs.existsSync(ready)) await sleep(50);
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

// The rows of the jobs table as the page shows them.
function jobRows(page) {
  return page.$$eval("#jobs tbody tr", (rows) =>
    rows
      .filter((row) => row.dataset.jobId)
      .map((row) => ({
        id: row.dataset.jobId,
        title: row.querySelector(".title").textContent,
        printer: row.querySelector(".printer").textContent,
        submitter: row.querySelector(".submitter").textContent,
        status: row.querySelector(".status").textContent,
        message: row.querySelector(".message")?.textContent ?? "",
      })),
  );
}

async function waitForStatus(page, title, status) {
  await page.waitForFunction(
    (t, s) =>
      [...document.querySelectorAll("#jobs tbody tr")].some(
        (row) => row.querySelector(".title")?.textContent === t && row.querySelector(".status")?.textContent === s,
      ),
    {},
    title,
    status,
  );
}

async function submitFromPage(page, printerId, title, file) {
  await page.select("#submit-printer", printerId);
  await page.$eval("#submit-title", (input, value) => (input.value = value), title);
  if (file.path) {
    const picker = await page.$("#submit-file");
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
  // The previous submit's answer is still shown: clear it, so the wait below is for this one's
  // (else the next step could start while this one is under way, and its form reset undo the
  // next printer choice).
  await page.$eval("#submit-result", (e) => (e.textContent = ""));
  await page.click("#submit-button");
  await page.waitForFunction(() => document.getElementById("submit-result").textContent.length > 0);
  return page.$eval("#submit-result", (e) => e.textContent);
}

async function main() {
  writeConfig();
  const service = await startService();
  let browser = null;
  let userDataDir = null;
  try {
    const consoleUrl = fs.readFileSync(path.join(state, "console-url"), "utf8").trim();
    assert.match(consoleUrl, new RegExp(`^${origin}/\\?token=[0-9a-f]{64}$`));
    ({ browser, userDataDir } = await launchBrowser());
    const page = await browser.newPage();
    // Generous: the page polls once a second, but the sanitizer build and a loaded CI machine
    // make every request slower.
    page.setDefaultTimeout(60000);
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(error.message));

    step("without the token the page is refused");
    const refused = await page.goto(`${origin}/`);
    assert.equal(refused.status(), 403);
    assert.match(await page.$eval("h1", (e) => e.textContent), /This console needs its token/);
    assert.equal(await page.$("#jobs"), null);

    step("the console URL opens the console and leaves the address without its token");
    const opened = await page.goto(consoleUrl);
    assert.equal(opened.status(), 200);
    assert.equal(page.url(), `${origin}/`);
    await page.waitForFunction(() => document.querySelectorAll("#printers tbody tr").length === 2);
    const printers = await page.$$eval("#printers tbody tr", (rows) => rows.map((r) => r.innerText.split("\t")));
    assert.deepEqual(printers, [
      ["Office Laser", "pw-laser", email, "not seen since the service started"],
      ["Front Desk", "pw-desk", email, "not seen since the service started"],
    ]);
    await waitForStatus(page, "Seeded page", "QUEUED");
    // Marks this document: a reload would lose the mark.
    await page.evaluate(() => (window.sameDocument = "yes"));

    step("a PDF from the file picker and one dropped onto the page are QUEUED");
    const picked = path.join(work, "letter.pdf");
    fs.writeFileSync(picked, pdf("picked"));
    const said = await submitFromPage(page, "pw-laser", "Browser letter", { path: picked });
    assert.equal(said, "Print job added. \u201cBrowser letter\u201d is QUEUED.");
    // A title with markup shows as text and runs nothing.
    const markup = '<img src=x onerror="window.injected=1">Dropped';
    await submitFromPage(page, "pw-laser", markup, { name: "dropped.pdf", bytes: pdf("dropped") });
    await submitFromPage(page, "pw-desk", "", { name: "desk-memo.pdf", bytes: pdf("desk") });
    await waitForStatus(page, "Browser letter", "QUEUED");
    await waitForStatus(page, markup, "QUEUED");
    await waitForStatus(page, "desk-memo.pdf", "QUEUED");
    assert.equal(await page.evaluate(() => window.injected), undefined);
    await submitFromPage(page, "pw-laser", "Three pages", { name: "three.pdf", bytes: pdf("three", 3) });
    await waitForStatus(page, "Three pages", "QUEUED");
    const queue = await page.$$eval("#jobs tbody tr[data-job-id]", (rows) =>
      rows.map((r) => ({
        id: r.dataset.jobId,
        shownId: r.querySelector(".job-id").textContent,
        pages: r.querySelector(".pages").textContent,
        submitted: r.querySelector(".submitted").textContent,
        note: r.querySelector(".message")?.textContent ?? "",
        open: r.querySelector("a.open").getAttribute("href"),
      })),
    );
    assert.deepEqual(queue.map((j) => j.pages), ["3", "1", "1", "1", "1"]);
    for (const j of queue) {
      assert.equal(j.shownId, j.id);
      assert.match(j.submitted, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
      assert.equal(j.note, "not fetched by a device yet");
    }
    // The link opens the document itself.
    const opened3 = await page.evaluate(async (href) => {
      const r = await fetch(href);
      return [r.status, r.headers.get("content-type"), await r.text()];
    }, queue[0].open);
    assert.deepEqual(opened3, [200, "application/pdf", pdf("three", 3).toString("latin1")]);
    await page.click(`tr[data-job-id="${queue[0].id}"] td.actions button:last-of-type`);
    await page.waitForFunction((id) => !document.querySelector(`tr[data-job-id="${id}"]`), {}, queue[0].id);
    const queued = await jobRows(page);
    assert.deepEqual(
      queued.map((j) => [j.title, j.printer, j.submitter, j.status]),
      [
        ["desk-memo.pdf", "Front Desk", "console", "QUEUED"],
        [markup, "Office Laser", "console", "QUEUED"],
        ["Browser letter", "Office Laser", "console", "QUEUED"],
        ["Seeded page", "Office Laser", "configuration", "QUEUED"],
      ],
    );

    step("one connector cycle prints Office Laser's jobs; the page shows them DONE without a reload");
    const downloads = path.join(work, "downloads") + "/";
    const cycle = spawnSync(options.connector, [email, password, downloads], { encoding: "utf8", timeout: 60000 });
    assert.equal(cycle.status, 0, cycle.stdout + cycle.stderr);
    assert.match(cycle.stdout, /summary: 3 job\(s\) done, 0 failed/);
    for (const title of ["Seeded page", "Browser letter", markup]) await waitForStatus(page, title, "DONE");
    // The device asked for Office Laser's jobs; Front Desk's job waits with the reason shown.
    await page.waitForFunction(() => /^last seen \d+ s ago$/.test(document.querySelector("#printers td.seen").textContent));
    assert.deepEqual(
      await page.$$eval("#printers td.seen", (cells) => cells.map((c) => c.textContent.replace(/\d+ s/, "N s"))),
      ["last seen N s ago", "not seen since the service started"],
    );
    assert.equal((await jobRows(page)).find((j) => j.title === "desk-memo.pdf").message, "not fetched by a device yet");
    assert.equal(await page.evaluate(() => window.sameDocument), "yes", "the page was reloaded");
    const printed = fs.readdirSync(downloads).map((f) => fs.readFileSync(path.join(downloads, f)).toString("latin1"));
    assert.ok(printed.includes(pdf("picked").toString("latin1")), "the picked file printed byte for byte");
    assert.ok(printed.includes(pdf("dropped").toString("latin1")), "the dropped file printed byte for byte");
    await page.waitForFunction(() =>
      [...document.querySelectorAll("#requests tbody tr")].some((r) => r.innerText.includes("/cloudprint/control")),
    );
    // Time left out; the scenario column is empty here.
    const requests = await page.$$eval("#requests tbody tr", (rows) => rows.map((r) => r.innerText.split("\t").slice(1, 5)));
    // The refused page load is listed; the console's own page, files and polls are not.
    assert.deepEqual(requests.at(-1), ["GET", "/", "403", "console"]);
    assert.deepEqual(requests.at(-2), ["POST", "/console/api/jobs", "200", "console"]);
    assert.ok(requests.some((r) => r.join(" ") === "POST /accounts/ClientLogin 200 password"));
    assert.ok(requests.some((r) => r.join(" ") === "POST /cloudprint/fetch 200 password"));
    const shown = await page.evaluate(() => document.body.innerText);
    assert.ok(!shown.includes(password), "the page shows the password");
    assert.ok(!/[0-9a-f]{32}/.test(shown.replace(/\/cloudprint\/download\/[0-9a-f]+/g, "")), "the page shows a token");

    step("the inspector shows the device's requests in detail, every secret masked, filtered by call");
    await page.waitForFunction(() =>
      [...document.querySelectorAll("#inspector-call option")].some((o) => o.value === "login"),
    );
    await page.select("#inspector-call", "login");
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll("#inspector details")];
      return rows.length > 0 && rows.every((d) => d.querySelector(".what").textContent.startsWith("login"));
    });
    await page.click("#inspector details summary");
    const loginShown = await page.$eval("#inspector details", (d) => (d.open ? d.innerText : ""));
    assert.match(loginShown, /Passwd=\*{8}/);
    assert.match(loginShown, /Auth=\*{8}/);
    assert.match(loginShown, /HTTP\/1\.1 200 OK/);
    assert.ok(!loginShown.includes(password), "the inspector shows the password");
    await page.select("#inspector-call", "fetch");
    await page.waitForFunction(() =>
      [...document.querySelectorAll("#inspector details .what")].every((e) => e.textContent.startsWith("fetch")),
    );
    await page.click("#inspector details summary");
    const fetchShown = await page.$eval("#inspector details", (d) => d.innerText);
    assert.match(fetchShown, /Authorization: GoogleLogin \*{8}/);
    assert.match(fetchShown, /printerid=pw-laser/);
    assert.ok(!/[0-9a-f]{32}/.test(fetchShown.replace(/\/cloudprint\/download\/[0-9a-f]+/g, "")), "a token shows");
    await page.select("#inspector-call", "");


    step("cancel and delete from the page");
    const desk = (await jobRows(page)).find((j) => j.title === "desk-memo.pdf");
    await page.click(`tr[data-job-id="${desk.id}"] td.actions button:first-of-type`);
    await waitForStatus(page, "desk-memo.pdf", "ERROR");
    assert.equal((await jobRows(page)).find((j) => j.id === desk.id).message, "Cancelled from the console");
    await page.click(`tr[data-job-id="${desk.id}"] td.actions button:last-of-type`);
    await page.waitForFunction((id) => !document.querySelector(`tr[data-job-id="${id}"]`), {}, desk.id);
    assert.equal(fs.existsSync(path.join(state, "jobs", desk.id + ".pdf")), false);

    step("a scenario armed from the page is shown while armed, met by the device and marked where it fired");
    const scenarioRows = () =>
      page.$$eval("#scenarios tbody tr", (rows) =>
        rows.filter((r) => r.dataset.scenarioId).map((r) => r.innerText.split("\t").slice(0, 4)),
      );
    await page.select("#scenario-kind", "status");
    await page.select("#scenario-call", "fetch");
    await page.$eval("#scenario-status", (input) => (input.value = "503"));
    await page.$eval("#scenario-body", (input) => (input.value = '{"success":false,"message":"Busy from the console"}'));
    assert.equal(await page.$eval("#scenario-seconds", (e) => e.closest("label").hidden), true, "a delay's field is hidden");
    await page.click("#scenario-button");
    await page.waitForFunction(() => document.querySelector("#scenarios tbody tr[data-scenario-id]"));
    assert.deepEqual(await scenarioRows(), [["1", "answer 503, call fetch", "1", "0"]]);
    assert.match(await page.$eval("#scenario-result", (e) => e.textContent), /^Scenario armed\. answer 503, call fetch$/);
    await submitFromPage(page, "pw-laser", "Busy letter", { name: "busy.pdf", bytes: pdf("busy") });
    const busy = spawnSync(options.connector, [email, password, downloads], { encoding: "utf8", timeout: 60000 });
    assert.equal(busy.status, 1, busy.stdout + busy.stderr);
    assert.match(busy.stdout, /! fetch: service answered an error \(HTTP 503: Busy from the console\)/);
    await page.waitForFunction(() => !document.querySelector("#scenarios tbody tr[data-scenario-id]"));
    await page.waitForFunction(() => document.querySelector("#requests tbody tr.faulted"));
    const faulted = await page.$$eval("#requests tbody tr.faulted", (rows) => rows.map((r) => r.innerText.split("\t").slice(1)));
    assert.deepEqual(faulted, [["POST", "/cloudprint/fetch", "503", "password", "scenario 1: answer 503, call fetch"]]);
    assert.equal((await jobRows(page)).find((j) => j.title === "Busy letter").status, "QUEUED");

    step("a malformed scenario is refused with its reason; a standing one stays until disarmed from the page");
    await page.select("#scenario-kind", "drop");
    await page.$eval("#scenario-at", (input) => (input.value = "middle"));
    await page.click("#scenario-button");
    await page.waitForFunction(() => document.getElementById("scenario-result").classList.contains("error"));
    assert.equal(await page.$eval("#scenario-result", (e) => e.textContent), 'at takes "header" or a byte count');
    await page.select("#scenario-kind", "printer-gone");
    await page.select("#scenario-printer", "pw-desk");
    await page.click("#scenario-button");
    await page.waitForFunction(() => document.querySelector("#scenarios tbody tr[data-scenario-id]"));
    assert.deepEqual(await scenarioRows(), [["2", "printer pw-desk is gone from search", "until disarmed", "0"]]);
    await page.click('#scenarios tr[data-scenario-id="2"] td.actions button');
    await page.waitForFunction(() => !document.querySelector("#scenarios tbody tr[data-scenario-id]"));

    step("from 360 px wide the page works without sideways scroll");
    await page.setViewport({ width: 360, height: 800 });
    await page.waitForFunction(() => document.documentElement.scrollWidth <= 360);
    const narrow = await page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth,
      titleShown: [...document.querySelectorAll("#jobs td.title")].some((td) => td.getBoundingClientRect().width > 0),
      label: getComputedStyle(document.querySelector("#jobs td.title"), "::before").content,
      widest: Math.max(...[...document.querySelectorAll("main *")].map((e) => e.getBoundingClientRect().right)),
    }));
    assert.ok(narrow.scroll <= 360, `the page is ${narrow.scroll} px wide`);
    assert.ok(narrow.widest <= 360, `something reaches ${narrow.widest} px`);
    assert.ok(narrow.titleShown);
    assert.equal(narrow.label, '"Title: "');
    await page.screenshot({ path: options.screenshot.replace(/\.png$/, "-360.png"), fullPage: true });

    assert.deepEqual(pageErrors, []);
  } finally {
    if (browser) await browser.close();
    if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
    const stopped = await stopService(service);
    assert.deepEqual(stopped, { code: 0, signal: null }, fs.readFileSync(path.join(work, "service.stderr"), "utf8"));
  }
  const log = fs.readFileSync(path.join(work, "service.log"), "utf8");
  assert.ok(!log.includes(password), "the service log shows the password");
  await screenshotOfTheSample();
  console.log("1 passed, 0 failed");
}

// The README's picture: the demo's sample configuration, its password account's printers served
// by one connector cycle (the device enables OfficeLaser), the rest left as the demo leaves them.
async function screenshotOfTheSample() {
  step("the screenshot for the README, of the demo's own sample data after one connector cycle");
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
    await waitForStatus(page, "Invoice 0001", "DONE");
    await waitForStatus(page, "Two pages", "QUEUED");
    const titles = (await jobRows(page)).map((j) => j.title).sort();
    assert.deepEqual(titles, ["Invoice 0001", "Two pages", "Welcome page", "Welcome page (OAuth account)"]);
    await page.screenshot({ path: options.screenshot, fullPage: true });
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
