#!/usr/bin/env python3
"""The live view in a real browser: Debian's headless Chromium, driven over WebDriver
(chromedriver on loopback), against tarvex-host polling tarvex-sim on a pseudo-terminal.

Usage: browser_test.py HOST_PROGRAM SIM_PROGRAM SOURCE_DIR [unittest arguments]
With --screenshots DIR instead of test names it saves the README's pictures there
(--screenshots DIR alarms: those of docs/alarms.md).
"""

import base64
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HOST = SIM = SOURCE = None
CHROMIUM = os.environ.get("TARVEX_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("TARVEX_CHROMEDRIVER", "/usr/bin/chromedriver")

# Loopback only, including for the browser: no proxy may take the requests elsewhere.
NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, timeout=8.0, step=0.05):
    """Polls check() until it returns something true, else fails with `what`."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def http(method, url, body=None, headers=None, timeout=10):
    """(status, parsed JSON body or text) of one request."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with NO_PROXY.open(req, timeout=timeout) as r:
            status, text = r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        status, text = e.code, e.read().decode()
    try:
        return status, json.loads(text)
    except ValueError:
        return status, text


class WebDriver:
    """The few WebDriver commands the tests need, over chromedriver's loopback port."""

    def __init__(self, scratch):
        self.port = free_port()
        self.proc = subprocess.Popen([CHROMEDRIVER, f"--port={self.port}", "--allowed-ips=127.0.0.1"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_for("chromedriver", self._up, timeout=10)
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            # Navigation returns once the document is parsed; the tests wait for the
            # page's own readiness, which a machine busy with builds may delay.
            "pageLoadStrategy": "eager",
            "goog:chromeOptions": {
                "binary": CHROMIUM,
                "args": ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--no-proxy-server", "--window-size=1400,1000",
                         # Nothing but the page under test: no updates, sync or metrics.
                         "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--disable-default-apps", "--no-first-run",
                         "--metrics-recording-only",
                         f"--user-data-dir={os.path.join(scratch, 'chromium')}"],
            }}}}
        status, r = http("POST", self.base + "/session", caps)
        if status != 200:
            self.quit()
            raise RuntimeError(f"chromedriver gave no session: {r}")
        self.session = r["value"]["sessionId"]

    def _up(self):
        try:
            return http("GET", self.base + "/status")[0] == 200
        except OSError:
            return False

    def _cmd(self, method, path, body=None):
        status, r = http(method, f"{self.base}/session/{self.session}{path}", body, timeout=60)
        if status != 200:
            raise RuntimeError(f"WebDriver {path}: {r}")
        return r["value"]

    def open(self, url):
        self._cmd("POST", "/url", {"url": url})

    def js(self, script, *args):
        return self._cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def js_async(self, script, *args):
        """The script's last argument is the callback that ends it."""
        return self._cmd("POST", "/execute/async", {"script": script, "args": list(args)})

    def screenshot(self, path, width, height):
        self._cmd("POST", "/window/rect", {"width": width, "height": height})
        png = base64.b64decode(self._cmd("GET", "/screenshot"))
        with open(path, "wb") as f:
            f.write(png)

    def quit(self):
        try:
            if getattr(self, "session", None):
                http("DELETE", f"{self.base}/session/{self.session}")
        finally:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Bench:
    """tarvex-sim on a pseudo-terminal and tarvex-host polling it with --http."""

    def __init__(self, scratch, host_options, scenario=None):
        self.scratch = scratch
        path_file = os.path.join(scratch, "line")
        self.sim = subprocess.Popen([SIM, "--scenario", scenario or os.path.join(SOURCE, "tools/sim/scenarios/bench.yaml"),
                                     "--path-file", path_file],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.host = None
        port = wait_for("the simulator's line", lambda: os.path.exists(path_file) and read_text(path_file).strip())
        self.out = os.path.join(scratch, "out")
        self.host_log = open(os.path.join(scratch, "host.log"), "w+")
        self.host = subprocess.Popen(
            [HOST, "poll", "--port", port, "--settings", os.path.join(SOURCE, "examples/settings/bench.json"),
             "-C", os.path.join(SOURCE, "examples"), "--out", self.out, "--interval-ms", "1000",
             "--http", "127.0.0.1:0"] + host_options,
            stdout=self.host_log, stderr=subprocess.STDOUT)
        self.url = wait_for("the live view's address", self._address)

    def _address(self):
        if self.host.poll() is not None:
            raise AssertionError("tarvex-host ended: " + self.log())
        m = re.search(r"live view on (http://\S+)", self.log())
        return m and m.group(1)

    def log(self):
        self.host_log.seek(0)
        return self.host_log.read()

    def history_times(self, data_id):
        """The round times of the device's history rows, as seconds since the epoch."""
        db = sqlite3.connect(f"file:{os.path.join(self.out, 'history.db')}?mode=ro", uri=True)
        try:
            rows = db.execute("SELECT time FROM history WHERE data_id = ? ORDER BY id", (data_id,)).fetchall()
        finally:
            db.close()
        return [int(time.mktime(time.strptime(t, "%Y-%m-%d %H:%M:%S"))) for (t,) in rows]

    def stop(self):
        for p in (self.host, self.sim):
            if p is None:
                continue
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.host_log.close()


# Reads, in the page's own task, the document the server has and the cells that show
# it, once the page shows that same round.
READ_PAGE = """
const [id, done] = arguments;
const tryRead = async () => {
  const text = await (await fetch(`/api/devices/${id}/document`)).text();
  const doc = JSON.parse(text);
  const dev = window.tarvexView && window.tarvexView.view.devices.get(id);
  if (!dev || !dev.doc || dev.doc["更新时间"] !== doc["更新时间"]) { setTimeout(tryRead, 50); return; }
  const signals = await (await fetch(`/api/devices/${id}/signals`)).json();
  const cells = {}, shown = {}, titles = {};
  for (const td of document.querySelectorAll(`#device-${id} td.v`)) {
    cells[td.dataset.key] = td.dataset.value;
    shown[td.dataset.key] = td.textContent;
    titles[td.dataset.key] = td.title;
  }
  const alarms = [...document.querySelectorAll(`#device-${id} .alarm-list li[data-key]`)].map((li) => li.dataset.key);
  const shownTime = document.querySelector(`#device-${id} .round-time`).textContent;
  done({text, cells, shown, titles, signals, alarms, shownTime});
};
tryRead();
"""


def value_matches(cell, value):
    """The exact value a cell keeps (its tooltip and data-value) against the document's."""
    if isinstance(value, bool):
        return cell == ("true" if value else "false")
    if isinstance(value, (int, float)):
        try:
            return float(cell) == float(value)
        except ValueError:
            return False
    return cell == value


def as_page_time(doc_time):
    """The document's "2026-3-5 7:8:9" as the page writes times: 2026-03-05 07:08:09."""
    d, t = doc_time.split(" ")
    return "-".join(f"{int(x):02d}" for x in d.split("-")) + " " + ":".join(f"{int(x):02d}" for x in t.split(":"))


def is_visible(browser, selector):
    return browser.js("const e = document.querySelector(arguments[0]); return !!e && e.offsetParent !== null;", selector)


class BrowserCase(unittest.TestCase):
    host_options = []
    scenario = None  # the simulator's scenario as text; None: the bench scenario

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="tarvex-web-")
        scenario = None
        if cls.scenario:
            scenario = os.path.join(cls.scratch, "scenario.yaml")
            with open(scenario, "w", encoding="utf-8") as f:
                f.write(cls.scenario)
        cls.bench = Bench(cls.scratch, cls.host_options, scenario)
        try:
            cls.browser = WebDriver(cls.scratch)
        except Exception:
            cls.bench.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.bench.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def open_page(self):
        self.browser.open(self.bench.url)
        wait_for("the page to load its devices", lambda: self.browser.js("return document.body.dataset.ready === '1'"), timeout=20)

    def wait_round(self, data_id, after_rounds):
        return wait_for(f"a round of {data_id} after {after_rounds}", lambda: self.browser.js(
            "const d = window.tarvexView.view.devices.get(arguments[0]);"
            "return d && d.info.rounds > arguments[1] && d.doc ? d.info.rounds : 0;", data_id, after_rounds), timeout=6)


class LiveView(BrowserCase):
    # Device 1002 sits at a unit address nobody answers: its every round fails.
    host_options = ["--device", "1001:1", "--device", "1002:9", "--timeout-ms", "150", "--repeat-ms", "50"]

    def setUp(self):
        self.open_page()
        self.wait_round(1001, 0)

    def test_every_value_of_the_document_is_shown_as_the_document_has_it(self):
        page = self.browser.js_async(READ_PAGE, 1001)
        doc = json.loads(page["text"])
        cells = page["cells"]
        expected = {}
        for key, value in doc.items():
            if key == "AlertArray":
                expected.update({"AlertArray/" + k: v for k, v in value.items()})
            elif key != "更新时间":
                expected[key] = value
        self.assertEqual((len(doc), len(doc["AlertArray"])), (1019, 67))
        self.assertEqual(set(cells), set(expected), "the page shows exactly the document's keys")
        wrong = {k: (cells[k], v) for k, v in expected.items() if not value_matches(cells[k], v)}
        self.assertEqual(wrong, {})
        self.assertIn(as_page_time(doc["更新时间"]), page["shownTime"])

        # Shown at the unit's resolution with its unit; the exact value in the tooltip.
        shown, signals = page["shown"], page["signals"]
        checked = 0
        for key, value in doc.items():
            if key in ("AlertArray", "更新时间") or not isinstance(value, (int, float)):
                continue
            kind, unit, decimals = signals[key]
            self.assertEqual(float(page["titles"][key].rsplit(" = ", 1)[1]), float(value), key)
            if kind == "switch" and value in (0, 1):
                self.assertEqual(shown[key], "合" if value == 1 else "分", key)
                continue
            number = shown[key][:-len(unit) - 1] if unit else shown[key]
            if unit:
                self.assertTrue(shown[key].endswith(" " + unit), (key, shown[key]))
            if kind != "counter":
                self.assertEqual(len(number.split(".")[1]) if "." in number else 0, decimals, (key, shown[key]))
            self.assertLessEqual(abs(float(number) - value), 0.5 * 10 ** -decimals + 1e-9, (key, shown[key]))
            checked += 1
        self.assertGreater(checked, 800)
        units = {signals[k][1] for k in ("A面进线A相电压", "A面进线A相电流", "柜内温度", "柜内湿度", "A面进线A相有功功率")}
        self.assertEqual(units, {"V", "A", "°C", "%RH", "kW"})
        self.assertEqual(shown["A面进线A相电压"].count("."), 1)

        active = sorted(k for k, v in doc.items() if v == "告警")
        self.assertTrue(active, "the bench scenario has standing alarms")
        self.assertEqual(sorted(page["alarms"]), active)

    def test_a_drifting_value_changes_without_a_reload(self):
        drifting = ["A面进线A相电压", "A面进线B相电压", "A面进线C相电压", "B面进线A相电压"]
        read = ("const d = window.tarvexView.view.devices.get(1001);"
                "return {rounds: d.info.rounds, marker: window.testMarker || 0, changed: [...document.querySelectorAll("
                "'#device-1001 td.v.changed')].map((td) => td.dataset.key), values: arguments[0].map((k) =>"
                " document.querySelector(`#device-1001 td.v[data-key=\"${k}\"]`).dataset.value)};")
        self.browser.js("window.testMarker = 42;")
        before = self.browser.js(read, drifting)
        after = wait_for("the next round on the page", lambda: (
            lambda r: r if r["rounds"] > before["rounds"] and r["changed"] else None)(self.browser.js(read, drifting)),
            timeout=5, step=0.02)
        self.assertEqual(after["marker"], 42, "the page was not reloaded")
        self.assertNotEqual(after["values"], before["values"])
        moved = [k for k, a, b in zip(drifting, before["values"], after["values"]) if a != b]
        self.assertTrue(set(moved) <= set(after["changed"]), "a changed value is marked")

    def test_a_device_whose_rounds_fail_is_shown_stale(self):
        state = wait_for("device 1002 to be shown stale", lambda: self.browser.js(
            "const s = document.querySelector('#device-1002');"
            "const b = s.querySelector('.stale-banner');"
            "return s.classList.contains('stale') && !b.hidden ? {banner: b.textContent,"
            " state: s.querySelector('.state').textContent,"
            " good: document.querySelector('#device-1001').classList.contains('stale')} : null;"))
        self.assertIn("stale", state["state"])
        self.assertIn("failed", state["banner"])
        self.assertFalse(state["good"], "the answering device is not stale")

    def test_a_plot_has_a_point_per_history_row_and_follows_new_rounds(self):
        key = "A面进线A相电压"
        self.browser.js(f"document.querySelector('#device-1001 td.v[data-key=\"{key}\"]').click();")
        plot = wait_for("the plot", lambda: self.browser.js(
            "const p = document.getElementById('trend-plots'); const t = window.tarvexView.trend;"
            "return t.graph && p.dataset.last && JSON.parse(p.dataset.last)[0] > 0 ?"
            " {since: +p.dataset.since, last: JSON.parse(p.dataset.last)[0], rows: t.graph.numRows(),"
            "  count: t.pointsIn(0, +p.dataset.since, JSON.parse(p.dataset.last)[0])} : null;"))
        rows = [t for t in self.bench.history_times(1001) if plot["since"] <= t <= plot["last"]]
        self.assertGreater(len(rows), 0)
        self.assertEqual(plot["count"], len(rows))
        self.assertEqual(plot["rows"], plot["count"], "the chart draws every point")
        # Each row decoded for itself: a drifting voltage differs from row to row.
        values = self.browser.js("return window.tarvexView.trend.series[0].points.map((p) => p[1]);")
        self.assertGreater(len(set(values)), 1, values)

        followed = wait_for("the plot to follow the next round", lambda: self.browser.js(
            "const p = document.getElementById('trend-plots');"
            "const last = JSON.parse(p.dataset.last)[0];"
            "return last > arguments[0] ? {last, rows: window.tarvexView.trend.graph.numRows()} : null;", plot["last"]),
            timeout=5)
        self.assertGreater(followed["rows"], plot["rows"])

        # A signal of the same unit joins the chart; one of another unit gets its own axis.
        self.browser.js("document.querySelector('#device-1001 td.v[data-key=\"A面进线B相电压\"]').click();")
        self.browser.js("document.querySelector('#device-1001 td.v[data-key=\"柜内温度\"]').click();")
        charts = wait_for("a chart per unit", lambda: (lambda c: c if len(c) == 2 and len(c.get("V", [])) == 3 else None)(
            self.browser.js("const out = {}; for (const [u, g] of window.tarvexView.trend.graphs) out[u] = g.getLabels(); return out;")))
        self.assertEqual(charts["V"][1:], ["1001 " + key, "1001 A面进线B相电压"])
        self.assertEqual(charts["°C"][1:], ["1001 柜内温度"])
        legend = self.browser.js("return document.querySelector('#trend-plots [data-unit=\"°C\"] .legend').textContent;")
        self.assertRegex(legend, r"1001 柜内温度: -?\d+\.\d °C")
        self.browser.js("document.querySelector('#device-1001 td.v[data-key=\"A面进线B相电压\"]').click();")

        # A range of one's own: from the first plotted round to two seconds before the last.
        start, end = plot["since"], followed["last"] - 2
        chosen = self.browser.js_async(
            "const [from, to, done] = arguments;"
            "const local = (t) => { const d = new Date(t * 1000);"
            "  return new Date(d.getTime() - d.getTimezoneOffset() * 60000).toISOString().slice(0, 19); };"
            "const range = document.getElementById('trend-range'); range.value = 'custom';"
            "range.dispatchEvent(new Event('change'));"
            "document.getElementById('trend-from').value = local(from);"
            "document.getElementById('trend-to').value = local(to);"
            "document.getElementById('trend-apply').click();"
            "const p = document.getElementById('trend-plots'); const t = window.tarvexView.trend;"
            "const wait = () => (t.loading === 0 && +p.dataset.until === to) ?"
            "  done({count: t.pointsIn(0, from, to), total: t.series[0].points.length}) : setTimeout(wait, 20);"
            "wait();", start, end)
        rows = [t for t in self.bench.history_times(1001) if start <= t <= end]
        self.assertEqual(chosen["count"], len(rows))
        self.assertEqual(chosen["total"], len(rows), "nothing outside the range is plotted")

    def test_alarm_points_show_only_those_not_normal_until_show_all(self):
        group = "#device-1001 [data-group='in-A-alarm']"
        read = ("const g = document.querySelector(arguments[0]);"
                "const rows = [...g.querySelectorAll('tr.point')];"
                "return {shown: rows.filter((r) => r.offsetParent !== null).map((r) => r.querySelector('td').textContent),"
                " alarms: rows.filter((r) => r.querySelector('td').dataset.value === '告警').length, total: rows.length};")
        before = self.browser.js(read, group)
        self.assertEqual(before["total"], 32)
        self.assertEqual(len(before["shown"]), before["alarms"], "only the points in alarm are listed")
        self.assertEqual(set(before["shown"]) - {"告警"}, set())
        self.browser.js("document.querySelector(arguments[0] + ' button.show-all').click();", group)
        after = self.browser.js(read, group)
        self.assertEqual(len(after["shown"]), 32)
        self.assertIn("正常", after["shown"])

    def test_breakers_read_as_words_and_the_circuit_stays_in_view(self):
        words = self.browser.js(
            "return [...document.querySelectorAll('#device-1001 td.v')].filter((td) => /开关量状态|OF开关状态|SD开关状态/.test(td.dataset.key))"
            ".map((td) => [td.textContent, td.classList.contains('num')]);")
        self.assertEqual(len(words), 2 * 24 * 3)
        self.assertTrue(all(w in ("合", "分") for w, _ in words), words[:6])
        self.assertFalse(any(num for _, num in words), "a breaker is no number to plot")
        # Scrolled sideways, the circuit number stays at the table's left edge.
        moved = self.browser.js(
            "const box = document.querySelector('#device-1001 [data-group=\"out-A\"] .scroller');"
            "box.scrollLeft = 600; const th = box.querySelector('tbody th.fixed');"
            "return {scrolled: box.scrollLeft, gap: th.getBoundingClientRect().left - box.getBoundingClientRect().left};")
        self.assertGreater(moved["scrolled"], 0, "the circuits table is wider than its box")
        self.assertLess(abs(moved["gap"]), 2)

    def test_readable_on_a_phone_at_400_px(self):
        self.browser.js("window.scrollTo(0, 0);")
        self.browser._cmd("POST", "/window/rect", {"width": 400, "height": 900})
        try:
            fit = wait_for("the page to reflow", lambda: self.browser.js(
                "return window.innerWidth <= 420 ? {page: document.documentElement.scrollWidth, view: window.innerWidth,"
                " cell: getComputedStyle(document.querySelector('#device-1001 td.v')).fontSize} : null;"))
            self.assertLessEqual(fit["page"], fit["view"], "nothing but the circuits table scrolls sideways")
            self.assertGreaterEqual(float(fit["cell"].rstrip("px")), 12)
        finally:
            self.browser._cmd("POST", "/window/rect", {"width": 1400, "height": 1000})

    def test_a_write_is_refused_without_allow_writes(self):
        form = self.browser.js("const f = document.querySelector('form.write[data-id=\"1001\"]');"
                               "return {disabled: f.querySelector('button').disabled,"
                               " note: f.querySelector('.write-result').textContent};")
        self.assertTrue(form["disabled"])
        self.assertIn("--allow-writes", form["note"])
        status = self.browser.js_async(
            "const done = arguments[0]; fetch('/api/devices/1001/write', {method: 'POST',"
            " headers: {'Content-Type': 'application/json'}, body: JSON.stringify({address: 424, values: [31]})})"
            ".then((r) => done(r.status));")
        self.assertEqual(status, 403)
        self.assertNotIn("web view: write", self.bench.log())


def page_state(browser, data_id):
    return browser.js(
        "const s = document.querySelector(`#device-${arguments[0]}`); const b = s.querySelector('.stale-banner');"
        "return {stale: s.classList.contains('stale') && !b.hidden, state: s.querySelector('.state').textContent,"
        " banner: b.textContent, connection: document.body.dataset.connection || '',"
        " offline: document.body.classList.contains('offline'),"
        " status: document.getElementById('connection').textContent};", data_id)


class Freshness(BrowserCase):
    """What the page says when the values it shows stop being current."""
    host_options = ["--timeout-ms", "150", "--repeat-ms", "50"]

    def setUp(self):
        self.open_page()
        self.wait_round(1001, 0)

    def test_a_device_that_stops_answering_turns_stale_and_back(self):
        self.assertFalse(page_state(self.browser, 1001)["stale"])
        self.bench.sim.send_signal(signal.SIGSTOP)
        try:
            state = wait_for("the silent device to be shown stale", lambda: (
                lambda p: p if p["stale"] else None)(page_state(self.browser, 1001)), timeout=20)
        finally:
            self.bench.sim.send_signal(signal.SIGCONT)
        self.assertIn("stale", state["state"])
        self.assertIn("not current", state["banner"])
        self.assertEqual(state["connection"], "live", "the host itself still answers")
        wait_for("the device to be current again", lambda: not page_state(self.browser, 1001)["stale"], timeout=20)

    def test_a_frozen_host_is_shown_not_live(self):
        self.assertEqual(page_state(self.browser, 1001)["connection"], "live")
        # A stopped process keeps its sockets open: the page can tell only by the silence.
        self.bench.host.send_signal(signal.SIGSTOP)
        try:
            state = wait_for("the page to say the host is not live", lambda: (
                lambda p: p if p["connection"] == "lost" else None)(page_state(self.browser, 1001)), timeout=20)
        finally:
            self.bench.host.send_signal(signal.SIGCONT)
        self.assertTrue(state["offline"])
        self.assertIn("not current", state["status"])
        self.assertNotEqual(state["state"], "round completed")
        wait_for("the page to be live again", lambda: page_state(self.browser, 1001)["connection"] == "live", timeout=20)


class LostConnection(BrowserCase):
    host_options = []

    def test_a_host_that_goes_away_is_shown_lost(self):
        self.open_page()
        self.wait_round(1001, 0)
        self.assertEqual(page_state(self.browser, 1001)["connection"], "live")
        self.bench.host.send_signal(signal.SIGKILL)
        self.bench.host.wait(5)
        state = wait_for("the page to show the connection lost", lambda: (
            lambda p: p if p["connection"] == "lost" else None)(page_state(self.browser, 1001)), timeout=6)
        self.assertTrue(state["offline"])
        self.assertIn("no connection to tarvex-host", state["status"])


class Tabs(BrowserCase):
    host_options = []

    def test_ten_tabs_share_one_event_stream_and_all_work(self):
        self.open_page()
        first = self.browser._cmd("GET", "/window")
        handles = [first]
        for _ in range(9):
            handles.append(self.browser._cmd("POST", "/window/new", {"type": "tab"})["handle"])
        for h in handles[1:]:
            self.browser._cmd("POST", "/window", {"handle": h})
            self.open_page()
        for h in handles:
            self.browser._cmd("POST", "/window", {"handle": h})
            rounds = self.wait_round(1001, 0)
            got = self.browser.js_async(
                "const done = arguments[0]; fetch('/api/devices').then((r) => r.json()).then((v) => done(v.streams));")
            self.assertEqual(got, 1, "one event stream for the whole browser")
            self.wait_round(1001, rounds)
            self.assertEqual(self.browser.js("return window.tarvexView.view.shared;"), "worker")
            self.assertEqual(page_state(self.browser, 1001)["connection"], "live")
        for h in handles[1:]:
            self.browser._cmd("POST", "/window", {"handle": h})
            self.browser._cmd("DELETE", "/window")
        self.browser._cmd("POST", "/window", {"handle": first})


class TabsWithoutSharedWorker(BrowserCase):
    """As Chrome on Android has it: the tabs elect one that keeps the stream."""
    host_options = []

    def open_without_worker(self):
        self.browser._cmd("POST", "/goog/cdp/execute", {"cmd": "Page.addScriptToEvaluateOnNewDocument",
                                                         "params": {"source": "delete window.SharedWorker;"}})
        self.open_page()

    def streams(self):
        return self.browser.js_async(
            "const done = arguments[0]; fetch('/api/devices').then((r) => r.json()).then((v) => done(v.streams));")

    def test_one_tab_leads_the_others_and_another_takes_over(self):
        first = self.browser._cmd("GET", "/window")
        self.open_without_worker()
        handles = [first]
        for _ in range(3):
            handles.append(self.browser._cmd("POST", "/window/new", {"type": "tab"})["handle"])
            self.browser._cmd("POST", "/window", {"handle": handles[-1]})
            self.open_without_worker()
        roles = []
        for h in handles:
            self.browser._cmd("POST", "/window", {"handle": h})
            self.wait_round(1001, self.wait_round(1001, 0))
            roles.append(self.browser.js("return window.tarvexView.view.shared;"))
            self.assertEqual(page_state(self.browser, 1001)["connection"], "live")
        self.assertEqual(sorted(roles), ["follower"] * 3 + ["leader"])
        self.assertEqual(self.streams(), 1)
        # The leader goes: one of the others takes the stream over.
        leader = handles[roles.index("leader")]
        self.browser._cmd("POST", "/window", {"handle": leader})
        self.browser._cmd("DELETE", "/window")
        rest = [h for h in handles if h != leader]
        self.browser._cmd("POST", "/window", {"handle": rest[0]})
        wait_for("a new leader", lambda: "leader" in [
            (self.browser._cmd("POST", "/window", {"handle": h}), self.browser.js("return window.tarvexView.view.shared;"))[1]
            for h in rest], timeout=10)
        for h in rest:
            self.browser._cmd("POST", "/window", {"handle": h})
            self.wait_round(1001, self.wait_round(1001, 0))
            self.assertEqual(page_state(self.browser, 1001)["connection"], "live")
        wait_for("one stream again", lambda: self.streams() == 1, timeout=10)
        for h in rest[1:]:
            self.browser._cmd("POST", "/window", {"handle": h})
            self.browser._cmd("DELETE", "/window")
        self.browser._cmd("POST", "/window", {"handle": rest[0]})


class Writes(BrowserCase):
    host_options = ["--allow-writes"]

    def write(self, address, values):
        self.browser.js("const f = document.querySelector('form.write[data-id=\"1001\"]');"
                        "f.querySelector('[name=address]').value = arguments[0];"
                        "f.querySelector('[name=values]').value = arguments[1];"
                        "f.querySelector('.write-result').textContent = '';"
                        "f.querySelector('button').click();", address, values)
        return wait_for("the write's outcome", lambda: self.browser.js(
            "const t = document.querySelector('form.write[data-id=\"1001\"] .write-result').textContent;"
            "return t && t !== 'writing…' ? t : null;"), timeout=10)

    def test_writes_from_the_form_are_confirmed_and_show_in_the_next_round(self):
        self.open_page()
        cases = [
            # Cabinet temperature, one register (code 206).
            ("0x01A8", "31", "206", "柜内温度", 31.0),
            # Side B phase-A current, a float in two registers, high first (code 210): 240.5.
            ("0x0162", "0x4370, 0x8000", "210", "B面进线A相电流", 240.5),
        ]
        for address, values, code, key, shown in cases:
            with self.subTest(code=code):
                outcome = self.write(address, values)
                self.assertIn("confirmed", outcome)
                self.assertNotIn("not confirmed", outcome)
                self.assertIn(f"code {code}", outcome)
                wait_for(f"{key} to show {shown}", lambda: self.browser.js(
                    f"const td = document.querySelector('#device-1001 td.v[data-key=\"{key}\"]');"
                    "return td && Number(td.dataset.value) === arguments[0];", shown), timeout=5)

    def test_a_write_from_another_site_or_without_the_token_is_refused(self):
        base = self.bench.url.rstrip("/")
        body = {"address": 424, "values": [1]}
        host = base.split("//")[1]
        cases = [
            ("no token", {"Content-Type": "application/json"}),
            ("another site", {"Content-Type": "application/json", "Origin": "http://evil.example",
                              "X-Tarvex-Token": http("GET", base + "/api/devices")[1]["token"]}),
            ("a name of another site", {"Host": "evil.example:" + host.split(":")[1]}),
        ]
        for name, headers in cases:
            with self.subTest(name):
                status, _ = http("POST", base + "/api/devices/1001/write", body, headers)
                self.assertEqual(status, 403)
        self.assertNotIn("web view: write", self.bench.log())


# A unit whose line B over-voltage comes and goes every three rounds, its voltage with
# it, beside a surge alarm that stands; line A has nothing in alarm.
ALARM_SCENARIO = """seed: 3
address: 1
incoming:
  A: {voltage_a: 231.5, voltage_b: 230.0, voltage_c: 229.0, current_a: 41.5, leakage_current: 12.5}
  B: {voltage_a: 253.2, voltage_b: 230.5, voltage_c: 229.5, alarms: [a_phase_overvoltage]}
main: {switch_closed: true, surge_alarm: true}
circuits:
  all: {of: 1, sd: 0}
drift:
  - {signal: in_b.alarm.a_phase_overvoltage, toggle_every: 3}
  - {signal: in_b.voltage_a, toggle_every: 3, alt: 229.8}
"""
OVERVOLTAGE = "B面进线报警状态A相过压"
SURGE = "主路防雷告警"

# The alarm log as the page shows it, and the marks on the values.
READ_ALARMS = """
const s = document.querySelector('#device-1001');
const cell = (k) => s.querySelector(`td.v[data-key="${k}"]`);
const v = cell('B面进线A相电压');
return {
  active: [...s.querySelectorAll('.alarm-list li[data-key]')].map((li) => ({key: li.dataset.key, text: li.textContent,
    acknowledged: li.classList.contains('acknowledged')})),
  rows: [...s.querySelectorAll('.alarm-log tbody tr')].map((tr) => [tr.dataset.time, tr.dataset.event, tr.dataset.name,
    tr.dataset.reading, tr.dataset.lasted]),
  note: s.querySelector('.log-note').textContent,
  known: s.querySelector('.alarm-known').textContent,
  marked: v.classList.contains('in-alarm'), title: v.title,
  marks: [...s.querySelectorAll('td.v.in-alarm')].map((td) => td.dataset.key),
};
"""


class Alarms(BrowserCase):
    """The alarm log beside the values, the value in alarm marked, acknowledgements."""
    host_options = ["--device", "1001:1", "--allow-writes", "--timeout-ms", "150", "--recovery-ms", "200"]
    scenario = ALARM_SCENARIO

    def setUp(self):
        self.open_page()
        self.wait_round(1001, 0)

    def read(self):
        return self.browser.js(READ_ALARMS)

    def journal(self, *options):
        r = subprocess.run([HOST, "alarms", "--history", os.path.join(self.bench.out, "history.db"), "--json",
                            "--device", "1001"] + list(options), capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_the_log_shows_raises_and_clears_newest_first_as_the_journal_keeps_them(self):
        wait_for("a clear of the over-voltage on the page", lambda: any(
            r[1] == "cleared" and r[2] == OVERVOLTAGE for r in self.read()["rows"]), timeout=60)

        def same():
            page = self.read()
            journal = self.journal()
            # Newest first, with the round times the journal keeps.
            expected = [[e["time"], e["event"], e["name"]] for e in reversed(journal)]
            shown = [r[:3] for r in page["rows"]]
            return (page, journal) if shown == expected else None
        page, journal = wait_for("the page's log to equal the journal", same, timeout=30)
        kinds = [e["event"] for e in journal if e["name"] == OVERVOLTAGE]
        self.assertEqual(kinds[:2], ["raised", "cleared"])
        cleared = next(e for e in journal if e["event"] == "cleared")
        row = next(r for r in page["rows"] if r[1] == "cleared")
        # How long it lasted; marked when it cleared while the rounds failed (said on hover).
        self.assertRegex(row[4], r"^\d+s( \*)?$")
        self.assertEqual(int(row[4].split("s")[0]), round(cleared["duration"]))
        self.assertIn("253.2 V", next(r for r in page["rows"] if r[1] == "raised" and r[2] == OVERVOLTAGE)[3])
        self.assertIn("newest first", page["note"])
        # The standing alarm first in the panel, with since when and for how long.
        surge = next(a for a in page["active"] if a["key"] == SURGE)
        self.assertRegex(surge["text"], r"since \d\d:\d\d:\d\d\s*· for \d+(s|m)")

    def test_the_value_in_alarm_is_marked_with_the_alarm_named_on_hover(self):
        on = wait_for("the over-voltage marked on its value", lambda: (lambda p: p if p["marked"] else None)(self.read()),
                      timeout=60)
        self.assertIn(OVERVOLTAGE, on["title"])
        self.assertIn("B面进线A相电压 = 253.", on["title"], "the exact value stays in the tooltip")
        self.assertEqual(on["marks"], ["B面进线A相电压"], "only the value an alarm stands on")
        off = wait_for("the mark gone with the clear", lambda: (lambda p: p if not p["marked"] else None)(self.read()),
                       timeout=60)
        self.assertNotIn(OVERVOLTAGE, off["title"])
        self.assertNotIn(OVERVOLTAGE, [a["key"] for a in off["active"]])

    def test_an_acknowledgement_records_who_and_when_and_needs_the_token(self):
        base = self.bench.url.rstrip("/")
        headers = {"Content-Type": "application/json", "Origin": base}
        status, _ = http("POST", base + "/api/devices/1001/alarms/ack", {"alarm": SURGE, "who": "x"}, headers)
        self.assertEqual(status, 403, "no token")
        token = http("GET", base + "/api/devices")[1]["token"]
        status, _ = http("POST", base + "/api/devices/1001/alarms/ack", {"alarm": SURGE, "who": "x"},
                         dict(headers, **{"X-Tarvex-Token": token, "Origin": "http://evil.example"}))
        self.assertEqual(status, 403, "another site's page")
        status, _ = http("POST", base + "/api/devices/1001/alarms/ack", {"alarm": "主路开关告警", "who": "x"},
                         dict(headers, **{"X-Tarvex-Token": token}))
        self.assertEqual(status, 409, "nothing stands under that name")
        self.assertEqual([e for e in self.journal() if e["event"] == "acknowledged"], [])

        # From the page: the name asked for first, then the acknowledgement.
        self.browser.js("document.getElementById('ack-who').value = '';"
                        "document.querySelector(`#device-1001 .alarm-list li[data-key='${arguments[0]}'] .ack-button`).click();",
                        SURGE)
        self.assertTrue(self.browser.js("return document.activeElement.id === 'ack-who';"), "asks who first")
        self.browser.js("const w = document.getElementById('ack-who'); w.value = '值班 王工';"
                        "w.dispatchEvent(new Event('change'));"
                        "document.querySelector(`#device-1001 .alarm-list li[data-key='${arguments[0]}'] .ack-button`).click();",
                        SURGE)
        item = wait_for("the alarm shown acknowledged", lambda: next(
            (a for a in self.read()["active"] if a["key"] == SURGE and a["acknowledged"]), None))
        self.assertIn("acknowledged by 值班 王工 at", item["text"])
        acks = [e for e in self.journal() if e["event"] == "acknowledged"]
        self.assertEqual(len(acks), 1)
        self.assertEqual((acks[0]["name"], acks[0]["who"]), (SURGE, "值班 王工"))
        raised = next(e for e in self.journal() if e["event"] == "raised" and e["name"] == SURGE)
        self.assertEqual(acks[0]["raised_id"], raised["id"])
        self.assertGreaterEqual(acks[0]["t"], raised["t"])
        wait_for("the acknowledgement in the log", lambda: any(
            r[1] == "acknowledged" and "值班 王工" in r[4] for r in self.read()["rows"]))

    def test_a_days_events_are_a_few_clicks_away(self):
        wait_for("an event in the log", lambda: self.read()["rows"])
        today = time.strftime("%Y-%m-%d")
        self.browser.js("const r = document.querySelector('#device-1001 .log-range'); r.value = 'day';"
                        "r.dispatchEvent(new Event('change'));")
        page = wait_for("today's events", lambda: (lambda p: p if today in p["note"] and p["rows"] else None)(self.read()))
        self.assertTrue(all(r[0].startswith(today) for r in page["rows"]), page["rows"][:3])
        self.browser.js("document.querySelector('#device-1001 .log-prev').click();")
        yesterday = time.strftime("%Y-%m-%d", time.localtime(time.time() - 86400))
        page = wait_for("the day before", lambda: (lambda p: p if yesterday in p["note"] else None)(self.read()))
        self.assertEqual(page["rows"], [])
        self.assertIn("no alarm events", page["note"])

    def test_alarms_are_unknown_while_the_rounds_fail_and_nothing_is_cleared(self):
        before = wait_for("the surge standing", lambda: (
            lambda p: p if any(a["key"] == SURGE for a in p["active"]) and not p["known"] else None)(self.read()))
        self.bench.sim.send_signal(signal.SIGSTOP)
        try:
            page = wait_for("the alarms shown unknown", lambda: (lambda p: p if p["known"] else None)(self.read()),
                            timeout=30)
            self.assertIn("unknown now: as last seen at", page["known"])
            self.assertIn(SURGE, [a["key"] for a in page["active"]], "a failed round clears nothing")
        finally:
            self.bench.sim.send_signal(signal.SIGCONT)
        wait_for("the alarms known again", lambda: not self.read()["known"], timeout=30)
        self.assertEqual([e["name"] for e in self.journal() if e["event"] == "cleared" and e["name"] == SURGE], [])
        self.assertTrue(before)

    def test_the_first_screen_is_for_what_matters(self):
        page = self.browser.js(
            "const g = document.querySelector('#device-1001 [data-group=\"in-A-alarm\"]');"
            "const dev = window.tarvexView.view.devices.get(1001);"
            "return {open: g.open, height: g.getBoundingClientRect().height, summary: g.querySelector('summary').dataset.calm,"
            " leakage: dev.signals['A面进线漏电'][1], leakageShown: document.querySelector('#device-1001 td.v[data-key=\"A面进线漏电\"]').textContent,"
            " changedMs: window.tarvexView.changedMs(dev), interval: dev.info.interval};")
        # Line A with nothing in alarm is one line, not a box of 32 normal points.
        self.assertFalse(page["open"])
        self.assertLess(page["height"], 40)
        self.assertEqual(page["summary"], "all 32 正常")
        self.assertEqual((page["leakage"], page["leakageShown"]), ("mA", "12.5 mA"))
        # A changed value is marked for less than half the time between rounds.
        self.assertLess(page["changedMs"], 1000 * page["interval"] / 2)

    def test_trend_axes_name_days_over_a_week_and_times_on_a_phone(self):
        self.browser.js("document.querySelector('#device-1001 td.v[data-key=\"A面进线A相电压\"]').click();")
        labels = ("return [...document.querySelectorAll('#trend-plots .dygraph-axis-label-x')].map((e) => {"
                  " const r = e.getBoundingClientRect(); return [e.textContent, r.bottom]; });")
        legend = "return document.querySelector('#trend-plots .legend').getBoundingClientRect().top;"
        pick = ("const r = document.getElementById('trend-range'); r.value = arguments[0];"
                "r.dispatchEvent(new Event('change'));")
        try:
            self.browser.js(pick, "604800")
            week = wait_for("a week's labels", lambda: (lambda l: l if len(l) >= 5 and all(
                re.fullmatch(r"\d\d-\d\d", t) for t, _ in l) else None)(self.browser.js(labels)))
            top = self.browser.js(legend)
            self.assertTrue(all(bottom <= top + 1 for _, bottom in week), (week, top))
            self.browser._cmd("POST", "/window/rect", {"width": 400, "height": 900})
            wait_for("the page to reflow", lambda: self.browser.js("return window.innerWidth <= 420;"))
            self.browser.js(pick, "86400")
            day = wait_for("a day's labels on a phone", lambda: (lambda l: l if len(l) >= 3 and all(
                re.fullmatch(r"\d\d:\d\d", t) for t, _ in l) else None)(self.browser.js(labels)))
            self.assertGreaterEqual(len(day), 3, "times of day, not a date alone")
        finally:
            self.browser._cmd("POST", "/window/rect", {"width": 1400, "height": 1000})
            self.browser.js("document.getElementById('trend-clear').click();"
                            "const r = document.getElementById('trend-range'); r.value = '3600';"
                            "r.dispatchEvent(new Event('change'));")


def screenshots(folder):
    """The README's pictures: the page, a day's trend, a stale device, a phone's width."""
    scratch = tempfile.mkdtemp(prefix="tarvex-web-")
    history = os.path.join(scratch, "day.db")
    subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "make_history.py"),
                    HOST, SIM, SOURCE, history, "--rows", "86400", "--interval", "1", "--gap-seconds", "2400"],
                   check=True, stdout=subprocess.DEVNULL)
    bench = Bench(scratch, ["--device", "1001:1", "--device", "1002:9", "--timeout-ms", "150", "--repeat-ms", "50",
                            "--history", history])
    browser = None
    try:
        browser = WebDriver(scratch)
        wait_for("the history to be indexed", lambda: http("GET", bench.url + "api/devices")[1].get("history_complete"),
                 timeout=120, step=0.5)
        browser.open(bench.url)
        wait_for("the page", lambda: browser.js("return document.body.dataset.ready === '1'"))
        time.sleep(2)
        for key in ("A面进线A相电压", "A面进线B相电压"):
            browser.js(f"document.querySelector('#device-1001 td.v[data-key=\"{key}\"]').click();")
        time.sleep(2)
        browser.screenshot(os.path.join(folder, "live-view.png"), 1400, 1300)

        # What a day's trend costs the page: asking and drawing it, then each round's redraw.
        took = browser.js_async(
            "const done = arguments[0]; const t = window.tarvexView.trend; const start = performance.now();"
            "const r = document.getElementById('trend-range'); r.value = '86400'; r.dispatchEvent(new Event('change'));"
            "const wait = () => t.loading === 0 ? done(performance.now() - start) : setTimeout(wait, 5); setTimeout(wait, 5);")
        browser.js("document.querySelector('#device-1001 td.v[data-key=\"A面进线C相电压\"]').click();")
        browser.js("document.querySelector('#device-1001 td.v[data-key=\"柜内温度\"]').click();")
        browser.js("const t = window.tarvexView.trend; const draw = t.draw.bind(t); window.drawMs = [];"
                   "t.draw = () => { const s = performance.now(); draw(); window.drawMs.push(performance.now() - s); };")
        time.sleep(6)
        draws = browser.js("return window.drawMs;")
        points = browser.js("return window.tarvexView.trend.series.map((s) => s.points.length);")
        print(f"a day's trend of two voltages asked and drawn in {took:.0f} ms; with four signals "
              f"({points} points) each round redraws in {max(draws or [0]):.1f} ms at most ({len(draws)} rounds)")
        browser.js("window.scrollTo(0, 0);")
        browser.screenshot(os.path.join(folder, "live-view-day.png"), 1400, 760)

        browser.js("document.getElementById('trend-clear').click();")
        bench.sim.send_signal(signal.SIGSTOP)
        try:
            wait_for("the device to be shown stale", lambda: page_state(browser, 1001)["stale"], timeout=10)
            browser.js("window.scrollTo(0, 0);")
            time.sleep(0.5)
            browser.screenshot(os.path.join(folder, "live-view-stale.png"), 1400, 700)
        finally:
            bench.sim.send_signal(signal.SIGCONT)
        wait_for("the device to be current again", lambda: not page_state(browser, 1001)["stale"], timeout=10)
        browser._cmd("POST", "/window/rect", {"width": 400, "height": 900})
        time.sleep(1)
        browser.js("document.querySelector('#device-1001 [data-group=\"out-A\"]').scrollIntoView();")
        time.sleep(0.5)
        browser.screenshot(os.path.join(folder, "live-view-phone.png"), 400, 900)
    finally:
        if browser:
            browser.quit()
        bench.stop()
        shutil.rmtree(scratch, ignore_errors=True)


def alarm_screenshots(folder):
    """docs/alarms.md's pictures: the alarm log beside the values, a value in alarm."""
    scratch = tempfile.mkdtemp(prefix="tarvex-web-")
    scenario = os.path.join(scratch, "scenario.yaml")
    with open(scenario, "w", encoding="utf-8") as f:
        f.write(ALARM_SCENARIO)
    bench = Bench(scratch, ["--device", "1001:1", "--allow-writes"], scenario)
    browser = None
    try:
        browser = WebDriver(scratch)
        browser.open(bench.url)
        wait_for("the page", lambda: browser.js("return document.body.dataset.ready === '1'"), timeout=20)
        rows = "return [...document.querySelectorAll('#device-1001 .alarm-log tbody tr')].map((tr) => tr.dataset.event);"
        wait_for("a raise and a clear", lambda: browser.js(rows).count("cleared") >= 2, timeout=40)
        browser.js("const w = document.getElementById('ack-who'); w.value = '值班 王工'; w.dispatchEvent(new Event('change'));"
                   "document.querySelector(`#device-1001 .alarm-list li[data-key='${arguments[0]}'] .ack-button`).click();", SURGE)
        wait_for("the acknowledgement", lambda: "acknowledged" in browser.js(rows))
        marked = "return !!document.querySelector('#device-1001 td.v.in-alarm');"
        wait_for("the over-voltage standing", lambda: browser.js(marked), timeout=20)
        time.sleep(0.3)
        browser.js("window.scrollTo(0, 0);")
        browser.screenshot(os.path.join(folder, "alarm-log.png"), 1400, 820)
        browser.js("document.querySelector('#device-1001 [data-group=\"in-B\"]').scrollIntoView();"
                   "window.scrollBy(0, -60);")
        time.sleep(0.3)
        browser.screenshot(os.path.join(folder, "alarm-marked-value.png"), 1400, 560)
    finally:
        if browser:
            browser.quit()
        bench.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    HOST, SIM, SOURCE = sys.argv[1:4]
    rest = sys.argv[4:]
    if rest[:1] == ["--screenshots"]:
        # "--screenshots DIR alarms": only the alarm journal's pictures.
        (alarm_screenshots if rest[2:3] == ["alarms"] else screenshots)(rest[1])
        sys.exit(0)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
