// The live view: one section per device, filled from its signal document and kept
// current by the server's round events; trends come from the history endpoint.
"use strict";

const ALARM = "告警";
// The per-circuit lists, after the circuit records' own measurements. The lists of
// currents and energies are named apart from the records' measurements of those names.
const CIRCUIT_LISTS = [
  "报警及开关状态", "出线电流", "出线有功电能", "温度", "开关量电压", "开关量状态", "OF开关状态", "SD开关状态",
];

const view = {
  token: "",
  writes: false,
  history: false,
  devices: new Map(),   // data id -> device state and its cells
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

// A value as the document has it: numbers unrounded, words as they are.
function shown(value) {
  if (typeof value === "string") return value;
  if (value === null || value === undefined) return "";
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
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

function valueCell(dev, key, value, path) {
  const td = el("td", { class: "v", "data-key": path || key });
  dev.cells.set(path || key, td);
  setCell(td, value, false);
  if (!path) {
    td.addEventListener("click", () => {
      const v = dev.doc ? dev.doc[key] : undefined;
      if (typeof v === "number") trend.toggle(dev.id, key);
    });
  }
  return td;
}

function setCell(td, value, mark) {
  const text = shown(value);
  if (td.textContent === text) return;
  td.textContent = text;
  td.classList.toggle("num", typeof value === "number" && !td.dataset.key.startsWith("AlertArray/"));
  td.classList.toggle("alarm", value === ALARM || value === true);
  if (mark) {
    td.classList.remove("changed");
    void td.offsetWidth;  // restarts the fade when a value changes twice in a row
    td.classList.add("changed");
    clearTimeout(td._fade);
    td._fade = setTimeout(() => td.classList.remove("changed"), 1200);
  }
}

function buildGroups(dev, doc) {
  const byGroup = new Map(GROUPS.map(([g]) => [g, []]));
  for (const key of Object.keys(doc)) {
    if (key === "AlertArray" || key === "更新时间") continue;
    byGroup.get(placeOf(key).group).push(key);
  }
  const box = el("div", { class: "groups" });
  for (const [g, title] of GROUPS) {
    if (g === "alert") {
      const alert = doc.AlertArray;
      if (!alert || typeof alert !== "object") continue;
      const t = el("table", { class: "kv" });
      for (const k of Object.keys(alert)) t.append(el("tr", {}, el("th", { text: k }), valueCell(dev, k, alert[k], "AlertArray/" + k)));
      box.append(el("details", { class: "group", "data-group": g }, el("summary", { text: `${title} (${Object.keys(alert).length})` }), t));
      continue;
    }
    const keys = byGroup.get(g);
    if (!keys.length) continue;
    let body;
    if (g.startsWith("out-")) {
      body = circuitTable(dev, doc, keys);
    } else {
      body = el("table", { class: "kv" });
      for (const k of keys) body.append(el("tr", {}, el("th", { text: placeOf(k).label, title: k }), valueCell(dev, k, doc[k])));
    }
    const wide = g.startsWith("out-");
    box.append(el("details", { class: "group" + (wide ? " wide" : ""), "data-group": g, open: "" },
      el("summary", { text: title }), body));
  }
  return box;
}

// One row a circuit, one column a measurement, in the order the document names them.
function circuitTable(dev, doc, keys) {
  const columns = [];
  const rows = new Map();
  const extra = [];  // a key whose cell another key has taken still shows, below
  for (const k of keys) {
    const p = placeOf(k);
    if (!rows.has(p.row)) rows.set(p.row, new Map());
    if (rows.get(p.row).has(p.column)) { extra.push(k); continue; }
    if (!columns.includes(p.column)) columns.push(p.column);
    rows.get(p.row).set(p.column, k);
  }
  columns.sort((a, b) => CIRCUIT_LISTS.indexOf(a) - CIRCUIT_LISTS.indexOf(b));
  const head = el("tr", {}, el("th", { text: "路" }), ...columns.map((c) => el("th", { text: c })));
  const table = el("table", { class: "circuits" }, el("thead", {}, head));
  const body = el("tbody");
  for (const n of [...rows.keys()].sort((a, b) => a - b)) {
    const tr = el("tr", {}, el("th", { text: String(n) }));
    for (const c of columns) {
      const k = rows.get(n).get(c);
      tr.append(k ? valueCell(dev, k, doc[k]) : el("td"));
    }
    body.append(tr);
  }
  table.append(body);
  if (!extra.length) return table;
  const more = el("table", { class: "kv" });
  for (const k of extra) more.append(el("tr", {}, el("th", { text: k }), valueCell(dev, k, doc[k])));
  return el("div", {}, table, more);
}

function renderAlarms(dev, doc, mark) {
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
    el("div", { class: "alarms" }, el("h3", { text: "Active alarms" }), el("ul", { class: "alarm-list" })),
    el("div", { class: "groups" }, el("p", { class: "note", text: "no round completed yet" })));
  section.append(writeForm(id));
  return section;
}

// The time of the values shown: the document's own, which can be a round newer than the
// device list read just before it.
function showRoundTime(dev) {
  const time = dev.doc && typeof dev.doc["更新时间"] === "string" ? dev.doc["更新时间"] : dev.info.time;
  dev.section.querySelector(".round-time").textContent = time ? `更新时间 ${time} · round ${dev.info.rounds}` : "";
}

function showState(dev) {
  const info = dev.info;
  const s = dev.section;
  const state = s.querySelector(".state");
  const stale = info.state === "failed";
  state.className = "state " + info.state;
  state.textContent = stale ? "stale: last round failed" : info.state === "completed" ? "round completed" : "waiting for a round";
  showRoundTime(dev);
  s.classList.toggle("stale", stale);
  const banner = s.querySelector(".stale-banner");
  banner.hidden = !stale;
  if (stale) {
    const at = new Date(info.failed_at * 1000).toLocaleTimeString();
    banner.textContent = `Stale: the round at ${at} failed (${info.reason}). ` +
      (dev.doc ? `The values below are from the round of ${dev.doc["更新时间"]}, not current.` : "No round has completed.");
  }
  const link = document.querySelector(`#device-nav a[data-id="${info.id}"]`);
  if (link) link.classList.toggle("stale", stale);
}

function showDocument(dev, doc, mark) {
  if (!doc || typeof doc !== "object") return;
  const fresh = !dev.doc || Object.keys(doc).some((k) => !(k in dev.doc));
  dev.doc = doc;
  if (fresh) {
    dev.cells = new Map();
    dev.alarmText = null;
    dev.section.querySelector(".groups").replaceWith(buildGroups(dev, doc));
    trend.markPlotted();
  } else {
    for (const [key, value] of Object.entries(doc)) {
      if (key === "AlertArray" && value && typeof value === "object") {
        for (const [k, v] of Object.entries(value)) {
          const td = dev.cells.get("AlertArray/" + k);
          if (td) setCell(td, v, mark);
        }
        continue;
      }
      const td = dev.cells.get(key);
      if (td) setCell(td, value, mark);
    }
  }
  renderAlarms(dev, doc, mark && !fresh);
  showRoundTime(dev);
}

async function getJSON(url, options) {
  const r = await fetch(url, options);
  let body = null;
  try { body = await r.json(); } catch (e) { body = null; }
  if (!r.ok) throw new Error((body && body.error) || `${r.status} ${r.statusText}`);
  return body;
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
  for (const form of document.querySelectorAll("form.write")) {
    form.querySelectorAll("input, button").forEach((x) => { x.disabled = !view.writes; });
    if (!view.writes) form.querySelector(".write-result").textContent =
      "writes are off: tarvex-host poll runs without --allow-writes";
  }
}

// --- trends

const trend = {
  series: [],       // {id, key, points: [[t, v]...]}
  span: 3600,       // seconds back from now, or 0 for the fixed range below
  since: 0,
  until: 0,
  graph: null,
  loading: 0,

  label(s) { return `${s.id} ${s.key}`; },

  window() {
    if (this.span) {
      const now = Math.floor(Date.now() / 1000);
      return [now - this.span, now];
    }
    return [this.since, this.until];
  },

  async toggle(id, key) {
    const at = this.series.findIndex((s) => s.id === id && s.key === key);
    if (at >= 0) this.series.splice(at, 1);
    else {
      const s = { id, key, points: [], pending: [] };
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
    try {
      const r = await getJSON(`/api/devices/${s.id}/history?key=${encodeURIComponent(s.key)}&since=${since}&until=${until}`);
      s.points = r.points;
      s.complete = r.complete;
      const last = s.points.length ? s.points[s.points.length - 1][0] : -Infinity;
      // Rounds that ended while the history was on its way.
      for (const p of s.pending) if (p[0] > last) s.points.push(p);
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

  // A completed round of a device: its plotted signals gain the round's point.
  follow(id, t, doc) {
    if (!t) return;
    let added = false;
    for (const s of this.series) {
      if (s.id !== id || typeof doc[s.key] !== "number") continue;
      const p = [t, doc[s.key]];
      if (s.loading) { s.pending.push(p); continue; }
      const last = s.points.length ? s.points[s.points.length - 1][0] : -Infinity;
      if (t > last && (this.span || t <= this.until)) { s.points.push(p); added = true; }
    }
    if (added) {
      if (this.span) {
        const [since] = this.window();
        for (const s of this.series) while (s.points.length && s.points[0][0] < since) s.points.shift();
      }
      this.draw();
    }
  },

  markPlotted() {
    for (const dev of view.devices.values()) {
      if (!dev.cells) continue;
      for (const [k, td] of dev.cells) td.classList.toggle("plotted", this.series.some((s) => s.id === dev.id && s.key === k));
    }
  },

  draw() {
    const box = document.getElementById("trend");
    box.hidden = this.series.length === 0;
    const names = document.getElementById("trend-series");
    names.replaceChildren(...this.series.map((s) => el("span", { text: this.label(s) + (s.error ? ` (${s.error})` : "") })));
    const plot = document.getElementById("trend-plot");
    const [since, until] = this.window();
    plot.dataset.since = String(since);
    plot.dataset.until = String(until);
    plot.dataset.points = JSON.stringify(this.series.map((s) => s.points.length));
    plot.dataset.last = JSON.stringify(this.series.map((s) => (s.points.length ? s.points[s.points.length - 1][0] : 0)));
    if (!this.series.length) {
      if (this.graph) { this.graph.destroy(); this.graph = null; }
      return;
    }
    // One row per time; a series without a point at that time leaves a gap.
    const times = new Map();
    this.series.forEach((s, i) => {
      for (const [t, v] of s.points) {
        if (!times.has(t)) times.set(t, new Array(this.series.length).fill(null));
        times.get(t)[i] = v;
      }
    });
    const rows = [...times.keys()].sort((a, b) => a - b).map((t) => [new Date(t * 1000), ...times.get(t)]);
    const note = document.getElementById("trend-note");
    const counts = this.series.map((s) => `${s.points.length} points`).join(", ");
    note.textContent = rows.length ? `${counts} from ${new Date(since * 1000).toLocaleString([], { hour12: false })} to ${new Date(until * 1000).toLocaleString([], { hour12: false })}` +
      (this.series.some((s) => s.complete === false) ? " (older history still being read)" : "")
      : "no history rows in this range";
    const labels = ["time", ...this.series.map((s) => this.label(s))];
    const data = rows.length ? rows : [[new Date(since * 1000), ...this.series.map(() => null)]];
    const time = (d) => d.toLocaleTimeString([], { hour12: false });
    const options = { file: data, labels, connectSeparatedPoints: true, drawPoints: true, pointSize: 1.5,
      legend: "always", labelsDiv: document.getElementById("trend-legend"), labelsSeparateLines: false,
      showRangeSelector: rows.length > 1,
      axes: { x: { pixelsPerLabel: 90, axisLabelWidth: 70, axisLabelFormatter: (d, granularity) =>
        granularity >= Dygraph.Granularity.DAILY ? d.toLocaleDateString() : time(d),
      valueFormatter: (ms) => new Date(ms).toLocaleString([], { hour12: false }) } } };
    if (this.graph && this.graph.getLabels().join("\n") === labels.join("\n")) this.graph.updateOptions({ file: data });
    else {
      if (this.graph) this.graph.destroy();
      this.graph = new Dygraph(plot, data, options);
    }
  },

  // For tests and the curious: the points plotted of series i within [since, until].
  pointsIn(i, since, until) {
    const s = this.series[i];
    return s ? s.points.filter(([t]) => t >= since && t <= until).length : 0;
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

// --- start and events

function onRound(data) {
  const dev = view.devices.get(data.device.id);
  if (!dev) return;
  dev.info = data.device;
  showState(dev);
  if (data.document) {
    showDocument(dev, data.document, true);
    trend.follow(dev.id, data.device.t, data.document);
  }
}

async function loadAll() {
  const api = await getJSON("/api/devices");
  view.token = api.token || "";
  view.writes = api.writes;
  view.history = api.history;
  const main = document.getElementById("devices");
  const nav = document.getElementById("device-nav");
  for (const info of api.devices) {
    let dev = view.devices.get(info.id);
    if (!dev) {
      dev = { id: info.id, info, section: deviceSection(info), cells: null, doc: null };
      view.devices.set(info.id, dev);
      main.append(dev.section);
      nav.append(el("a", { href: `#device-${info.id}`, "data-id": String(info.id), text: String(info.id) }));
    }
    dev.info = info;
    showState(dev);
    if (info.rounds > 0) {
      try {
        showDocument(dev, await getJSON(`/api/devices/${info.id}/document`), false);
      } catch (e) { /* the next round brings it */ }
    }
  }
  enableWrites();
}

function connect() {
  const status = document.getElementById("connection");
  const source = new EventSource("/events");
  let lost = false;
  source.addEventListener("hello", () => {
    status.textContent = "live";
    status.className = "connection live";
    document.body.classList.remove("offline");
    // Back after a break: rounds were missed, and a restarted host has a new token.
    if (lost) { lost = false; loadAll(); trend.reload(); }
  });
  source.addEventListener("round", (ev) => onRound(JSON.parse(ev.data)));
  source.addEventListener("resync", () => { loadAll(); trend.reload(); });
  source.onerror = () => {
    lost = true;
    status.textContent = `no connection to tarvex-host since ${new Date().toLocaleTimeString([], { hour12: false })}: values are not current`;
    status.className = "connection lost";
    document.body.classList.add("offline");
  };
}

window.tarvexView = { view, trend };

document.addEventListener("DOMContentLoaded", async () => {
  setUpTrendControls();
  connect();
  try {
    await loadAll();
    document.body.dataset.ready = "1";
  } catch (e) {
    document.getElementById("connection").textContent = "cannot reach tarvex-host: " + e.message;
  }
});
