// The console page: polls the service's state every second and draws it; submits, cancels and
// deletes jobs; arms and disarms fault scenarios. Every text from the service goes into the page as text, never as markup.
"use strict";

const POLL_MS = 1000;
const byId = (id) => document.getElementById(id);

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

// On a narrow screen a row is drawn as a card, each cell under its column's name.
function labelCells(table) {
  const names = [...table.tHead.rows[0].cells].map((th) => th.textContent);
  for (const row of table.tBodies[0].rows) {
    [...row.cells].forEach((td, i) => {
      if (names[i]) td.dataset.label = names[i];
    });
  }
}

function fillTable(id, items, drawRow, emptyText) {
  const body = byId(id).tBodies[0];
  const rows = items.map((item) => {
    const row = document.createElement("tr");
    drawRow(row, item);
    return row;
  });
  if (rows.length === 0) {
    const row = document.createElement("tr");
    const td = cell(row, emptyText, "empty");
    td.colSpan = byId(id).tHead.rows[0].cells.length;
    rows.push(row);
  }
  body.replaceChildren(...rows);
  labelCells(byId(id));
}

function formatSize(bytes) {
  if (bytes < 1024) return bytes + " B";
  if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + " KiB";
  return (bytes / (1024 * 1024)).toFixed(1) + " MiB";
}

function formatTime(ms) {
  return new Date(ms).toLocaleTimeString([], { hour12: false });
}

// A date and a time, so a job from another day reads as one.
function formatDateTime(ms) {
  const d = new Date(ms);
  const pad = (n) => String(n).padStart(2, "0");
  return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " + formatTime(ms);
}

// How long ago the device last asked for a printer's jobs, by the service's clock.
function lastSeen(ms, now) {
  if (!ms) return "not seen since the service started";
  const seconds = Math.max(0, Math.round((now - ms) / 1000));
  if (seconds < 120) return "last seen " + seconds + " s ago";
  if (seconds < 7200) return "last seen " + Math.round(seconds / 60) + " min ago";
  return "last seen " + formatDateTime(ms);
}

async function call(method, path, body) {
  const response = await fetch(path, { method, body, credentials: "same-origin", cache: "no-store" });
  let answer = {};
  try {
    answer = await response.json();
  } catch (e) {
    answer = { success: false, message: response.status + " " + response.statusText };
  }
  if (!response.ok || answer.success === false) throw new Error(answer.message || "status " + response.status);
  return answer;
}

function showResult(text, failed) {
  const result = byId("submit-result");
  result.textContent = text;
  result.classList.toggle("error", failed);
}

async function act(method, path) {
  try {
    const answer = await call(method, path);
    showResult(answer.message, false);
  } catch (e) {
    showResult(e.message, true);
  }
  refresh();
}

function drawJob(row, job, printerNames) {
  row.dataset.jobId = job.id;
  cell(row, job.id, "job-id");
  cell(row, job.title, "title");
  cell(row, printerNames.get(job.printerid) || job.printerid, "printer");
  cell(row, job.pages > 0 ? String(job.pages) : "?", "number pages");
  cell(row, formatSize(job.size), "number size");
  cell(row, job.submitter, "submitter");
  cell(row, formatDateTime(job.createTime), "submitted");
  cell(row, formatDateTime(job.updateTime), "updated");
  const status = row.insertCell();
  status.className = "status-cell";
  const badge = document.createElement("span");
  badge.className = "status status-" + job.status;
  badge.textContent = job.status;
  status.append(badge);
  const note = job.message || (job.status === "QUEUED" && !job.fetched ? "not fetched by a device yet" : "");
  if (note) {
    const message = document.createElement("span");
    message.className = "message";
    message.textContent = note;
    status.append(message);
  }
  const actions = row.insertCell();
  actions.className = "actions";
  const open = document.createElement("a");
  open.href = job.documentUrl;
  open.target = "_blank";
  open.rel = "noopener";
  open.className = "open";
  open.textContent = "Open";
  actions.append(open);
  if (job.status === "QUEUED" || job.status === "IN_PROGRESS") {
    const cancel = document.createElement("button");
    cancel.type = "button";
    cancel.textContent = "Cancel";
    cancel.addEventListener("click", () => act("POST", "/console/api/jobs/" + job.id + "/cancel"));
    actions.append(cancel);
  }
  const remove = document.createElement("button");
  remove.type = "button";
  remove.textContent = "Delete";
  remove.addEventListener("click", () => act("DELETE", "/console/api/jobs/" + job.id));
  actions.append(remove);
}

function drawPrinterChoice(printers) {
  const select = byId("submit-printer");
  const chosen = select.value;
  const options = printers.map((p) => new Option(p.name + " (" + p.owner + ")", p.id));
  const same = options.length === select.options.length &&
    options.every((o, i) => o.value === select.options[i].value && o.text === select.options[i].text);
  if (same) return;
  select.replaceChildren(...options);
  if (printers.some((p) => p.id === chosen)) select.value = chosen;
}

function draw(state) {
  const printerNames = new Map(state.printers.map((p) => [p.id, p.name]));
  drawPrinterChoice(state.printers);
  fillTable("printers", state.printers, (row, p) => {
    cell(row, p.name);
    cell(row, p.id);
    cell(row, p.owner);
    cell(row, lastSeen(p.lastSeen, state.now), "seen");
  }, "No printers.");
  fillTable("jobs", state.jobs.slice().reverse(), (row, job) => drawJob(row, job, printerNames), "No jobs yet.");
  fillTable("requests", state.requests, (row, r) => {
    cell(row, formatTime(r.time));
    cell(row, r.method);
    cell(row, r.path, "path");
    cell(row, String(r.status), "number");
    cell(row, r.account || "-");
    const mark = cell(row, r.scenario || "", "scenario-mark");
    if (r.scenario) row.classList.add("faulted");
    return mark;
  }, "No requests yet.");
  fillTable("scenarios", state.scenarios || [], (row, s) => {
    row.dataset.scenarioId = String(s.id);
    cell(row, String(s.id), "number");
    cell(row, s.description, "description");
    cell(row, s.remaining < 0 ? "until disarmed" : String(s.remaining), "remaining");
    cell(row, String(s.fired), "number fired");
    const actions = row.insertCell();
    actions.className = "actions";
    const disarm = document.createElement("button");
    disarm.type = "button";
    disarm.textContent = "Disarm";
    disarm.addEventListener("click", () => armOrDisarm("DELETE", "/console/api/scenarios/" + s.id));
    actions.append(disarm);
  }, "None armed: every call is answered as it should be.");
  const printerChoice = byId("scenario-printer");
  if (printerChoice.options.length !== state.printers.length) {
    printerChoice.replaceChildren(...state.printers.map((p) => new Option(p.name + " (" + p.id + ")", p.id)));
  }
}

function showScenarioResult(text, failed) {
  const result = byId("scenario-result");
  result.textContent = text;
  result.classList.toggle("error", failed);
}

async function armOrDisarm(method, path, body) {
  try {
    const answer = await call(method, path, body);
    showScenarioResult(answer.scenario ? answer.message + " " + answer.scenario.description : answer.message, false);
  } catch (e) {
    showScenarioResult(e.message, true);
  }
  refresh();
}

// Only the fields of the chosen kind are shown, and sent.
function scenarioFields() {
  const kind = byId("scenario-kind").value;
  return [...byId("scenario-form").querySelectorAll("label[data-for]")].filter((label) =>
    label.dataset.for.split(" ").includes(kind),
  );
}

function setUpScenarios() {
  const kind = byId("scenario-kind");
  const showFields = () => {
    const shown = new Set(scenarioFields());
    for (const label of byId("scenario-form").querySelectorAll("label[data-for]")) label.hidden = !shown.has(label);
  };
  kind.addEventListener("change", showFields);
  showFields();
  byId("scenario-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const form = new URLSearchParams();
    form.append("kind", kind.value);
    for (const label of scenarioFields()) {
      const input = label.querySelector("input, select");
      if (input.value.trim() !== "") form.append(input.name, input.value.trim());
    }
    armOrDisarm("POST", "/console/api/scenarios", form);
  });
}

// A select's options as given, the chosen one kept; left alone when they are the same.
function setChoices(select, values, allText) {
  const chosen = select.value;
  const wanted = ["", ...values];
  if (wanted.length === select.options.length && wanted.every((v, i) => select.options[i].value === v)) return;
  select.replaceChildren(...wanted.map((v) => new Option(v === "" ? allText : v, v)));
  select.value = wanted.includes(chosen) ? chosen : "";
}

function block(title, text) {
  const part = document.createElement("div");
  part.className = "part";
  const heading = document.createElement("h3");
  heading.textContent = title;
  const pre = document.createElement("pre");
  pre.textContent = text || "(none)";
  part.append(heading, pre);
  return part;
}

// One row per request, or per run of the same request ("search x120, last 12:08:59"); opened
// rows stay open across polls.
function drawInspector(answer) {
  setChoices(byId("inspector-account"), answer.accounts, "every account");
  setChoices(byId("inspector-call"), answer.calls, "every call");
  const list = byId("inspector");
  const open = new Set([...list.querySelectorAll("details[open]")].map((d) => d.dataset.requestId));
  const items = answer.requests.map((r) => {
    const item = document.createElement("li");
    const details = document.createElement("details");
    details.dataset.requestId = String(r.id);
    details.open = open.has(String(r.id));
    const summary = document.createElement("summary");
    const what = document.createElement("span");
    what.className = "what";
    what.textContent = (r.count > 1 ? r.call + " x" + r.count + ", last " : r.call + ", ") + formatTime(r.last);
    const status = document.createElement("span");
    status.className = "code" + (r.status >= 400 ? " failed" : "");
    status.textContent = String(r.status);
    const who = document.createElement("span");
    who.className = "who";
    who.textContent = (r.account || "-") + ", " + r.durationMs + " ms";
    summary.append(what, status, who);
    details.append(summary, block("Request", r.requestHeaders), block("Form fields", r.form),
      block("Answer", r.responseStatus + "\n" + r.responseHeaders), block("Answer body (first 4 KiB)", r.responseBody));
    item.append(details);
    return item;
  });
  if (items.length === 0) {
    const item = document.createElement("li");
    item.className = "empty";
    item.textContent = "No requests kept.";
    items.push(item);
  }
  list.replaceChildren(...items);
}

function inspectorQuery() {
  const query = new URLSearchParams();
  if (byId("inspector-account").value) query.append("account", byId("inspector-account").value);
  if (byId("inspector-call").value) query.append("call", byId("inspector-call").value);
  const text = query.toString();
  return "/console/api/requests" + (text ? "?" + text : "");
}

let polling = null;
async function refresh() {
  const connection = byId("connection");
  try {
    draw(await call("GET", "/console/api/state"));
    drawInspector(await call("GET", inspectorQuery()));
    connection.textContent = "live, updated " + formatTime(Date.now());
    connection.classList.remove("lost");
  } catch (e) {
    connection.textContent = "cannot reach the service (" + e.message + "); retrying";
    connection.classList.add("lost");
  }
}

let droppedFile = null;
function chosenFile() {
  return droppedFile || byId("submit-file").files[0] || null;
}

function setUpSubmit() {
  const zone = byId("drop-zone");
  const name = byId("drop-name");
  byId("submit-file").addEventListener("change", () => {
    droppedFile = null;
    name.textContent = "";
  });
  zone.addEventListener("dragover", (event) => {
    event.preventDefault();
    zone.classList.add("over");
  });
  zone.addEventListener("dragleave", () => zone.classList.remove("over"));
  zone.addEventListener("drop", (event) => {
    event.preventDefault();
    zone.classList.remove("over");
    const file = event.dataTransfer.files[0];
    if (!file) return;
    droppedFile = file;
    name.textContent = file.name;
  });
  byId("submit-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const file = chosenFile();
    if (!file) {
      showResult("Choose or drop a PDF file first.", true);
      return;
    }
    const form = new FormData();
    form.append("printerid", byId("submit-printer").value);
    form.append("title", byId("submit-title").value.trim() || file.name);
    form.append("content", file, file.name);
    try {
      const answer = await call("POST", "/console/api/jobs", form);
      showResult(answer.message + " \u201c" + answer.job.title + "\u201d is " + answer.job.status + ".", false);
      byId("submit-form").reset();
      droppedFile = null;
      name.textContent = "";
    } catch (e) {
      showResult(e.message, true);
    }
    refresh();
  });
}

setUpSubmit();
setUpScenarios();
for (const id of ["inspector-account", "inspector-call"]) byId(id).addEventListener("change", () => refresh());
refresh();
polling = setInterval(refresh, POLL_MS);
