#!/usr/bin/env python3
"""The live view in a real browser: Debian's headless Chromium, driven over WebDriver
(chromedriver on loopback), against tarvex-host polling tarvex-sim on a pseudo-terminal.

Usage: browser_test.py HOST_PROGRAM SIM_PROGRAM SOURCE_DIR [unittest arguments]
With --screenshot FILE instead of test names it saves a picture of the page.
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


def http(method, url, body=None, headers=None):
    """(status, parsed JSON body or text) of one request."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with NO_PROXY.open(req, timeout=10) as r:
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
        status, r = http(method, f"{self.base}/session/{self.session}{path}", body)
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

    def __init__(self, scratch, host_options):
        self.scratch = scratch
        path_file = os.path.join(scratch, "line")
        self.sim = subprocess.Popen([SIM, "--scenario", os.path.join(SOURCE, "tools/sim/scenarios/bench.yaml"),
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
  const cells = {};
  for (const td of document.querySelectorAll(`#device-${id} td.v`)) cells[td.dataset.key] = td.textContent;
  const alarms = [...document.querySelectorAll(`#device-${id} .alarm-list li[data-key]`)].map((li) => li.dataset.key);
  const shownTime = document.querySelector(`#device-${id} .round-time`).textContent;
  done({text, cells, alarms, shownTime});
};
tryRead();
"""


def value_matches(cell, value):
    if isinstance(value, bool):
        return cell == ("true" if value else "false")
    if isinstance(value, (int, float)):
        try:
            return float(cell) == float(value)
        except ValueError:
            return False
    return cell == value


class BrowserCase(unittest.TestCase):
    host_options = []

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="tarvex-web-")
        cls.bench = Bench(cls.scratch, cls.host_options)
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
        wait_for("the page to load its devices", lambda: self.browser.js("return document.body.dataset.ready === '1'"))

    def wait_round(self, data_id, after_rounds):
        return wait_for(f"a round of {data_id} after {after_rounds}", lambda: self.browser.js(
            "const d = window.tarvexView.view.devices.get(arguments[0]);"
            "return d && d.info.rounds > arguments[1] && d.doc ? d.info.rounds : 0;", data_id, after_rounds), timeout=6)


class LiveView(BrowserCase):
    # Device 1002 sits at a unit address nobody answers: its every round fails.
    host_options = ["--device", "1001:1", "--device", "1002:9", "--timeout-ms", "150", "--recovery-ms", "200"]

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
        self.assertIn(doc["更新时间"], page["shownTime"])

        active = sorted(k for k, v in doc.items() if v == "告警")
        self.assertTrue(active, "the bench scenario has standing alarms")
        self.assertEqual(sorted(page["alarms"]), active)

    def test_a_drifting_value_changes_without_a_reload(self):
        drifting = ["A面进线A相电压", "A面进线B相电压", "A面进线C相电压", "B面进线A相电压"]
        read = ("const d = window.tarvexView.view.devices.get(1001);"
                "return {rounds: d.info.rounds, marker: window.testMarker || 0, changed: [...document.querySelectorAll("
                "'#device-1001 td.v.changed')].map((td) => td.dataset.key), values: arguments[0].map((k) =>"
                " document.querySelector(`#device-1001 td.v[data-key=\"${k}\"]`).textContent)};")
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
            "const p = document.getElementById('trend-plot'); const t = window.tarvexView.trend;"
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
            "const p = document.getElementById('trend-plot');"
            "const last = JSON.parse(p.dataset.last)[0];"
            "return last > arguments[0] ? {last, rows: window.tarvexView.trend.graph.numRows()} : null;", plot["last"]),
            timeout=5)
        self.assertGreater(followed["rows"], plot["rows"])

        # A second signal joins the same plot.
        self.browser.js("document.querySelector('#device-1001 td.v[data-key=\"柜内温度\"]').click();")
        labels = wait_for("a second series", lambda: (lambda l: l if len(l) == 3 else None)(self.browser.js(
            "const g = window.tarvexView.trend.graph; return g ? g.getLabels() : [];")))
        self.assertEqual(labels[1:], ["1001 " + key, "1001 柜内温度"])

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
            "const p = document.getElementById('trend-plot'); const t = window.tarvexView.trend;"
            "const wait = () => (t.loading === 0 && +p.dataset.until === to) ?"
            "  done({count: t.pointsIn(0, from, to), total: t.series[0].points.length}) : setTimeout(wait, 20);"
            "wait();", start, end)
        rows = [t for t in self.bench.history_times(1001) if start <= t <= end]
        self.assertEqual(chosen["count"], len(rows))
        self.assertEqual(chosen["total"], len(rows), "nothing outside the range is plotted")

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
                    "return td && Number(td.textContent) === arguments[0];", shown), timeout=5)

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


def screenshot(path):
    scratch = tempfile.mkdtemp(prefix="tarvex-web-")
    bench = Bench(scratch, ["--device", "1001:1", "--device", "1002:9", "--timeout-ms", "150", "--recovery-ms", "200"])
    browser = None
    try:
        browser = WebDriver(scratch)
        time.sleep(12)  # some rounds of history for the trend
        browser.open(bench.url)
        wait_for("the page", lambda: browser.js("return document.body.dataset.ready === '1'"))
        browser.js("document.querySelector('#device-1001 td.v[data-key=\"A面进线A相电压\"]').click();")
        browser.js("document.querySelector('#device-1001 td.v[data-key=\"A面进线B相电压\"]').click();")
        time.sleep(1.5)
        browser.screenshot(path, 1400, 1400)
        if os.environ.get("TARVEX_SCREENSHOT_CIRCUITS"):
            browser.js("document.querySelector('#device-1001 [data-group=\"out-A\"]').scrollIntoView();")
            browser.screenshot(os.environ["TARVEX_SCREENSHOT_CIRCUITS"], 1400, 1400)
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
    if rest[:1] == ["--screenshot"]:
        screenshot(rest[1])
        sys.exit(0)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
