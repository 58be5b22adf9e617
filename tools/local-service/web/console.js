// The console page: asks the service once a second for what changed since its last answer and
// updates the rows it shows in place, keyed by job, scenario and request run, so focus, a text
// selection and a half-typed form survive every refresh. Submits, cancels, reprints and deletes
// jobs; arms and disarms fault scenarios. Every text from the service goes into the page as
// text, never as markup.
"use strict";

const POLL_MS = 1000;
const PAGE_ROWS = 25;
const RUNS_STEP = 50;
const VIEWS = ["queue", "done", "printers", "faults", "requests"];
const byId = (id) => document.getElementById(id);

// ---- Small helpers -----------------------------------------------------------------------------

// Writes only a change, so an unchanged cell keeps a selection inside it.
function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

function setClass(element, name) {
  if (element.className !== name) element.className = name;
}

function make(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined) element.textContent = text;
  return element;
}

function button(text, className, onClick) {
  const b = make("button", className, text);
  b.type = "button";
  b.addEventListener("click", onClick);
  return b;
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

function ago(ms, now) {
  const seconds = Math.max(0, Math.round((now - ms) / 1000));
  if (seconds < 120) return seconds + " s ago";
  if (seconds < 7200) return Math.round(seconds / 60) + " min ago";
  return "at " + formatDateTime(ms);
}

// What the device did with a printer lately, by the service's clock.
function deviceText(p, now) {
  if (p.lastSeen) return "jobs fetched " + ago(p.lastSeen, now);
  if (p.lastListed) return "listed by a search " + ago(p.lastListed, now) + "; its jobs never fetched";
  return "not seen since the service started";
}

// ---- Talking to the service --------------------------------------------------------------------

let online = true;
let lastAnswer = 0;

// A poll gives up after this long: a service that hangs has gone away as much as one that is gone.
const POLL_TIMEOUT_MS = 10000;

async function call(method, path, body, timeoutMs) {
  let response;
  try {
    const signal = timeoutMs ? AbortSignal.timeout(timeoutMs) : undefined;
    response = await fetch(path, { method, body, signal, credentials: "same-origin", cache: "no-store" });
  } catch (e) {
    throw new Error("the service does not answer");
  }
  let answer = {};
  try {
    answer = await response.json();
  } catch (e) {
    answer = { success: false, message: response.status + " " + response.statusText };
  }
  if (!response.ok || answer.success === false) throw new Error(answer.message || "status " + response.status);
  return answer;
}

// While the service does not answer, every control that would ask it something is off.
function setOnline(now) {
  const connection = byId("connection");
  if (now) {
    lastAnswer = Date.now();
    setText(connection, "live, last answer " + formatTime(lastAnswer));
  } else {
    const since = lastAnswer ? "last answer " + formatTime(lastAnswer) : "no answer yet";
    setText(connection, "the service does not answer (" + since + "); retrying, actions are off until it answers");
  }
  connection.classList.toggle("lost", !now);
  if (now === online) return;
  online = now;
  document.body.classList.toggle("offline", !now);
  for (const control of document.querySelectorAll("main button, main input, main select")) {
    if (!now && !control.disabled) {
      control.disabled = true;
      control.dataset.offline = "1";
    } else if (now && control.dataset.offline) {
      control.disabled = false;
      delete control.dataset.offline;
    }
  }
}

// ---- Keyed rows ----------------------------------------------------------------------------------

// A table body whose rows are kept by key: a row is made once, updated where its data changed,
// moved only when its place changed, and removed when its key is gone. An empty list shows one
// row with `emptyText`, labelled as nothing but itself.
class KeyedTable {
  // `classes`: each column's cell class, set once when its row is made.
  constructor(tableId, classes, makeRow, updateRow, emptyText) {
    this.table = byId(tableId);
    this.classes = classes;
    this.body = this.table.tBodies[0];
    this.names = [...this.table.tHead.rows[0].cells].map((th) => th.textContent);
    this.makeRow = makeRow;
    this.updateRow = updateRow;
    this.emptyText = emptyText;
    this.rows = new Map();
  }

  // A new row's cells, each with its column's class and labelled with its column's name for the
  // narrow layout.
  cells(row) {
    return this.names.map((name, i) => {
      const td = row.insertCell();
      if (this.classes[i]) td.className = this.classes[i];
      if (name) td.dataset.label = name;
      return td;
    });
  }

  show(items, keyOf) {
    const wanted = new Set(items.map(keyOf));
    for (const [key, row] of this.rows) {
      if (!wanted.has(key)) {
        row.remove();
        this.rows.delete(key);
      }
    }
    let at = 0;
    for (const item of items) {
      const key = keyOf(item);
      let row = this.rows.get(key);
      if (!row) {
        row = document.createElement("tr");
        row.dataset.key = key;
        this.makeRow(row, this.cells(row), item);
        this.rows.set(key, row);
      }
      this.updateRow(row, item);
      const here = this.body.rows[at];
      if (here !== row) this.body.insertBefore(row, here || null);
      ++at;
    }
    this.showEmpty(items.length === 0);
  }

  showEmpty(empty) {
    let row = this.body.querySelector("tr.empty");
    if (empty && !row) {
      row = make("tr", "empty");
      const td = row.insertCell();
      td.colSpan = this.names.length;
      td.textContent = this.emptyText;
      this.body.append(row);
    } else if (!empty && row) {
      row.remove();
    }
  }
}

// ---- Jobs ------------------------------------------------------------------------------------------

const jobs = new Map(); // id -> job, in the order the service queued them
let jobCursor = { instance: 0, since: -1 };
let printers = [];
let serviceNow = Date.now();
const jobResults = new Map(); // job id -> {text, failed}: an action's answer, shown in its row

function jobStatus(job) {
  return job.cancelled ? "CANCELLED" : job.status;
}

function isActive(job) {
  return job.status === "QUEUED" || job.status === "IN_PROGRESS";
}

const STATUS_WORDS = { QUEUED: "queued", IN_PROGRESS: "printing", DONE: "printed", ERROR: "failed", CANCELLED: "cancelled" };

function printerName(id) {
  const p = printers.find((q) => q.id === id);
  return p ? p.name : id;
}

function showJobResult(id, text, failed) {
  jobResults.set(id, { text, failed });
  for (const table of jobTables) {
    const row = table.keyed.rows.get(id);
    if (row) table.keyed.updateRow(row, jobs.get(id) || row.job);
  }
}

async function jobAction(id, method, path) {
  try {
    const answer = await call(method, path);
    let text = answer.message;
    if (answer.job && answer.job.id !== id) text += " New job " + answer.job.id + ".";
    showJobResult(id, text, false);
  } catch (e) {
    showJobResult(id, e.message, true);
  }
  pollSoon();
}

const JOB_CLASSES = [
  "id",
  "title",
  "printer",
  "number pages",
  "number size",
  "submitter",
  "time submitted",
  "time updated",
  "status-cell",
  "actions",
];
// The words for the cloud print formats' option types.
const DUPLEX_WORDS = { NO_DUPLEX: "one-sided", LONG_EDGE: "two-sided, long edge", SHORT_EDGE: "two-sided, short edge" };
const COLOR_WORDS = {
  STANDARD_COLOR: "colour",
  CUSTOM_COLOR: "colour",
  STANDARD_MONOCHROME: "black and white",
  CUSTOM_MONOCHROME: "black and white",
  AUTO: "colour as the printer chooses",
};
const ORIENTATION_WORDS = { PORTRAIT: "portrait", LANDSCAPE: "landscape", AUTO: "orientation as the printer chooses" };

// A job's ticket as words: "2 copies · two-sided, long edge · black and white · pages 1-2"; "" without one.
function ticketText(ticket) {
  const print = ticket && ticket.print;
  if (!print) return "";
  const parts = [];
  if (print.copies) parts.push(print.copies.copies + (print.copies.copies === 1 ? " copy" : " copies"));
  if (print.duplex) parts.push(DUPLEX_WORDS[print.duplex.type] || print.duplex.type);
  if (print.color) parts.push(COLOR_WORDS[print.color.type] || print.color.type);
  if (print.page_range && print.page_range.interval) {
    const ranges = print.page_range.interval.map((r) => (r.end === undefined ? r.start + "-" : r.start === r.end ? String(r.start) : r.start + "-" + r.end));
    parts.push("pages " + ranges.join(","));
  }
  if (print.media_size) {
    const size = print.media_size;
    parts.push(size.vendor_id || Math.round(size.width_microns / 1000) + "\u00d7" + Math.round((size.height_microns || 0) / 1000) + " mm");
  }
  if (print.page_orientation) parts.push(ORIENTATION_WORDS[print.page_orientation.type] || print.page_orientation.type);
  if (print.collate) parts.push(print.collate.collate ? "collated" : "not collated");
  return parts.join(" \u00b7 ");
}

// What a printer offers, as words: "up to 9999 copies · two-sided · colour · 4 paper sizes · page ranges".
function offersText(p) {
  const offers = p.offers || {};
  const parts = [];
  if (offers.copies) parts.push("up to " + offers.copies + " copies");
  if (offers.duplex && offers.duplex.some((t) => t !== "NO_DUPLEX")) parts.push("two-sided");
  if (offers.color && offers.color.some((t) => t === "STANDARD_COLOR" || t === "CUSTOM_COLOR")) parts.push("colour");
  if (offers.media && offers.media.length > 0) parts.push(offers.media.join(", "));
  if (offers.orientation) parts.push(offers.orientation.map((t) => ORIENTATION_WORDS[t] || t).join(" or "));
  if (offers.pageRange) parts.push("page ranges");
  return parts.join(" \u00b7 ");
}

function stateText(p) {
  if (!p.proxy) return "";
  const said = [p.stateMessage, (p.stateReasons || []).join(", ")].filter((t) => t).join("; ");
  return p.state + (said ? " (" + said + ")" : "");
}

function makeJobRow(row, cells, job) {
  const [idCell, title, , , , , , , status, actions] = cells;
  idCell.textContent = job.id;
  title.append(make("span", "title-text"), make("span", "options"));
  status.append(make("span", "status"), make("span", "message"));
  const open = make("a", "open", "Document");
  open.href = job.documentUrl;
  open.target = "_blank";
  open.rel = "noopener";
  const id = job.id;
  const cancel = button("Cancel", "cancel", () => jobAction(id, "POST", "/console/api/jobs/" + id + "/cancel"));
  const reprint = button("Reprint", "reprint", () => jobAction(id, "POST", "/console/api/jobs/" + id + "/reprint"));
  const remove = button("Delete", "delete", () => {
    remove.hidden = true;
    confirm.hidden = false;
    confirm.querySelector("button.confirm-delete").focus();
  });
  const confirm = make("span", "confirm");
  confirm.hidden = true;
  confirm.append(
    make("span", "question", "Delete this job and its document?"),
    button("Delete", "confirm-delete", () => jobAction(id, "DELETE", "/console/api/jobs/" + id)),
    button("Keep", "keep", () => {
      confirm.hidden = true;
      remove.hidden = false;
      remove.focus();
    }),
  );
  actions.append(open, cancel, reprint, remove, confirm, make("span", "row-result"));
  row.dataset.jobId = id;
}

function updateJobRow(row, job) {
  row.job = job;
  const [, title, printer, pages, size, submitter, submitted, updated, status, actions] = row.cells;
  setText(title.querySelector(".title-text"), job.title);
  setText(title.querySelector(".options"), ticketText(job.ticket));
  setText(printer, printerName(job.printerid));
  setText(pages, job.pages > 0 ? String(job.pages) : "?");
  setText(size, formatSize(job.size));
  setText(submitter, job.submitter);
  setText(submitted, formatDateTime(job.createTime));
  setText(updated, formatDateTime(job.updateTime));
  const shown = jobStatus(job);
  const badge = status.querySelector(".status");
  setClass(badge, "status status-" + shown);
  setText(badge, STATUS_WORDS[shown] || shown);
  const note = job.cancelled
    ? ""
    : job.message || (job.status === "QUEUED" && !job.fetched ? "not fetched by a device yet" : "");
  setText(status.querySelector(".message"), note);
  const cancel = actions.querySelector("button.cancel");
  if (cancel.hidden === isActive(job)) cancel.hidden = !isActive(job);
  const result = jobResults.get(job.id);
  const resultSpan = actions.querySelector(".row-result");
  setText(resultSpan, result ? result.text : "");
  setClass(resultSpan, "row-result" + (result && result.failed ? " error" : ""));
}

// One view of the jobs: the ones `belongs` takes, filtered by printer and status, newest first,
// a page at a time.
class JobTable {
  constructor(name, belongs, emptyText) {
    this.name = name;
    this.belongs = belongs;
    this.page = 0;
    this.keyed = new KeyedTable(name + "-jobs", JOB_CLASSES, makeJobRow, updateJobRow, emptyText);
    this.printer = byId(name + "-printer");
    this.status = byId(name + "-status");
    this.pager = byId(name + "-pager");
    for (const select of [this.printer, this.status]) {
      select.addEventListener("change", () => {
        this.page = 0;
        this.draw();
      });
    }
    this.previous = button("Newer", "previous", () => this.turn(-1));
    this.next = button("Older", "next", () => this.turn(1));
    this.where = make("span", "where");
    this.pager.append(this.where, this.previous, this.next);
  }

  turn(by) {
    this.page += by;
    this.draw();
  }

  matching() {
    const printer = this.printer.value;
    const status = this.status.value;
    return [...jobs.values()]
      .filter((j) => this.belongs(j) && (!printer || j.printerid === printer) && (!status || jobStatus(j) === status))
      .reverse();
  }

  draw() {
    const all = this.matching();
    const pages = Math.max(1, Math.ceil(all.length / PAGE_ROWS));
    this.page = Math.min(Math.max(0, this.page), pages - 1);
    const shown = all.slice(this.page * PAGE_ROWS, (this.page + 1) * PAGE_ROWS);
    this.keyed.show(shown, (j) => j.id);
    setText(
      this.where,
      all.length === 0
        ? ""
        : "jobs " + (this.page * PAGE_ROWS + 1) + "\u2013" + (this.page * PAGE_ROWS + shown.length) + " of " + all.length,
    );
    this.previous.hidden = this.page === 0;
    this.next.hidden = this.page >= pages - 1;
    setText(byId("count-" + this.name), String(all.length));
  }
}

const jobTables = [
  new JobTable("queue", isActive, "No job waits: submit a PDF above."),
  new JobTable("done", (j) => !isActive(j), "No job has ended yet."),
];

function takeJobs(answer) {
  if (answer.everything) jobs.clear();
  for (const id of answer.deleted || []) {
    jobs.delete(id);
    jobResults.delete(id);
  }
  for (const job of answer.jobs) jobs.set(job.id, job);
  jobCursor = { instance: answer.instance, since: answer.cursor };
}

// ---- Printers ------------------------------------------------------------------------------------

const printerResults = new Map();

async function cancelQueued(id) {
  try {
    printerResults.set(id, { text: (await call("POST", "/console/api/printers/" + encodeURIComponent(id) + "/cancel-queued")).message, failed: false });
  } catch (e) {
    printerResults.set(id, { text: e.message, failed: true });
  }
  drawPrinters();
  pollSoon();
}

const printerTable = new KeyedTable(
  "printers",
  ["name", "id", "owner", "proxy", "state", "offers", "seen", "number queued", "actions"],
  (row, cells, p) => {
    const [, id, , , , , , , actions] = cells;
    id.textContent = p.id;
    actions.append(button("Cancel all queued", "cancel-queued", () => cancelQueued(p.id)), make("span", "row-result"));
    row.dataset.printerId = p.id;
  },
  (row, p) => {
    const [name, , owner, proxy, state, offers, device, queued, actions] = row.cells;
    setText(name, p.name);
    setText(owner, p.owner);
    setText(proxy, p.proxy || "");
    setText(state, stateText(p));
    setText(offers, offersText(p));
    setText(device, deviceText(p, serviceNow));
    const waiting = [...jobs.values()].filter((j) => j.printerid === p.id && j.status === "QUEUED").length;
    setText(queued, String(waiting));
    const cancel = actions.querySelector("button.cancel-queued");
    if (!cancel.dataset.offline) cancel.disabled = waiting === 0;
    const result = printerResults.get(p.id);
    const span = actions.querySelector(".row-result");
    setText(span, result ? result.text : "");
    setClass(span, "row-result" + (result && result.failed ? " error" : ""));
  },
  "No printers.",
);

function drawPrinters() {
  printerTable.show(printers, (p) => p.id);
  setText(byId("count-printers"), String(printers.length));
}

// A select's options as given (value, text), the chosen one kept; left alone when they are the same.
function setChoices(select, choices) {
  const chosen = select.value;
  const same =
    choices.length === select.options.length &&
    choices.every(([v, t], i) => select.options[i].value === v && select.options[i].text === t);
  if (same) return;
  select.replaceChildren(...choices.map(([v, t]) => new Option(t, v)));
  if (choices.some(([v]) => v === chosen)) select.value = chosen;
}

// The submit form's options: only those the chosen printer offers are shown, and sent.
function drawSubmitOptions() {
  const p = printers.find((q) => q.id === byId("submit-printer").value);
  const offers = (p && p.offers) || {};
  const copies = byId("submit-copies");
  byId("submit-copies-label").hidden = !offers.copies;
  if (offers.copies && copies.max !== String(offers.copies)) copies.max = String(offers.copies);
  const duplex = (offers.duplex || []).filter((t) => DUPLEX_WORDS[t]);
  byId("submit-duplex-label").hidden = !duplex.some((t) => t !== "NO_DUPLEX");
  setChoices(byId("submit-duplex"), duplex.map((t) => [t, DUPLEX_WORDS[t]]));
  const color = (offers.color || []).filter((t) => COLOR_WORDS[t]);
  byId("submit-color-label").hidden = color.length === 0;
  setChoices(byId("submit-color"), color.map((t) => [t, COLOR_WORDS[t]]));
}

// The ticket of what the form shows chosen, or "" for none.
function chosenTicket() {
  const print = {};
  const copies = Number(byId("submit-copies").value);
  if (!byId("submit-copies-label").hidden && Number.isInteger(copies) && copies > 1) print.copies = { copies };
  if (!byId("submit-duplex-label").hidden && byId("submit-duplex").value) print.duplex = { type: byId("submit-duplex").value };
  if (!byId("submit-color-label").hidden && byId("submit-color").value) print.color = { type: byId("submit-color").value };
  return Object.keys(print).length === 0 ? "" : JSON.stringify({ version: "1.0", print });
}

function drawPrinterChoices() {
  setChoices(byId("submit-printer"), printers.map((p) => [p.id, p.name + " (" + p.owner + ")"]));
  drawSubmitOptions();
  setChoices(byId("scenario-printer"), printers.map((p) => [p.id, p.name + " (" + p.id + ")"]));
  for (const select of document.querySelectorAll("select.printer-filter")) {
    setChoices(select, [["", "every printer"], ...printers.map((p) => [p.id, p.name])]);
  }
}

// ---- Faults on demand ---------------------------------------------------------------------------

let armed = [];
let armedNote = 0; // the scenario the arm result names: the line goes once it is no longer armed

const scenarioTable = new KeyedTable(
  "scenarios",
  ["number", "description", "remaining", "number fired", "actions"],
  (row, cells, s) => {
    const [number, , , , actions] = cells;
    number.textContent = String(s.id);
    actions.append(button("Disarm", "disarm", () => armOrDisarm("DELETE", "/console/api/scenarios/" + s.id)));
    row.dataset.scenarioId = String(s.id);
  },
  (row, s) => {
    setText(row.cells[1], s.description);
    setText(row.cells[2], s.remaining < 0 ? "until disarmed" : String(s.remaining));
    setText(row.cells[3], String(s.fired));
  },
  "None armed: every call is answered as it should be.",
);

// The latest firings, one row per scenario: how often, when last, on what.
function firedScenarios(fired) {
  const byScenario = new Map();
  for (const r of fired) {
    for (const mark of r.scenario.split("; ")) {
      const found = /^scenario (\d+): (.*)$/.exec(mark);
      if (!found) continue;
      const id = found[1];
      let entry = byScenario.get(id);
      if (!entry) {
        entry = { id, description: found[2], times: 0, last: r.time, on: r.method + " " + r.path + " " + r.status };
        byScenario.set(id, entry);
      }
      entry.times += 1;
    }
  }
  return [...byScenario.values()];
}

const firedTable = new KeyedTable(
  "fired",
  ["number", "description", "number times", "time last", "on", "state"],
  (row, cells, f) => {
    const [number] = cells;
    number.textContent = f.id;
    row.dataset.scenarioId = f.id;
  },
  (row, f) => {
    setText(row.cells[1], f.description);
    setText(row.cells[2], String(f.times));
    setText(row.cells[3], formatTime(f.last));
    setText(row.cells[4], f.on);
    setText(row.cells[5], armed.some((s) => String(s.id) === f.id) ? "armed" : "spent or disarmed");
  },
  "No scenario has fired lately.",
);

function drawScenarios(state) {
  armed = state.scenarios || [];
  scenarioTable.show(armed, (s) => String(s.id));
  firedTable.show(firedScenarios(state.fired || []), (f) => f.id);
  setText(byId("count-faults"), armed.length ? String(armed.length) : "");
  if (armedNote && !armed.some((s) => s.id === armedNote)) {
    armedNote = 0;
    showScenarioResult("", false);
  }
}

function showScenarioResult(text, failed) {
  const result = byId("scenario-result");
  setText(result, text);
  result.classList.toggle("error", failed);
}

async function armOrDisarm(method, path, body) {
  try {
    const answer = await call(method, path, body);
    armedNote = answer.scenario ? answer.scenario.id : 0;
    showScenarioResult(answer.scenario ? "Scenario " + answer.scenario.id + " armed: " + answer.scenario.description : answer.message, false);
  } catch (e) {
    armedNote = 0;
    showScenarioResult(e.message, true);
  }
  pollSoon();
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

// ---- The request inspector ------------------------------------------------------------------------

const runs = new Map(); // run id -> run
const runItems = new Map(); // run id -> its list item
let runCursor = "";
let runWindow = RUNS_STEP;
let runFilter = 0; // counts the filter's changes, so an answer to an older filter is dropped

function inspectorQuery() {
  const query = new URLSearchParams();
  for (const [name, id] of [["account", "inspector-account"], ["call", "inspector-call"], ["status", "inspector-status"]]) {
    if (byId(id).value) query.append(name, byId(id).value);
  }
  query.append("window", String(runWindow));
  if (runCursor) query.append("since", runCursor);
  return "/console/api/runs?" + query.toString();
}

function block(title, text) {
  const part = make("div", "part");
  part.append(make("h4", "", title), make("pre", "", text || "(none)"));
  return part;
}

// The details of a run's latest request, asked for when it is opened and when a newer one joins it.
async function loadDetails(item) {
  const run = runs.get(Number(item.dataset.runId));
  if (!run || !item.firstChild.open || item.dataset.shownId === String(run.latestId)) return;
  item.dataset.shownId = String(run.latestId);
  const parts = item.querySelector(".parts");
  try {
    const r = (await call("GET", "/console/api/requests/" + run.latestId)).request;
    parts.replaceChildren(
      block("Request", r.requestHeaders),
      block("Form fields", r.form),
      block("Answer", r.responseStatus + "\n" + r.responseHeaders),
      block("Answer body (first 4 KiB)", r.responseBody),
    );
  } catch (e) {
    delete item.dataset.shownId;
    parts.replaceChildren(make("p", "error", e.message));
  }
}

function makeRunItem(run) {
  const item = make("li");
  item.dataset.runId = String(run.id);
  const details = make("details");
  const summary = make("summary");
  summary.append(
    make("span", "what"),
    make("span", "code"),
    make("span", "who"),
    make("span", "when"),
    make("span", "scenario-mark"),
  );
  details.append(summary, make("div", "parts"));
  details.addEventListener("toggle", () => loadDetails(item));
  item.append(details);
  return item;
}

function updateRunItem(item, run) {
  const summary = item.querySelector("summary");
  setText(summary.querySelector(".what"), run.call + (run.count > 1 ? " \u00d7" + run.count : ""));
  const code = summary.querySelector(".code");
  setText(code, String(run.status));
  setClass(code, "code" + (run.status >= 400 ? " failed" : ""));
  setText(summary.querySelector(".who"), (run.account || "-") + ", " + run.durationMs + " ms");
  setText(
    summary.querySelector(".when"),
    run.count > 1 ? formatTime(run.first) + "\u2013" + formatTime(run.last) : formatTime(run.last),
  );
  setText(summary.querySelector(".scenario-mark"), run.scenario);
  item.classList.toggle("faulted", run.scenario !== "");
  loadDetails(item);
}

function drawRuns(answer) {
  setChoices(byId("inspector-account"), [["", "every account"], ...answer.accounts.map((a) => [a, a || "-"])]);
  setChoices(byId("inspector-call"), [["", "every call"], ...answer.calls.map((c) => [c, c])]);
  setChoices(byId("inspector-status"), [
    ["", "every status"],
    ["failed", "failed (400 and up)"],
    ...answer.statuses.map((s) => [String(s), String(s)]),
  ]);
  for (const run of answer.runs) runs.set(run.id, run);
  const list = byId("inspector");
  const order = new Set(answer.order);
  for (const [id, item] of runItems) {
    if (!order.has(id)) {
      item.remove();
      runItems.delete(id);
      runs.delete(id);
    }
  }
  let at = 0;
  for (const id of answer.order) {
    const run = runs.get(id);
    if (!run) continue;
    let item = runItems.get(id);
    if (!item) {
      item = makeRunItem(run);
      runItems.set(id, item);
    }
    updateRunItem(item, run);
    const here = list.children[at];
    if (here !== item) list.insertBefore(item, here || null);
    ++at;
  }
  let empty = list.querySelector("li.empty");
  if (answer.order.length === 0 && !empty) {
    empty = make("li", "empty", "No requests kept.");
    list.append(empty);
  } else if (answer.order.length > 0 && empty) {
    empty.remove();
  }
  setText(byId("inspector-shown"), answer.total ? Math.min(answer.total, runWindow) + " of " + answer.total + " runs" : "");
  byId("inspector-more").hidden = answer.total <= runWindow;
}

// A new filter starts the list afresh.
function restartRuns() {
  ++runFilter;
  runCursor = "";
  runs.clear();
  pollSoon();
}

// ---- Polling --------------------------------------------------------------------------------------

let polling = false;
let again = false;
let timer = null;

async function poll() {
  clearTimeout(timer);
  if (polling) {
    again = true;
    return;
  }
  polling = true;
  try {
    const query = "?instance=" + jobCursor.instance + "&since=" + jobCursor.since;
    const state = await call("GET", "/console/api/state" + (jobCursor.since < 0 ? "" : query), undefined, POLL_TIMEOUT_MS);
    serviceNow = state.now;
    printers = state.printers;
    takeJobs(state);
    drawPrinterChoices();
    for (const table of jobTables) table.draw();
    drawPrinters();
    drawScenarios(state);
    const asked = runFilter;
    const answer = await call("GET", inspectorQuery(), undefined, POLL_TIMEOUT_MS);
    // A filter changed while the answer was on its way: the next poll asks afresh.
    if (runFilter === asked) {
      if (!answer.unchanged) drawRuns(answer);
      runCursor = answer.cursor;
    }
    setOnline(true);
  } catch (e) {
    setOnline(false);
  }
  polling = false;
  if (again) {
    again = false;
    poll();
  } else {
    timer = setTimeout(poll, POLL_MS);
  }
}

function pollSoon() {
  poll();
}

// ---- Views ------------------------------------------------------------------------------------------

function showView() {
  const wanted = location.hash.replace(/^#/, "");
  const view = VIEWS.includes(wanted) ? wanted : "queue";
  for (const section of document.querySelectorAll("main > section[data-view]")) {
    section.hidden = section.dataset.view !== view;
  }
  for (const link of document.querySelectorAll("#views a")) {
    if (link.dataset.view === view) link.setAttribute("aria-current", "page");
    else link.removeAttribute("aria-current");
  }
}

// ---- Submitting -------------------------------------------------------------------------------------

let droppedFile = null;
function chosenFile() {
  return droppedFile || byId("submit-file").files[0] || null;
}

function showResult(text, failed) {
  const result = byId("submit-result");
  setText(result, text);
  result.classList.toggle("error", failed);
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
  byId("submit-printer").addEventListener("change", drawSubmitOptions);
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
    const ticket = chosenTicket();
    if (ticket) form.append("ticket", ticket);
    form.append("content", file, file.name);
    try {
      const answer = await call("POST", "/console/api/jobs", form);
      showResult(answer.message + " \u201c" + answer.job.title + "\u201d is " + STATUS_WORDS[answer.job.status] + ".", false);
      byId("submit-title").value = "";
      byId("submit-copies").value = "1";
      byId("submit-file").value = "";
      droppedFile = null;
      name.textContent = "";
    } catch (e) {
      showResult(e.message, true);
    }
    pollSoon();
  });
}

setUpSubmit();
setUpScenarios();
for (const id of ["inspector-account", "inspector-call", "inspector-status"]) {
  byId(id).addEventListener("change", () => {
    runWindow = RUNS_STEP;
    restartRuns();
  });
}
byId("inspector-more").addEventListener("click", () => {
  runWindow += RUNS_STEP;
  restartRuns();
});
window.addEventListener("hashchange", showView);
showView();
poll();
