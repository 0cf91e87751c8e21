// The live view: one section per device, filled from its signal document and kept
// current by the server's round events; trends come from the history endpoint.
"use strict";

const ALARM = "告警";
const NORMAL = "正常";
// The per-circuit lists, after the circuit records' own measurements. The lists of
// currents and energies are named apart from the records' measurements of those names.
const CIRCUIT_LISTS = [
  "报警及开关状态", "出线电流", "出线有功电能", "温度", "开关量电压", "开关量状态", "OF开关状态", "SD开关状态",
];

const view = {
  token: "",
  writes: false,
  history: false,
  tick: 2,             // seconds between the server's keep-alives
  devices: new Map(),  // data id -> device state and its cells
  connection: "connecting",
  heard: 0,            // Date.now() of the last event or keep-alive
  serverNow: 0,        // the server's time at `heardNow`
  heardNow: 0,
  streams: 0,
};

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}

// --- times: one format for the page, ISO-like, 24 h, local

const pad = (n, w = 2) => String(n).padStart(w, "0");
function isoTime(date) {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
    `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}
const isoSeconds = (t) => isoTime(new Date(t * 1000));
// The document's "2026-3-5 7:8:9" as the page writes times.
function docTime(text) {
  const m = /^(\d+)-(\d+)-(\d+) (\d+):(\d+):(\d+)$/.exec(text || "");
  if (!m) return text || "";
  return `${m[1]}-${pad(m[2])}-${pad(m[3])} ${pad(m[4])}:${pad(m[5])}:${pad(m[6])}`;
}
// The server's time now, from its last keep-alive and the time passed here since.
function serverNow() {
  if (!view.heardNow) return Date.now() / 1000;
  return view.serverNow + (Date.now() - view.heardNow) / 1000;
}

// --- values: as the unit resolves them, with their units

function unitOf(dev, key) {
  const s = dev.signals && dev.signals[key];
  return s ? { kind: s[0], unit: s[1], decimals: s[2] } : { kind: "measurement", unit: "", decimals: 2 };
}

function shown(dev, key, value) {
  if (typeof value === "boolean") return value ? ALARM : NORMAL;
  if (typeof value === "string") return value;
  if (value === null || value === undefined) return "";
  if (typeof value !== "number") return JSON.stringify(value);
  const u = unitOf(dev, key);
  if (u.kind === "switch" && (value === 0 || value === 1)) return value === 1 ? "合" : "分";
  const text = Number.isInteger(value) && u.kind === "counter" ? String(value) : value.toFixed(u.decimals);
  return u.unit ? `${text} ${u.unit}` : text;
}

// Where a key of the document belongs on the page.
function placeOf(key) {
  let m;
  if ((m = /^([AB])面进线报警状态(.+)$/.exec(key))) return { group: `in-${m[1]}-alarm`, label: m[2] };
  if ((m = /^([AB])面进线(.+)$/.exec(key))) return { group: `in-${m[1]}`, label: m[2] };
  if ((m = /^([AB])面出线(\d+)路回路数据(.+)$/.exec(key))) return { group: `out-${m[1]}`, row: +m[2], column: m[3] };
  if ((m = /^([AB])面出线有功电能(\d+)$/.exec(key))) return { group: `out-${m[1]}`, row: +m[2], column: "出线有功电能" };
  if ((m = /^([AB])面出线电流(\d+)$/.exec(key))) return { group: `out-${m[1]}`, row: +m[2], column: "出线电流" };
  if ((m = /^([AB])面出线第(\d+)路(.+)$/.exec(key))) return { group: `out-${m[1]}`, row: +m[2], column: m[3] };
  if (key === "柜内温度" || key === "柜内湿度") return { group: "cabinet", label: key };
  if (key.startsWith("主路")) return { group: "main", label: key };
  return { group: "other", label: key };
}

const GROUPS = [
  ["in-A", "A面进线 · incoming line A"],
  ["in-A-alarm", "A面进线报警状态 · line A alarm states"],
  ["in-B", "B面进线 · incoming line B"],
  ["in-B-alarm", "B面进线报警状态 · line B alarm states"],
  ["cabinet", "柜内 · cabinet"],
  ["main", "主路 · main status"],
  ["out-A", "A面出线 · circuits of side A"],
  ["out-B", "B面出线 · circuits of side B"],
  ["other", "other signals"],
  ["alert", "AlertArray"],
];
// Groups of alarm points: only those not 正常 are shown until "show all".
const ALARM_GROUPS = new Set(["in-A-alarm", "in-B-alarm", "alert"]);

function valueCell(dev, key, value, path) {
  const td = el("td", { class: "v", "data-key": path || key });
  dev.cells.set(path || key, td);
  td._key = key;
  setCell(dev, td, value, false);
  if (!path) {
    td.addEventListener("click", () => {
      const v = dev.doc ? dev.doc[key] : undefined;
      if (typeof v === "number" && unitOf(dev, key).kind !== "switch") trend.toggle(dev.id, key);
    });
  }
  return td;
}

function setCell(dev, td, value, mark) {
  const text = shown(dev, td._key, value);
  const exact = typeof value === "object" ? JSON.stringify(value) : String(value);
  if (td.textContent === text && td.dataset.value === exact) return;
  const changed = td.dataset.value !== undefined && td.dataset.value !== exact;
  td.textContent = text;
  td.dataset.value = exact;
  td.title = cellTitle(td, exact);
  const kind = unitOf(dev, td._key).kind;
  td.classList.toggle("num", typeof value === "number" && kind !== "switch" && !td.dataset.key.startsWith("AlertArray/"));
  td.classList.toggle("word", kind === "switch");
  const alarm = value === ALARM || value === true;
  td.classList.toggle("alarm", alarm);
  const row = td.closest("tr");
  if (row && row.classList.contains("point")) row.classList.toggle("quiet", !alarm);
  if (mark && changed) {
    td.classList.remove("changed");
    void td.offsetWidth;  // restarts the fade when a value changes twice in a row
    td.classList.add("changed");
    clearTimeout(td._fade);
    td._fade = setTimeout(() => td.classList.remove("changed"), changedMs(dev));
  }
}

// A changed value is marked for less than half the interval, so that a value that changes
// every round is not marked all the time.
function changedMs(dev) {
  const interval = dev.info && dev.info.interval > 0 ? dev.info.interval : 1;
  return Math.max(150, Math.min(600, interval * 400));
}

// The tooltip: the exact value, and the alarms that stand on it.
function cellTitle(td, exact) {
  const base = `${td._key} = ${exact}`;
  return td.dataset.alarm ? `${td.dataset.alarm}\n${base}` : base;
}

function alarmTable(dev, entries, collapse) {
  const t = el("table", { class: "kv points" + (collapse ? " collapsed" : "") });
  for (const [label, key, value, path] of entries) {
    const alarm = value === ALARM || value === true;
    const tr = el("tr", { class: "point" + (alarm ? "" : " quiet") }, el("th", { text: label, title: key }));
    t.append(tr);
    tr.append(valueCell(dev, key, value, path));
  }
  return t;
}

function showAllToggle(table, count) {
  const quiet = () => table.querySelectorAll("tr.point.quiet").length;
  const note = el("p", { class: "note collapsed-note" });
  const button = el("button", { type: "button", class: "show-all" });
  const update = () => {
    const n = quiet();
    const all = !table.classList.contains("collapsed");
    note.textContent = all ? "" : (n === count ? `all ${count} ${NORMAL}` : `${n} of ${count} ${NORMAL}, not shown`);
    button.textContent = all ? `show only those not ${NORMAL}` : `show all ${count}`;
    // A group with nothing in alarm is one line until it has something to show.
    const group = table.closest("details.group");
    if (group) {
      const calm = n === count && !all;
      if (calm !== group._calm) group.open = !calm;
      group._calm = calm;
      group.classList.toggle("calm", calm);
      const summary = group.querySelector("summary");
      if (summary) summary.dataset.calm = calm ? `all ${count} ${NORMAL}` : "";
    }
  };
  button.addEventListener("click", () => { table.classList.toggle("collapsed"); update(); });
  table._update = update;
  update();
  return el("div", { class: "point-tools" }, note, button);
}

function buildGroups(dev, doc) {
  const byGroup = new Map(GROUPS.map(([g]) => [g, []]));
  for (const key of Object.keys(doc)) {
    if (key === "AlertArray" || key === "更新时间") continue;
    byGroup.get(placeOf(key).group).push(key);
  }
  const box = el("div", { class: "groups" });
  for (const [g, title] of GROUPS) {
    let body;
    let count = 0;
    if (g === "alert") {
      const alert = doc.AlertArray;
      if (!alert || typeof alert !== "object") continue;
      count = Object.keys(alert).length;
      body = alarmTable(dev, Object.keys(alert).map((k) => [k, k, alert[k], "AlertArray/" + k]), true);
    } else {
      const keys = byGroup.get(g);
      if (!keys.length) continue;
      count = keys.length;
      if (g.startsWith("out-")) body = circuitTable(dev, doc, keys);
      else if (ALARM_GROUPS.has(g)) body = alarmTable(dev, keys.map((k) => [placeOf(k).label, k, doc[k]]), true);
      else {
        body = el("table", { class: "kv" });
        for (const k of keys) {
          const u = unitOf(dev, k);
          body.append(el("tr", {}, el("th", { text: placeOf(k).label + (u.unit ? ` (${u.unit})` : ""), title: k }), valueCell(dev, k, doc[k])));
        }
      }
    }
    const wide = g.startsWith("out-");
    const details = el("details", { class: "group" + (wide ? " wide" : ""), "data-group": g },
      el("summary", { text: `${title} (${count})` }));
    if (g !== "alert") details.setAttribute("open", "");
    if (ALARM_GROUPS.has(g)) details.append(showAllToggle(body, count));
    details.append(body);
    box.append(details);
  }
  return box;
}

// One row a circuit, one column a measurement, in the order the document names them;
// the circuit's number stays in view while the table scrolls sideways.
function circuitTable(dev, doc, keys) {
  const columns = [];
  const rows = new Map();
  const extra = [];  // a key whose cell another key has taken still shows, below
  const keyOf = new Map();
  for (const k of keys) {
    const p = placeOf(k);
    if (!rows.has(p.row)) rows.set(p.row, new Map());
    if (rows.get(p.row).has(p.column)) { extra.push(k); continue; }
    if (!columns.includes(p.column)) { columns.push(p.column); keyOf.set(p.column, k); }
    rows.get(p.row).set(p.column, k);
  }
  columns.sort((a, b) => CIRCUIT_LISTS.indexOf(a) - CIRCUIT_LISTS.indexOf(b));
  const head = el("tr", {}, el("th", { class: "fixed", text: "路" }), ...columns.map((c) => {
    const u = unitOf(dev, keyOf.get(c));
    return el("th", { text: c + (u.unit ? ` (${u.unit})` : "") });
  }));
  const table = el("table", { class: "circuits" }, el("thead", {}, head));
  const body = el("tbody");
  for (const n of [...rows.keys()].sort((a, b) => a - b)) {
    const tr = el("tr", {}, el("th", { class: "fixed", text: String(n) }));
    for (const c of columns) {
      const k = rows.get(n).get(c);
      tr.append(k ? valueCell(dev, k, doc[k]) : el("td"));
    }
    body.append(tr);
  }
  table.append(body);
  const scroller = el("div", { class: "scroller" }, table);
  if (!extra.length) return scroller;
  const more = el("table", { class: "kv" });
  for (const k of extra) more.append(el("tr", {}, el("th", { text: k }), valueCell(dev, k, doc[k])));
  return el("div", {}, scroller, more);
}

function renderAlarms(dev, doc, mark) {
  if (dev.journal) { for (const t of dev.section.querySelectorAll("table.points")) if (t._update) t._update(); return; }
  const active = Object.keys(doc).filter((k) => doc[k] === ALARM);
  const text = active.join("\n");
  if (dev.alarmText === text) return;
  dev.alarmText = text;
  const list = dev.section.querySelector(".alarm-list");
  list.replaceChildren(...(active.length ? active.map((k) => el("li", { "data-key": k, text: k }))
                                        : [el("li", { text: "none" })]));
  list.classList.toggle("none", active.length === 0);
  dev.section.querySelector(".alarms h3").textContent = `Active alarms (${active.length})`;
  if (mark) list.classList.add("changed");
  for (const t of dev.section.querySelectorAll("table.points")) if (t._update) t._update();
}

// --- the alarm log: what stands (since when, for how long), then what happened

const LOG_RANGES = [["3600", "last hour"], ["86400", "last 24 hours"], ["604800", "last 7 days"], ["day", "one day…"]];

function alarmLog(id) {
  const range = el("select", { class: "log-range", "aria-label": "alarm log range" },
    ...LOG_RANGES.map(([v, t]) => el("option", { value: v, text: t })));
  range.value = "86400";
  const day = el("input", { type: "date", class: "log-day", hidden: "", "aria-label": "day" });
  const prev = el("button", { type: "button", class: "log-prev", text: "◀", title: "the day before", hidden: "" });
  const next = el("button", { type: "button", class: "log-next", text: "▶", title: "the day after", hidden: "" });
  const body = el("tbody");
  const box = el("details", { class: "alarm-log", open: "" },
    el("summary", { text: "Alarm log" }),
    el("div", { class: "log-tools" }, range, prev, day, next),
    el("div", { class: "log-scroll" }, el("table", { class: "log" },
      el("thead", {}, el("tr", {}, ...["time", "event", "alarm"].map((t) => el("th", { text: t })))),
      body)),
    el("p", { class: "note log-note" }));
  const today = () => isoTime(new Date()).slice(0, 10);
  const reload = () => { const dev = view.devices.get(id); if (dev) loadAlarms(dev); };
  range.addEventListener("change", () => {
    const oneDay = range.value === "day";
    for (const x of [day, prev, next]) x.hidden = !oneDay;
    if (oneDay && !day.value) day.value = today();
    reload();
  });
  day.addEventListener("change", reload);
  const shift = (days) => {
    const d = new Date(`${day.value || today()}T12:00:00`);
    d.setDate(d.getDate() + days);
    day.value = isoTime(d).slice(0, 10);
    reload();
  };
  prev.addEventListener("click", () => shift(-1));
  next.addEventListener("click", () => shift(1));
  return box;
}

// The stretch of the log chosen, in seconds since the epoch.
function logWindow(dev) {
  const range = dev.section.querySelector(".log-range").value;
  if (range === "day") {
    const day = dev.section.querySelector(".log-day").value || isoTime(new Date()).slice(0, 10);
    const from = Math.floor(new Date(`${day}T00:00:00`).getTime() / 1000);
    const to = Math.floor(new Date(`${day}T23:59:59`).getTime() / 1000);
    return [from, to, day];
  }
  const now = Math.floor(serverNow());
  return [now - Number(range), now, ""];
}

function durationText(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${pad(s % 60)}s`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ${pad(Math.floor(s % 3600 / 60))}m`;
  return `${Math.floor(s / 86400)}d ${pad(Math.floor(s % 86400 / 3600))}h`;
}

function reading(e) {
  if (!e.value && !e.threshold) return "";
  return (e.value || "–") + (e.threshold ? ` / ${e.threshold}` : "") + (e.unit ? ` ${e.unit}` : "");
}

// "13:05:09" today, "01-02 13:05" another day.
function shortTime(time) {
  return time.slice(0, 10) === isoTime(new Date()).slice(0, 10) ? time.slice(11) : time.slice(5, 16);
}

async function loadAlarms(dev) {
  const [since, until] = logWindow(dev);
  const asked = ++dev.alarmsAsked;
  let r;
  try {
    r = await getJSON(`/api/devices/${dev.id}/alarms?since=${since}&until=${until}&limit=300`);
  } catch (e) {
    // No journal behind this view: the active alarms come from the document alone.
    dev.section.querySelector(".alarm-log").hidden = true;
    return;
  }
  if (asked !== dev.alarmsAsked) return;  // a newer answer is on its way
  dev.journal = r;
  dev.section.querySelector(".alarm-log").hidden = false;
  showJournal(dev);
}

function showJournal(dev) {
  const j = dev.journal;
  const list = dev.section.querySelector(".alarm-list");
  list.replaceChildren(...(j.active.length ? j.active.map((a) => activeItem(dev, a)) : [el("li", { text: "none" })]));
  list.classList.toggle("none", j.active.length === 0);
  dev.section.querySelector(".alarms h3").textContent = `Active alarms (${j.active.length})`;
  const known = dev.section.querySelector(".alarm-known");
  known.textContent = j.known ? "" : j.last_seen ? `unknown now: as last seen at ${j.last_seen}` : "unknown: no round yet";
  dev.section.querySelector(".alarms").classList.toggle("unknown", !j.known);
  markValues(dev);
  const body = dev.section.querySelector(".alarm-log tbody");
  body.replaceChildren(...j.events.map((e) => logRow(e)));
  const [, , day] = logWindow(dev);
  const where = day ? `on ${day}` : `in the ${dev.section.querySelector(".log-range").selectedOptions[0].textContent}`;
  dev.section.querySelector(".log-note").textContent = j.events_error ? j.events_error
    : !j.events.length ? `no alarm events ${where}`
    : `${j.events.length} events ${where}, newest first` + (j.more ? "; older ones beyond these: choose a day" : "");
}

// One event: when, what, and the alarm with its value and how long it lasted beneath;
// the note (a clear while the rounds failed) and who acknowledged on hover.
function logRow(e) {
  const lasted = e.event === "cleared" ? durationText(e.duration) + (e.note ? " *" : "")
    : e.event === "acknowledged" ? `by ${e.who}` : "";
  const more = [reading(e), lasted && (e.event === "cleared" ? `lasted ${lasted}` : lasted)].filter(Boolean).join(" · ");
  const tr = el("tr", { class: `ev ${e.event}`, title: [e.note, e.detail].filter(Boolean).join("\n") },
    el("td", { class: "when", text: shortTime(e.time), title: e.time }),
    el("td", { class: "what", text: e.event }),
    el("td", {}, el("span", { class: "name", text: e.name }), more ? el("small", { text: more }) : null));
  Object.assign(tr.dataset, { time: e.time, event: e.event, name: e.name, reading: reading(e), lasted });
  return tr;
}

function activeItem(dev, a) {
  const since = el("span", { class: "since", "data-t": String(a.t), text: "" });
  const li = el("li", { "data-key": a.alarm, "data-source": a.source },
    el("strong", { text: a.name }), reading(a) ? el("span", { class: "reading", text: reading(a) }) : null,
    el("span", { class: "when", text: `since ${shortTime(a.time)}` , title: a.time }), since);
  if (a.acknowledged_by) {
    li.classList.add("acknowledged");
    li.append(el("span", { class: "ack", text: `acknowledged by ${a.acknowledged_by} at ${shortTime(a.acknowledged_time)}`, title: a.acknowledged_time }));
  } else if (view.writes) {
    const button = el("button", { type: "button", class: "ack-button", text: "acknowledge" });
    button.addEventListener("click", () => acknowledge(dev, a, button));
    li.append(button);
  }
  updateSince(since);
  return li;
}

function updateSince(span) {
  span.textContent = `· for ${durationText(serverNow() - Number(span.dataset.t))}`;
}

// The value an alarm stands on, marked in its table with the alarm's name.
function markValues(dev) {
  if (!dev.cells) return;
  const on = new Map();
  for (const a of dev.journal ? dev.journal.active : []) {
    if (!a.signal) continue;
    on.set(a.signal, [...(on.get(a.signal) || []), `${a.name} since ${a.time}`]);
  }
  for (const [key, td] of dev.cells) {
    const names = on.get(key);
    const was = td.dataset.alarm || "";
    const now = names ? names.join("\n") : "";
    if (was === now) continue;
    if (now) td.dataset.alarm = now; else delete td.dataset.alarm;
    td.classList.toggle("in-alarm", !!now);
    td.title = cellTitle(td, td.dataset.value);
  }
}

async function acknowledge(dev, a, button) {
  const who = document.getElementById("ack-who");
  const name = who.value.trim();
  if (!name) {
    who.hidden = false;
    who.focus();
    who.classList.add("wanted");
    return;
  }
  localStorage.setItem("tarvex-ack-who", name);
  button.disabled = true;
  try {
    await getJSON(`/api/devices/${dev.id}/alarms/ack`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Tarvex-Token": view.token },
      body: JSON.stringify({ alarm: a.alarm, who: name }),
    });
  } catch (e) {
    button.textContent = "refused: " + e.message;
    return;
  }
  await loadAlarms(dev);
}

// An event of the journal: the device's log again, once for a burst of them.
function onAlarm(body) {
  const dev = view.devices.get(body.device);
  if (!dev) return;
  clearTimeout(dev.alarmTimer);
  dev.alarmTimer = setTimeout(() => loadAlarms(dev), 150);
}

function deviceSection(info) {
  const id = info.id;
  const section = el("section", { class: "device", id: `device-${id}`, "data-id": String(id) },
    el("div", { class: "device-head" },
      el("h2", { text: `Data id ${id}` }),
      el("span", { class: "where", text: `${info.port} · unit ${info.unit}` }),
      el("span", { class: "state" }),
      el("span", { class: "round-time" })),
    el("div", { class: "stale-banner", hidden: "" }),
    el("div", { class: "device-body" },
      el("aside", { class: "alarms" },
        el("div", { class: "alarm-head" }, el("h3", { text: "Active alarms" }), el("span", { class: "alarm-known" })),
        el("ul", { class: "alarm-list" }),
        alarmLog(id)),
      el("div", { class: "groups" }, el("p", { class: "note", text: "no round completed yet" }))));
  section.append(writeForm(id));
  return section;
}

// The time of the values shown: the document's own, which can be a round newer than the
// device list read just before it.
function showRoundTime(dev) {
  const time = dev.doc && typeof dev.doc["更新时间"] === "string" ? dev.doc["更新时间"] : dev.info.time;
  const span = dev.section.querySelector(".round-time");
  span.textContent = time ? `更新时间 ${docTime(time)} · round ${dev.info.rounds}` : "";
  span.title = time || "";
}

// Why the values of a device are not current, or "" while they are.
function staleness(dev) {
  const info = dev.info;
  // Nothing heard from the host: whatever its last word was, it may be old by now.
  if (view.connection === "lost") return "unreachable";
  if (info.state === "failed") return "failed";
  if (info.state === "cached") return "cached";
  if (info.state === "completed" && info.completed_at &&
      serverNow() - info.completed_at > info.stale_after) return "old";
  return "";
}

function showState(dev) {
  const info = dev.info;
  const s = dev.section;
  const state = s.querySelector(".state");
  const why = staleness(dev);
  const stale = why !== "";
  state.className = "state " + (stale ? "failed" : info.state);
  const age = Math.max(0, Math.round(serverNow() - info.completed_at));
  state.textContent = why === "unreachable" ? "not current: no connection to tarvex-host"
    : why === "failed" ? "stale: last round failed"
    : why === "cached" ? "not current: the history's last record"
    : why === "old" ? `stale: no round for ${age} s`
    : info.state === "completed" ? "round completed" : "waiting for a round";
  showRoundTime(dev);
  s.classList.toggle("stale", stale);
  const banner = s.querySelector(".stale-banner");
  banner.hidden = !stale;
  if (stale) {
    const values = dev.doc ? `The values below are from the round of ${docTime(dev.doc["更新时间"])}, not current.`
      : "No round has completed.";
    banner.textContent = why === "unreachable"
      ? `Not current: no connection to tarvex-host, so this device's rounds are not known. ${values}`
      : why === "failed"
      ? `Stale: the round at ${isoSeconds(info.failed_at)} failed (${info.reason}). ${values}`
      : why === "cached" ? `Not current: the history's last record, handed back at start; no round has completed yet. ${values}`
      : `Stale: no round has completed for ${age} s (rounds come every ${Math.round(info.interval || 0) || "?"} s). ${values}`;
  }
  const link = document.querySelector(`#device-nav a[data-id="${info.id}"]`);
  if (link) link.classList.toggle("stale", stale);
}

function showDocument(dev, doc, mark) {
  if (!doc || typeof doc !== "object") return;
  const fresh = !dev.doc || !dev.cells || Object.keys(doc).some((k) => !(k in dev.doc));
  dev.doc = doc;
  if (fresh) {
    dev.cells = new Map();
    dev.alarmText = null;
    dev.section.querySelector(".groups").replaceWith(buildGroups(dev, doc));
    trend.markPlotted();
  } else {
    applyChanges(dev, doc, mark);
  }
  renderAlarms(dev, doc, mark && !fresh);
  if (fresh) markValues(dev);
  showRoundTime(dev);
}

function applyChanges(dev, changes, mark) {
  for (const [key, value] of Object.entries(changes)) {
    if (key === "AlertArray" && value && typeof value === "object") {
      for (const [k, v] of Object.entries(value)) {
        const td = dev.cells.get("AlertArray/" + k);
        if (td) setCell(dev, td, v, mark);
      }
      continue;
    }
    const td = dev.cells.get(key);
    if (td) setCell(dev, td, value, mark);
  }
}

async function getJSON(url, options) {
  const r = await fetch(url, options);
  let body = null;
  try { body = await r.json(); } catch (e) { body = null; }
  if (!r.ok) throw new Error((body && body.error) || `${r.status} ${r.statusText}`);
  return body;
}

async function loadDocument(dev) {
  const r = await fetch(`/api/devices/${dev.id}/document`);
  if (!r.ok) return;
  const version = Number(r.headers.get("X-Document-Version") || 0);
  const doc = await r.json();
  if (!dev.signals || Object.keys(doc).some((k) => k !== "AlertArray" && !(k in dev.signals)))
    dev.signals = await getJSON(`/api/devices/${dev.id}/signals`);
  dev.version = version;
  showDocument(dev, doc, false);
}

// --- writes

function parseWord(text) {
  const t = text.trim();
  if (!/^(0x[0-9a-f]+|\d+)$/i.test(t)) return NaN;
  const v = Number(t);
  return v <= 65535 ? v : NaN;
}

function writeForm(id) {
  const address = el("input", { name: "address", placeholder: "0x01A8", "aria-label": "register address" });
  const values = el("input", { name: "values", class: "values", placeholder: "31 or 0x4370, 0x8000", "aria-label": "values" });
  const button = el("button", { type: "submit", text: "write" });
  const result = el("span", { class: "write-result" });
  const form = el("form", { class: "write", "data-id": String(id) },
    el("strong", { text: "Write registers" }), el("label", {}, "address ", address),
    el("label", {}, "values ", values), button, result);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const a = parseWord(address.value);
    const vs = values.value.split(/[\s,]+/).filter((s) => s).map(parseWord);
    if (Number.isNaN(a) || !vs.length || vs.some(Number.isNaN)) {
      result.className = "write-result failed";
      result.textContent = "address and values are 0 to 65535, decimal or 0x-hexadecimal";
      return;
    }
    button.disabled = true;
    result.className = "write-result";
    result.textContent = "writing…";
    try {
      const r = await getJSON(`/api/devices/${id}/write`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Tarvex-Token": view.token },
        body: JSON.stringify({ address: a, values: vs }),
      });
      result.className = "write-result " + r.result.replace(" ", "-");
      result.textContent = `${r.result} (code ${r.code}, outcome ${r.outcome})`;
    } catch (e) {
      result.className = "write-result failed";
      result.textContent = "refused: " + e.message;
    } finally {
      button.disabled = false;
    }
  });
  return form;
}

function enableWrites() {
  document.getElementById("ack-who").hidden = !view.writes;
  for (const form of document.querySelectorAll("form.write")) {
    form.querySelectorAll("input, button").forEach((x) => { x.disabled = !view.writes; });
    if (!view.writes) form.querySelector(".write-result").textContent =
      "writes are off: tarvex-host poll runs without --allow-writes";
  }
}

// --- trends: one chart per unit, each with its own axis

// A time axis label short enough for its place: times of day over a day or less, the
// day with the time over two, the day alone over a week, the month over a year.
function axisTime(d, granularity, span) {
  const t = isoTime(d);
  if (granularity >= Dygraph.Granularity.DAILY)
    return span > 180 * 86400 ? t.slice(0, 7) : span > 2 * 86400 ? t.slice(5, 10) : t.slice(5, 16);
  if (span > 86400) return t.slice(5, 16);
  return span > 3600 ? t.slice(11, 16) : t.slice(11, 19);
}

const trend = {
  series: [],       // {id, key, unit, decimals, points: [[t, v] | [t, lo, mean, hi] | [t, null]]}
  span: 3600,       // seconds back from now, or 0 for the fixed range below
  since: 0,
  until: 0,
  graphs: new Map(),  // unit -> Dygraph
  loading: 0,
  asked: 0,         // points asked for: about one per pixel of the plot

  label(s) { return `${s.id} ${s.key}`; },
  get graph() { return this.graphs.values().next().value || null; },

  window() {
    if (this.span) {
      const now = Math.floor(serverNow());
      return [now - this.span, now];
    }
    return [this.since, this.until];
  },

  async toggle(id, key) {
    const at = this.series.findIndex((s) => s.id === id && s.key === key);
    if (at >= 0) this.series.splice(at, 1);
    else {
      const dev = view.devices.get(id);
      const u = dev ? unitOf(dev, key) : { unit: "", decimals: 2 };
      const s = { id, key, unit: u.unit, decimals: u.decimals, points: [], pending: [] };
      this.series.push(s);
      await this.load(s);
    }
    this.markPlotted();
    this.draw();
  },

  async load(s) {
    const [since, until] = this.window();
    s.loading = true;
    s.pending = [];
    this.loading++;
    const plot = document.getElementById("trend-plots");
    this.asked = Math.max(100, Math.min(4000, Math.round((plot.clientWidth || 1000) * (window.devicePixelRatio || 1))));
    try {
      const r = await getJSON(`/api/devices/${s.id}/history?key=${encodeURIComponent(s.key)}&since=${since}&until=${until}&points=${this.asked}`);
      s.points = r.points;
      s.step = r.step;
      s.complete = r.complete;
      const last = s.points.length ? s.points[s.points.length - 1][0] : -Infinity;
      // Rounds that ended while the history was on its way.
      for (const p of s.pending) if (p[0] > last) s.points.push(p);
      s.appended = 0;
      s.error = "";
    } catch (e) {
      s.points = [];
      s.error = e.message;
    } finally {
      s.loading = false;
      s.pending = [];
      this.loading--;
    }
  },

  async reload() {
    await Promise.all(this.series.map((s) => this.load(s)));
    this.draw();
  },

  // A completed round of a device: its plotted signals gain the round's point, without
  // asking for the history again until the appended points outnumber the pixels.
  follow(id, t, doc) {
    if (!t) return;
    let added = false;
    for (const s of this.series) {
      if (s.id !== id || typeof doc[s.key] !== "number") continue;
      const p = [t, doc[s.key]];
      if (s.loading) { s.pending.push(p); continue; }
      const last = s.points.length ? s.points[s.points.length - 1][0] : -Infinity;
      if (t > last && (this.span || t <= this.until)) { s.points.push(p); s.appended = (s.appended || 0) + 1; added = true; }
    }
    if (!added) return;
    if (this.span) {
      const [since] = this.window();
      for (const s of this.series) {
        let drop = 0;
        while (drop < s.points.length && s.points[drop][0] < since) drop++;
        if (drop) s.points.splice(0, drop);
      }
      if (this.series.some((s) => s.appended > this.asked / 4 && s.step > 1)) { this.reload(); return; }
    }
    this.draw();
  },

  markPlotted() {
    for (const dev of view.devices.values()) {
      if (!dev.cells) continue;
      for (const [k, td] of dev.cells) td.classList.toggle("plotted", this.series.some((s) => s.id === dev.id && s.key === k));
    }
  },

  // The latest value of each series, as the page shows values.
  legend(unit, box) {
    const list = this.series.filter((s) => s.unit === unit);
    box.replaceChildren(...list.map((s, i) => {
      const last = [...s.points].reverse().find((p) => p[1] !== null);
      const dev = view.devices.get(s.id);
      const now = dev && dev.doc && typeof dev.doc[s.key] === "number" ? dev.doc[s.key] : last ? (last.length > 2 ? last[2] : last[1]) : null;
      const value = now === null ? "–" : shown(dev || { signals: null }, s.key, now);
      const color = this.colors[this.series.indexOf(s) % this.colors.length];
      return el("span", { class: "legend-item", "data-series": String(i) },
        el("span", { class: "swatch", style: `background:${color}` }),
        `${this.label(s)}: `, el("strong", { text: value }),
        s.error ? el("em", { text: ` (${s.error})` }) : null);
    }));
  },

  colors: ["#1565c0", "#c62828", "#2e7d32", "#6a1b9a", "#ef6c00", "#00838f", "#4e342e", "#ad1457"],

  draw() {
    const box = document.getElementById("trend");
    box.hidden = this.series.length === 0;
    const names = document.getElementById("trend-series");
    names.replaceChildren(...this.series.map((s) => el("span", { text: this.label(s) + (s.error ? ` (${s.error})` : "") })));
    const [since, until] = this.window();
    const plots = document.getElementById("trend-plots");
    plots.dataset.since = String(since);
    plots.dataset.until = String(until);
    plots.dataset.points = JSON.stringify(this.series.map((s) => s.points.length));
    plots.dataset.last = JSON.stringify(this.series.map((s) => (s.points.length ? s.points[s.points.length - 1][0] : 0)));
    const units = [...new Set(this.series.map((s) => s.unit))];
    for (const [unit, g] of this.graphs) {
      if (!units.includes(unit)) {
        g.destroy();
        this.graphs.delete(unit);
        const old = plots.querySelector(`[data-unit="${CSS.escape(unit)}"]`);
        if (old) old.remove();
      }
    }
    const note = document.getElementById("trend-note");
    const counts = this.series.map((s) => `${s.points.length} points`).join(", ");
    note.textContent = this.series.length ? `${counts} from ${isoSeconds(since)} to ${isoSeconds(until)}` +
      (this.series.some((s) => s.complete === false) ? " (older history still being read)" : "") : "";
    for (const unit of units) this.drawUnit(unit, since, until, plots);
  },

  drawUnit(unit, since, until, plots) {
    const list = this.series.filter((s) => s.unit === unit);
    let holder = plots.querySelector(`[data-unit="${CSS.escape(unit)}"]`);
    if (!holder) {
      holder = el("div", { class: "unit-plot", "data-unit": unit },
        el("div", { class: "plot" }), el("div", { class: "legend" }));
      plots.append(holder);
    }
    // One row per time; a series without a point at that time is skipped over, and a
    // gap in the rows (NaN) breaks its line.
    const times = new Map();
    list.forEach((s, i) => {
      for (const p of s.points) {
        const t = p[0];
        if (!times.has(t)) times.set(t, new Array(list.length).fill(null));
        const v = p.length === 2 ? (p[1] === null ? [NaN, NaN, NaN] : [p[1], p[1], p[1]]) : [p[1], p[2], p[3]];
        times.get(t)[i] = v;
      }
    });
    const rows = [...times.keys()].sort((a, b) => a - b).map((t) => [new Date(t * 1000), ...times.get(t)]);
    const labels = ["time", ...list.map((s) => this.label(s))];
    const data = rows.length ? rows : [[new Date(since * 1000), ...list.map(() => null)]];
    const decimals = Math.max(0, ...list.map((s) => s.decimals || 0));
    const narrow = (plots.clientWidth || 1000) < 600;
    this.shownSpan = until - since;
    const options = {
      file: data, labels, customBars: true, connectSeparatedPoints: true, drawPoints: rows.length < 300, pointSize: 1.5,
      colors: list.map((s) => this.colors[this.series.indexOf(s) % this.colors.length]),
      legend: "never", ylabel: unit || "value", dateWindow: [since * 1000, until * 1000],
      axes: {
        // On a phone the labels are closer, or a day would get one label and no time.
        x: { pixelsPerLabel: narrow ? 55 : 90, axisLabelWidth: narrow ? 50 : 80,
          // The span shown now: a chart kept across a change of range keeps this function.
          axisLabelFormatter: (d, granularity) => axisTime(d, granularity, this.shownSpan),
          valueFormatter: (ms) => isoTime(new Date(ms)) },
        y: { axisLabelWidth: 60, valueFormatter: (v) => Number(v).toFixed(decimals) },
      },
    };
    let g = this.graphs.get(unit);
    if (g && g.getLabels().join("\n") === labels.join("\n")) g.updateOptions({ file: data, dateWindow: options.dateWindow, axes: options.axes });
    else {
      if (g) g.destroy();
      g = new Dygraph(holder.querySelector(".plot"), data, options);
      this.graphs.set(unit, g);
    }
    this.legend(unit, holder.querySelector(".legend"));
  },

  // For tests and the curious: the points plotted of series i within [since, until].
  pointsIn(i, since, until) {
    const s = this.series[i];
    return s ? s.points.filter((p) => p[0] >= since && p[0] <= until && p[1] !== null).length : 0;
  },
};

function setUpTrendControls() {
  const range = document.getElementById("trend-range");
  const custom = document.getElementById("trend-custom");
  range.addEventListener("change", () => {
    custom.hidden = range.value !== "custom";
    if (range.value === "custom") return;
    trend.span = Number(range.value);
    trend.reload();
  });
  const local = (d) => new Date(d.getTime() - d.getTimezoneOffset() * 60000).toISOString().slice(0, 19);
  document.getElementById("trend-from").value = local(new Date(Date.now() - 3600000));
  document.getElementById("trend-to").value = local(new Date());
  document.getElementById("trend-apply").addEventListener("click", () => {
    const from = Date.parse(document.getElementById("trend-from").value);
    const to = Date.parse(document.getElementById("trend-to").value);
    if (Number.isNaN(from) || Number.isNaN(to) || from > to) {
      document.getElementById("trend-note").textContent = "choose a start before the end";
      return;
    }
    trend.span = 0;
    trend.since = Math.floor(from / 1000);
    trend.until = Math.floor(to / 1000);
    trend.reload();
  });
  document.getElementById("trend-clear").addEventListener("click", () => {
    trend.series = [];
    trend.markPlotted();
    trend.draw();
  });
}

// --- start, events and freshness

function onRound(data) {
  const dev = view.devices.get(data.device.id);
  if (!dev) return;
  dev.info = data.device;
  if (data.document) {
    dev.version = data.device.version;
    if (!dev.signals || Object.keys(data.document).some((k) => k !== "AlertArray" && !(k in dev.signals))) {
      loadDocument(dev).catch(() => {});
    } else {
      showDocument(dev, data.document, true);
    }
  } else if (data.changes) {
    if (dev.doc && dev.cells && dev.version === data.device.version - 1) {
      Object.assign(dev.doc, data.changes);
      dev.version = data.device.version;
      applyChanges(dev, data.changes, true);
      renderAlarms(dev, dev.doc, true);
      showRoundTime(dev);
    } else {
      loadDocument(dev).catch(() => {});  // a round was missed: the whole document again
    }
  }
  showState(dev);
  // A round that failed leaves the alarms unknown; the next completed one knows them again.
  if (dev.journal && dev.journal.known !== (data.device.state === "completed")) onAlarm({ device: dev.id });
  if (data.document || data.changes) trend.follow(dev.id, data.device.t, dev.doc || data.document);
}

async function loadAll() {
  const api = await getJSON("/api/devices");
  view.token = api.token || "";
  view.writes = api.writes;
  view.history = api.history;
  view.tick = api.tick || 2;
  view.streams = api.streams || 0;
  heard(api.now);
  const main = document.getElementById("devices");
  const nav = document.getElementById("device-nav");
  for (const info of api.devices) {
    let dev = view.devices.get(info.id);
    if (!dev) {
      dev = { id: info.id, info, section: deviceSection(info), cells: null, doc: null, signals: null, version: 0,
        journal: null, alarmsAsked: 0 };
      view.devices.set(info.id, dev);
      main.append(dev.section);
      nav.append(el("a", { href: `#device-${info.id}`, "data-id": String(info.id), text: String(info.id) }));
    }
    dev.info = info;
    showState(dev);
    if (info.rounds > 0 || info.state === "cached") {
      try { await loadDocument(dev); } catch (e) { /* the next round brings it */ }
    }
    loadAlarms(dev);
  }
  enableWrites();
}

function heard(now) {
  view.heard = Date.now();
  if (typeof now === "number") { view.serverNow = now; view.heardNow = Date.now(); }
}

function showConnection(state, text) {
  view.connection = state;
  const status = document.getElementById("connection");
  status.textContent = text;
  status.className = "connection " + state;
  document.body.classList.toggle("offline", state !== "live");
  document.body.dataset.connection = state;
  if (view.devices) for (const dev of view.devices.values()) if (dev.section) showState(dev);
}

function lost(why) {
  if (view.connection === "lost") return;
  const since = view.heard ? isoTime(new Date(view.heard)) : isoTime(new Date());
  showConnection("lost", `no connection to tarvex-host since ${since} (${why}): values are not current`);
}

function onEvent(type, data) {
  if (type === "lost") { lost("the event stream broke"); return; }
  let body = {};
  try { body = data ? JSON.parse(data) : {}; } catch (e) { body = {}; }
  heard(body.now);
  if (type === "hello") {
    const wasLost = view.connection === "lost";
    showConnection("live", "live");
    if (body.tick) view.tick = body.tick;
    // Back after a break: rounds were missed, and a restarted host has a new token.
    if (wasLost) { loadAll(); trend.reload(); }
    return;
  }
  if (view.connection !== "live") {
    showConnection("live", "live");
    loadAll();
    trend.reload();
  }
  if (type === "round") onRound(body);
  else if (type === "alarm") onAlarm(body);
  else if (type === "resync") { loadAll(); trend.reload(); }
}

// Every second: no event and no keep-alive for a few ticks means the host, or the way
// to it, is gone, even when the connection itself looks open (a frozen host keeps its
// sockets); and a device whose last round is too old is stale.
function watch() {
  setInterval(() => {
    if (view.heard && Date.now() - view.heard > view.tick * 2500) lost(`nothing heard for ${Math.round((Date.now() - view.heard) / 1000)} s`);
    for (const dev of view.devices.values()) showState(dev);
    for (const span of document.querySelectorAll(".alarm-list .since")) updateSince(span);
    if (view.connection === "lost") for (const s of document.querySelectorAll("section.device")) s.classList.add("unreachable");
    else for (const s of document.querySelectorAll("section.device")) s.classList.remove("unreachable");
  }, 1000);
}

function connect() {
  view.heard = Date.now();
  if (typeof SharedWorker === "function") {
    try {
      const worker = new SharedWorker("/events-worker.js", { name: "tarvex-events" });
      worker.port.onmessage = (m) => onEvent(m.data.type, m.data.data);
      worker.port.start();
      window.addEventListener("pagehide", () => worker.port.postMessage("bye"));
      view.shared = "worker";
      return;
    } catch (e) { /* a browser without shared workers here: a stream of its own */ }
  }
  if (typeof BroadcastChannel === "function" && navigator.locks) {
    // No shared workers (Chrome on Android): the tabs elect a leader by a lock that it
    // holds while it lives; the leader keeps the stream and hands every event on.
    view.shared = "follower";
    const channel = new BroadcastChannel("tarvex-events");
    channel.onmessage = (m) => { if (view.shared === "follower") onEvent(m.data.type, m.data.data); };
    navigator.locks.request("tarvex-events-leader", () => new Promise(() => {
      view.shared = "leader";
      openStream((type, data) => channel.postMessage({ type, data }));
    }));
    return;
  }
  view.shared = false;
  openStream(() => {});
}

function openStream(pass) {
  const source = new EventSource("/events");
  for (const type of ["hello", "round", "tick", "resync", "alarm"]) {
    source.addEventListener(type, (ev) => { onEvent(type, ev.data); pass(type, ev.data); });
  }
  source.onerror = () => { onEvent("lost"); pass("lost"); };
}

window.tarvexView = { view, trend, staleness, loadAlarms, changedMs };

document.addEventListener("DOMContentLoaded", async () => {
  setUpTrendControls();
  const who = document.getElementById("ack-who");
  who.value = localStorage.getItem("tarvex-ack-who") || "";
  who.addEventListener("change", () => { who.classList.remove("wanted"); localStorage.setItem("tarvex-ack-who", who.value.trim()); });
  connect();
  watch();
  try {
    await loadAll();
    document.body.dataset.ready = "1";
  } catch (e) {
    document.getElementById("connection").textContent = "cannot reach tarvex-host: " + e.message;
  }
});
