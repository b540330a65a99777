#!/usr/bin/env python3
"""panel-host's web panel in a real browser: headless Chromium driven through
chromedriver, against a panel-host in simulate mode on a free loopback port.

Usage: web_panel_browser_test.py --panel-host PATH [--artifacts DIR] [TEST...]
Exit status 77 (skipped) when Chromium or chromedriver is missing or every test
was skipped. PLC_CHROMIUM and PLC_CHROMEDRIVER name the programs when they are
not on PATH.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request

SKIPPED = 77
WAIT_S = 15  # for what the page must show; the waits end as soon as it does

ARGS = None


def find_program(setting, *names):
    if os.environ.get(setting):
        return os.environ[setting]
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


class Host:
    """panel-host in simulate mode with the web panel on a free port, ended by its pid."""

    def __init__(self, *extra):
        self.dir = tempfile.mkdtemp(prefix="web-panel-test-")
        self.lines = []
        self.ready = threading.Event()
        self.url = None    # as printed, with the token
        self.base = None   # the page's own address
        self.token = None
        self.process = subprocess.Popen(
            [ARGS.panel_host, "--state-file", os.path.join(self.dir, "state"),
             "--http", "127.0.0.1:0", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.ready.wait(WAIT_S) or self.url is None:
            self.stop()
            raise RuntimeError("panel-host did not start its web panel:\n" + self.output())

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)
            m = re.search(r"web panel on ((http://[^/]+/)\?token=([0-9a-f]{64}))$", line)
            if m:
                self.url, self.base, self.token = m.groups()
                self.ready.set()
        self.ready.set()

    def output(self):
        return "".join(self.lines)

    def get(self, path):
        """An API read as a script makes it, with the token."""
        request = urllib.request.Request(self.base + path,
                                         headers={"Authorization": "Bearer " + self.token})
        with urllib.request.urlopen(request, timeout=5) as r:
            return json.load(r)

    def state(self):
        return self.get("api/state")

    def put(self, path, body):
        """An API write as a script makes it, with the token."""
        request = urllib.request.Request(
            self.base + path, data=json.dumps(body).encode(), method="PUT",
            headers={"Authorization": "Bearer " + self.token,
                     "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=5) as r:
            return json.load(r)

    def address(self):
        host, port = self.base[len("http://"):-1].rsplit(":", 1)
        return host, int(port)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(5)
        shutil.rmtree(self.dir, ignore_errors=True)


class WebPanelPage(unittest.TestCase):
    """One Chromium for all the tests (it is the slow part to start); each
    test has a host of its own, on a port, and so an origin, of its own."""

    @classmethod
    def setUpClass(cls):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        cls.profile = tempfile.mkdtemp(prefix="web-panel-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = ARGS.chromium
        for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-dev-shm-usage", "--window-size=1280,1100",
                     "--user-data-dir=" + cls.profile]:
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium refuses its sandbox as root
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        try:
            cls.browser = webdriver.Chrome(service=Service(executable_path=ARGS.chromedriver),
                                           options=options)
        except Exception:
            shutil.rmtree(cls.profile, True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        shutil.rmtree(cls.profile, True)

    def setUp(self):
        self.host = Host()
        self.addCleanup(self.host.stop)
        self.browser.get_log("browser")  # what the last test's page left
        self.browser.get(self.host.url)
        self.wait_for(lambda: self.text("connection") == "live", "the event stream to open")
        self.assertEqual(self.browser.current_url, self.host.base,
                         "the token stayed in the address bar")

    def tearDown(self):
        # Script errors and refused resources (a CSP violation, a missing
        # asset) show in the console; the page must run without any.
        severe = [e["message"] for e in self.browser.get_log("browser")
                  if e.get("level") == "SEVERE"]
        # Away from the page before its host ends, so that it does not retry.
        self.browser.get("about:blank")
        self.assertEqual(severe, [], "errors in the page's console")

    # ---- helpers -------------------------------------------------------------

    def wait_for(self, condition, what):
        from selenium.webdriver.support.ui import WebDriverWait
        try:
            WebDriverWait(self.browser, WAIT_S, poll_frequency=0.05).until(
                lambda _: condition())
        except Exception:
            self.fail("timed out waiting for " + what + "\nhost output:\n" +
                      self.host.output()[-2000:])

    def text(self, element_id):
        return self.browser.find_element("id", element_id).text

    def number(self, element_id):
        text = self.text(element_id)
        return int(text) if text.isdigit() else None

    def screenshot(self, name, showing=None):
        """Saves the window, scrolled to the element of id `showing` if given."""
        if showing:
            self.browser.execute_script("document.getElementById(arguments[0]).scrollIntoView()",
                                        showing)
        os.makedirs(ARGS.artifacts, exist_ok=True)
        path = os.path.join(ARGS.artifacts, name)
        self.assertTrue(self.browser.save_screenshot(path), path)
        print("screenshot:", path, file=sys.stderr)

    def take_refusals(self, status):
        """Empties the console, where a refused request is logged as a failed
        load: the ones there must be of this status, and nothing else."""
        severe = [e["message"] for e in self.browser.get_log("browser")
                  if e.get("level") == "SEVERE"]
        unexpected = [m for m in severe if "status of %d" % status not in m]
        self.assertEqual(unexpected, [], "errors in the page's console")
        self.assertTrue(severe, "no refused request in the console")

    def watch(self, address):
        field = self.browser.find_element("id", "watch-address")
        field.send_keys(address + "\n")
        row = "#watch tr[data-address='%s'] .value-cell" % address
        self.wait_for(lambda: any(cell.text.isdigit() for cell in
                                  self.browser.find_elements("css selector", row)),
                      address + " and its value in the watch table")
        return self.browser.find_element("css selector", "#watch tr[data-address='%s']" % address)

    def charts(self):
        """Each chart's datasets by name (their label where they have no
        name) and its axes' ranges, and the turnaround's figures, as one
        moment shows them all."""
        return self.browser.execute_script(
            "const view = {};"
            "for (const id of ['chart', 'timing', 'histogram']) {"
            "  const c = Chart.getChart(id);"
            "  const sets = {};"
            "  for (const d of c.data.datasets) sets[d.name || d.label] ="
            "    {label: d.label, data: d.data.map((p) => (typeof p === 'object' ? p : {y: p}))};"
            "  const axes = {};"
            "  for (const [a, s] of Object.entries(c.scales)) axes[a] = {min: s.min, max: s.max};"
            "  view[id] = {sets, axes, labels: c.data.labels};"
            "}"
            "view.figures = ['p50', 'p99', 'max'].map((k) =>"
            "  parseFloat(document.getElementById('turnaround-' + k).textContent));"
            "return view;")

    def table_text(self, table):
        return self.browser.execute_script(
            "return document.getElementById(arguments[0]).tBodies[0].innerText", table)

    def frame_rows(self):
        """The frame table's rows as kind, dir and time, newest first."""
        return self.browser.execute_script(
            "return [...document.getElementById('frames').tBodies[0].rows]"
            ".map((r) => [r.dataset.kind, r.dataset.dir, parseFloat(r.cells[0].textContent)])")

    def count(self, key):
        text = self.browser.find_element("css selector", "#counts td[data-key='%s']" % key).text
        return int(text) if text.isdigit() else 0

    def choose(self, select_id, value):
        from selenium.webdriver.support.ui import Select
        Select(self.browser.find_element("id", select_id)).select_by_value(value)

    def wait_cycles_past(self, count):
        self.wait_for(lambda: (self.number("cycles") or 0) >= count,
                      "the cycle count to reach %d" % count)

    # ---- tests -----------------------------------------------------------------

    def test_lw0_follows_the_simulator(self):
        self.wait_for(lambda: self.number("lw0") is not None, "LW0 to show")
        first = self.number("lw0")
        self.wait_for(lambda: (self.number("lw0") or 0) > first, "LW0 to count up")
        # The counting slave keeps LW1 1000 above LW0.
        self.wait_for(lambda: self.number("lw1") is not None, "LW1 to show")
        self.assertEqual(self.text("line").startswith("simulate mode"), True)
        self.wait_for(lambda: (self.number("lw0") or 0) >= first + 10, "LW0 to count on")
        # Without a replay, or frames dropped, nothing says so.
        for quiet in ("sim-replay", "frame-dropped"):
            self.assertFalse(self.browser.find_element("id", quiet).is_displayed(), quiet)
        self.screenshot("web-panel-counting.png")

    def test_lb0_switch_stops_polling_while_cycles_go_on(self):
        switch = self.browser.find_element("id", "lb0")
        self.wait_for(lambda: "on" in switch.get_attribute("class").split(), "LB0 to show on")
        self.wait_for(lambda: (self.number("lw0") or 0) > 0, "polling to start")
        switch.click()
        self.wait_for(lambda: switch.get_attribute("aria-checked") == "false", "LB0 to show off")
        self.assertEqual(self.host.state()["memory"]["lb0"], 0)
        # A cycle already past its LB0 test may still store; two later ones cannot.
        self.wait_cycles_past(self.number("cycles") + 2)
        frozen = self.number("lw0")
        self.wait_cycles_past(self.number("cycles") + 5)
        self.assertEqual(self.number("lw0"), frozen, "LW0 moved with polling off")
        self.screenshot("web-panel-polling-off.png")
        switch.click()
        self.wait_for(lambda: (self.number("lw0") or 0) > frozen, "polling to resume")

    def test_simulator_fault_marks_the_frames(self):
        from selenium.webdriver.support.ui import Select
        self.wait_for(lambda: len(Select(self.browser.find_element("id", "sim-fault")).options) > 1,
                      "the simulator's faults to show")
        Select(self.browser.find_element("id", "sim-fault")).select_by_value("bad-crc")
        self.wait_for(lambda: self.host.state()["sim"]["fault"] == "bad-crc",
                      "the simulator to take the fault")
        self.assertTrue(self.host.state()["info"]["monitor"], "no line monitor behind the page")
        self.wait_for(lambda: self.browser.find_elements(
            "css selector", "#frames tbody tr.bad[data-kind='bad_crc']"),
            "the frame list to mark a bad CRC")
        # The line monitor's counts on the page go up with them.
        bad_crc = "#counts td[data-key='bad_crc']"
        self.wait_for(lambda: (lambda t: t.isdigit() and int(t) > 0)(
            self.browser.find_element("css selector", bad_crc).text),
            "the bad CRC count to go up")
        self.screenshot("web-panel-bad-crc.png")


    def test_timing_chart_and_histogram_show_the_line_and_its_time_out(self):
        def points(name, view=None):
            view = view or self.charts()
            return [p for p in view["timing"]["sets"][name]["data"] if p["y"] is not None]
        self.wait_for(lambda: len(points("turnaround")) >= 5 and len(points("period")) >= 5,
                      "turnarounds and cycle periods on the timing chart")
        # The driver's cycle sleeps 100 ms before each request.
        periods = sorted(p["y"] for p in points("period"))
        usual = periods[len(periods) // 2]
        self.assertGreaterEqual(usual, 100, periods)
        self.wait_for(lambda: sum(p["y"] for p in self.charts()["histogram"]["sets"]["replies"]
                                  ["data"]) >= 5, "replies in the histogram")
        view = self.charts()
        turnarounds = sorted(p["y"] for p in points("turnaround", view))
        self.assertEqual(sum(p["y"] for p in view["histogram"]["sets"]["replies"]["data"]),
                         len(turnarounds))
        self.assertEqual(view["figures"], [turnarounds[(len(turnarounds) + 1) // 2 - 1],
                                           turnarounds[-(-99 * len(turnarounds) // 100) - 1],
                                           turnarounds[-1]])
        # One time axis for both charts, a moment at the same place on each.
        self.assertEqual(view["chart"]["axes"]["x"], view["timing"]["axes"]["x"])

        # A silent slave: the time-outs sit on the time-out line, at the
        # wait that the trace says ran out.
        self.host.put("api/sim", {"fault": "silence every 3"})
        self.wait_for(lambda: self.browser.find_elements(
            "css selector", "#frames tbody tr[data-kind='timeout']"), "a time-out in the frames")
        said = self.browser.find_element(
            "css selector", "#frames tbody tr[data-kind='timeout'] td:nth-child(5)").text
        timeout = float(re.fullmatch(r"no reply within ([0-9.]+) ms", said).group(1))
        self.wait_for(lambda: points("timeout"), "the time-outs marked on the chart")
        self.assertEqual({p["y"] for p in points("timeout")}, {timeout})
        chart = self.charts()["timing"]
        self.assertEqual({p["y"] for p in chart["sets"]["wait"]["data"]}, {timeout})
        self.assertEqual(chart["sets"]["wait"]["label"], "time-out %.1f ms" % timeout)
        self.assertLess(timeout, chart["axes"]["y"]["max"], "the time-out line is off the chart")
        self.assertIn("%.1f ms" % timeout, self.text("timing-timeout"))
        # Periods stretch by the wait a time-out took, less the reply it missed.
        self.wait_for(lambda: max(p["y"] for p in points("period")) >= usual + timeout / 2,
                      "a cycle period with a time-out in it")
        self.host.put("api/sim", {"fault": "bad-crc every 4"})
        self.wait_for(lambda: len(points("bad_crc")) >= 3, "bad CRCs marked on the chart")
        self.screenshot("web-panel.png")

    def test_the_frames_filtered_by_bad_crc_are_those_alone(self):
        self.choose("frame-kind", "bad_crc")
        self.assertEqual(self.frame_rows(), [], "a bad CRC before the fault")
        self.choose("sim-fault", "bad-crc")
        self.wait_for(lambda: len(self.frame_rows()) >= 2, "bad CRCs in the filtered table")
        # New frames are filtered as they come, not only when it is chosen.
        shown = len(self.frame_rows())
        self.wait_for(lambda: len(self.frame_rows()) > shown, "more bad CRCs")
        rows = self.frame_rows()
        self.assertEqual({(kind, direction) for kind, direction, _ in rows}, {("bad_crc", "rx")})
        self.screenshot("web-panel-bad-crc-filter.png", "frames-card")
        # The frames on screen are in the capture that the page hands out.
        self.assertFalse(self.browser.find_element("id", "captures").get_attribute("hidden"))
        link = self.browser.find_element("id", "capture-jsonl").get_attribute("href")
        capture = self.browser.execute_async_script(
            "fetch(arguments[0]).then((r) => r.text().then((t) => arguments[1]([r.status, t])))",
            link)
        self.assertEqual(capture[0], 200)
        saved = [json.loads(line) for line in capture[1].splitlines()]
        self.assertEqual(saved[0]["type"], "capture")
        bad = {f["t_ms"] for f in saved[1:] if f["kind"] == "bad_crc"}
        self.assertLessEqual({t for _, _, t in rows}, bad)
        # Each way alone.
        self.choose("frame-dir", "tx")
        self.assertEqual(self.frame_rows(), [])
        self.choose("frame-kind", "")
        self.wait_for(lambda: self.frame_rows(), "requests in the table")
        self.assertEqual({(kind, d) for kind, d, _ in self.frame_rows()}, {("request", "tx")})

    def test_pause_holds_the_table_while_the_counts_go_on(self):
        self.wait_for(lambda: len(self.frame_rows()) >= 10, "frames in the table")
        self.browser.find_element("id", "frame-pause").click()
        held = self.table_text("frames")
        requests = self.count("requests")
        self.wait_for(lambda: self.count("requests") >= requests + 5, "the counts to go on")
        self.wait_for(lambda: (self.text("frame-paused").split() or ["0"])[0] not in ("", "0"),
                      "the frames held back to be counted")
        self.assertEqual(self.table_text("frames"), held, "the paused table moved")
        newest = self.frame_rows()[0][2]
        # A filter chosen while paused shows what had come by then.
        self.choose("frame-kind", "request")
        self.assertLessEqual(self.frame_rows()[0][2], newest)
        self.screenshot("web-panel-paused.png", "frames-card")
        self.browser.find_element("id", "frame-pause").click()
        self.wait_for(lambda: self.frame_rows()[0][2] > newest, "the table to go on")
        self.assertFalse(self.browser.find_element("id", "frame-paused").is_displayed())

    def test_the_token_becomes_a_cookie_no_script_can_read(self):
        # Cookies are kept per host, not per port: each panel's has its port in its name.
        name = "panel-host-%d" % self.host.address()[1]
        cookie = self.browser.get_cookie(name)
        self.assertIsNotNone(cookie, self.browser.get_cookies())
        self.assertEqual(cookie["value"], self.host.token)
        self.assertTrue(cookie["httpOnly"])
        self.assertEqual(cookie["sameSite"], "Strict")
        self.assertNotIn(self.host.token, self.browser.execute_script("return document.cookie"))
        # Without it the page shows nothing of the host's and says how to get in.
        self.browser.delete_all_cookies()
        self.browser.get(self.host.base)
        self.wait_for(lambda: self.browser.find_element("id", "locked").is_displayed(),
                      "the page to ask for its token")
        self.assertFalse(self.browser.find_element("id", "main").is_displayed())
        self.assertIn("panelctl url", self.text("locked"))
        self.screenshot("web-panel-locked.png")
        self.take_refusals(401)
        # A wrong token in the URL sets nothing.
        self.browser.get(self.host.base + "?token=" + "0" * 64)
        self.assertIn("not the panel's", self.browser.find_element("tag name", "body").text)
        self.assertEqual(self.browser.get_cookies(), [])
        self.take_refusals(401)

    def test_a_word_takes_what_panelctl_takes_and_shows_a_refusal(self):
        row = self.watch("LW10")
        field = row.find_element("css selector", "input")
        field.send_keys("0x4D2\n")
        self.wait_for(lambda: row.find_element("css selector", ".value-cell").text == "1234",
                      "LW10 to show 1234")
        self.assertEqual(self.host.get("api/lw/10")["value"], 1234)
        self.assertEqual(field.get_attribute("value"), "", "a taken value stays in the field")
        for junk in ["junk", "4D2", "70000"]:
            field.clear()
            field.send_keys(junk + "\n")
            refusal = row.find_element("css selector", ".refusal")
            self.wait_for(refusal.is_displayed, "the refusal of '%s' to show" % junk)
            self.assertIn("bad value \"%s\" for LW10" % junk, refusal.text)
            self.assertIn("refused", field.get_attribute("class").split())
            self.assertEqual(field.get_attribute("value"), junk, "the refused text was lost")
            self.assertEqual(self.host.get("api/lw/10")["value"], 1234)
        self.screenshot("web-panel-refused-value.png", "watch-card")
        self.take_refusals(400)

    def test_a_fault_plan_runs_its_course(self):
        from selenium.webdriver.common.keys import Keys
        from selenium.webdriver.support.ui import Select
        self.wait_for(lambda: len(Select(self.browser.find_element("id", "sim-fault")).options) > 1,
                      "the simulator's faults to show")
        before = self.host.state()["line"]["bad_crc"]
        self.browser.find_element("id", "sim-every").send_keys("2")
        # Long enough for a busy machine's page to show it while it runs.
        self.browser.find_element("id", "sim-for").send_keys("30")
        Select(self.browser.find_element("id", "sim-fault")).select_by_value("bad-crc")
        self.wait_for(lambda: self.host.state()["sim"]["fault"] == "bad-crc",
                      "the simulator to take the plan")
        sim = self.host.state()["sim"]
        self.assertEqual((sim["every"], sim["for_requests"]), (2, 30), sim)
        self.wait_for(lambda: "every 2" in self.text("sim-info"), "the page to show the plan")
        self.screenshot("web-panel-fault-plan.png", "sim")
        # Thirty requests later the plan has ended, and every second one had a bad CRC.
        self.wait_for(lambda: self.host.state()["sim"]["fault"] == "none", "the plan to end")
        self.wait_for(lambda: self.host.state()["line"]["bad_crc"] >= before + 15,
                      "the monitor to count the bad CRCs")
        self.assertEqual(self.host.state()["line"]["bad_crc"], before + 15)
        self.wait_for(lambda: Select(self.browser.find_element("id", "sim-fault"))
                      .first_selected_option.text == "none", "the page to show the plan's end")
        # The delay's milliseconds are asked for with the delay only.
        self.assertFalse(self.browser.find_element("id", "sim-delay").is_displayed())
        Select(self.browser.find_element("id", "sim-fault")).select_by_value("delay")
        self.wait_for(lambda: self.browser.find_element("id", "sim-delay").is_displayed(),
                      "the delay field to show")
        delay = self.browser.find_element("id", "sim-delay")
        # The field shows the delay in force, then takes what is typed over it.
        self.wait_for(lambda: delay.get_attribute("value") == str(
            self.host.state()["sim"]["delay_ms"]), "the delay in force to show")
        delay.send_keys(Keys.CONTROL, "a")
        delay.send_keys("40\n")
        self.wait_for(lambda: self.host.state()["sim"]["delay_ms"] == 40, "a delay of 40 ms")

    def load_page(self):
        """Loads the page afresh. Returns the time to its load event, the
        longest any of its requests waited for the first byte of its answer
        (ms), and when each file came, for a message."""
        self.browser.get(self.host.base)
        self.wait_for(lambda: self.text("connection") == "live", "the event stream to open")
        return self.browser.execute_script(
            "const n = performance.getEntriesByType('navigation')[0];"
            "const all = [n].concat(performance.getEntriesByType('resource'));"
            "const wait = Math.max(...all.map((r) => r.responseStart - r.requestStart));"
            "const came = all.map((r) => `${r.name.split('/').pop() || 'page'} `"
            "  + `${r.requestStart.toFixed(0)}-${r.responseStart.toFixed(0)}`"
            "  + `-${r.responseEnd.toFixed(0)}`);"
            "return [n.loadEventEnd - n.startTime, wait, came.join(', ')];")

    def test_the_page_loads_within_a_second_beside_idle_and_slow_clients(self):
        alone, _, _ = self.load_page()
        address = self.host.address()
        cycles = self.host.state()["cycles"]
        idle, slow = [], []
        try:
            for _ in range(300):
                idle.append(socket.create_connection(address))
            for _ in range(40):  # each sends a head that never ends
                s = socket.create_connection(address)
                s.sendall(b"GET / HTTP/1.1\r\nHost: x")
                slow.append(s)
            crowded, wait, came = self.load_page()
            print("page load: %.0f ms alone, %.0f ms beside 300 idle and 40 slow connections, "
                  "each request answered within %.0f ms" % (alone, crowded, wait),
                  file=sys.stderr)
            # The crowd holds up no request by a second, nor the page as a
            # whole: what the browser itself takes on a busy machine aside.
            self.assertLess(wait, 1000, came)
            self.assertLess(crowded, alone + 1000, came)
            self.wait_cycles_past(self.number("cycles") + 5)
            self.assertGreater(self.host.state()["cycles"], cycles + 5)
        finally:
            for s in idle + slow:
                s.close()


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--panel-host", required=True)
    parser.add_argument("--artifacts", default=os.path.join(os.getcwd(), "artifacts"))
    parser.add_argument("tests", nargs="*")
    ARGS = parser.parse_args()
    ARGS.chromium = find_program("PLC_CHROMIUM", "chromium", "chromium-browser")
    ARGS.chromedriver = find_program("PLC_CHROMEDRIVER", "chromedriver")
    missing = [name for name, path in [("chromium", ARGS.chromium),
                                       ("chromedriver (chromium-driver)", ARGS.chromedriver)]
               if path is None]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("selenium for %s (python3-selenium)" % sys.executable)
    if missing:
        print("SKIPPED: the browser test needs " + ", ".join(missing) +
              " (scripts/install-deps.sh installs them)")
        return SKIPPED
    names = ["WebPanelPage." + t for t in ARGS.tests] if ARGS.tests else ["WebPanelPage"]
    suite = unittest.defaultTestLoader.loadTestsFromNames(names, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        for _, reason in result.skipped:
            print("SKIPPED: " + reason)
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
