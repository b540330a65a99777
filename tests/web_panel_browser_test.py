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
        self.url = None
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
            m = re.search(r"web panel on (http://\S+)", line)
            if m:
                self.url = m.group(1)
                self.ready.set()
        self.ready.set()

    def output(self):
        return "".join(self.lines)

    def state(self):
        with urllib.request.urlopen(self.url + "api/state", timeout=5) as r:
            return json.load(r)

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
    def setUp(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.host = Host()
        self.addCleanup(self.host.stop)
        self.profile = tempfile.mkdtemp(prefix="web-panel-chromium-")
        self.addCleanup(shutil.rmtree, self.profile, True)
        options = webdriver.ChromeOptions()
        options.binary_location = ARGS.chromium
        for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-dev-shm-usage", "--window-size=1280,1100",
                     "--user-data-dir=" + self.profile]:
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium refuses its sandbox as root
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.browser = webdriver.Chrome(service=Service(executable_path=ARGS.chromedriver),
                                        options=options)
        self.addCleanup(self.browser.quit)
        self.browser.get(self.host.url)
        self.wait_for(lambda: self.text("connection") == "live", "the event stream to open")

    def tearDown(self):
        # Script errors and refused resources (a CSP violation, a missing
        # asset) show in the console; the page must run without any.
        severe = [e["message"] for e in self.browser.get_log("browser")
                  if e.get("level") == "SEVERE"]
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

    def screenshot(self, name):
        os.makedirs(ARGS.artifacts, exist_ok=True)
        path = os.path.join(ARGS.artifacts, name)
        self.assertTrue(self.browser.save_screenshot(path), path)
        print("screenshot:", path, file=sys.stderr)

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
        self.screenshot("web-panel.png")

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
