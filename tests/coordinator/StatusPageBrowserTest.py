# SPDX-License-Identifier: MIT
"""The coordinator's public page in headless Chromium, served by a real coordinator that real workers
have fed with results: the charts and the tables hold the figures of /v1/stats, the stylesheet passes
the page's policy, a screenshot is made, and the page answers while judging is saturated.
OSKEL_COORDINATOR, OSKEL_WORKER and OSKEL_CHROMIUM name the programs.
"""

import html.parser
import json
import os
import secrets
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

COORDINATOR = os.environ.get("OSKEL_COORDINATOR", "")
WORKER = os.environ.get("OSKEL_WORKER", "")
CHROMIUM = os.environ.get("OSKEL_CHROMIUM", "chromium")


class Element:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent, self.children, self.text = tag, dict(attrs), parent, [], ""

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()

    def find_all(self, tag, **attrs):
        return [e for e in self.walk() if e.tag == tag and all(e.attrs.get(k) == v for k, v in attrs.items())]

    def classes(self):
        return self.attrs.get("class", "").split()

    def all_text(self):
        return self.text + "".join(child.all_text() for child in self.children)


class Tree(html.parser.HTMLParser):
    """The DOM that Chromium dumped, as a tree of elements; text is kept unescaped, as the DOM holds it."""

    VOID = {"meta", "link", "br", "img", "input", "hr", "col", "source", "wbr", "area", "base", "embed"}

    def __init__(self, markup):
        super().__init__(convert_charrefs=True)
        self.root = Element("#root", {}, None)
        self.current = self.root
        self.feed(markup)

    def handle_starttag(self, tag, attrs):
        element = Element(tag, attrs, self.current)
        self.current.children.append(element)
        if tag not in self.VOID:
            self.current = element

    def handle_startendtag(self, tag, attrs):
        self.current.children.append(Element(tag, attrs, self.current))

    def handle_endtag(self, tag):
        node = self.current
        while node is not self.root and node.tag != tag:
            node = node.parent
        if node is not self.root:
            self.current = node.parent

    def handle_data(self, data):
        self.current.text += data


def get(url, timeout=10):
    with urllib.request.urlopen(url, timeout=timeout) as response:
        return response.status, dict(response.headers), response.read()


def post(url, credential, timeout=10):
    request = urllib.request.Request(url, data=b"{}", method="POST", headers={
        "Authorization": "Bearer " + credential, "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return response.status
    except urllib.error.HTTPError as error:
        return error.code


def chromium(folder, *args, timeout=60):
    """One headless run in a profile of its own; no debugging port is opened."""
    profile = tempfile.mkdtemp(prefix="profile-", dir=folder)
    command = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--user-data-dir=" + profile,
               "--enable-logging=stderr", "--v=0", *args]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, cwd=folder)


def percent(share):
    """A share as the page writes it; a kind with no checkpoint yet has none."""
    return "—" if share is None else f"{share * 100:.2f} %"


def png_size(path):
    with open(path, "rb") as file:
        head = file.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return struct.unpack(">II", head[16:24])


class Coordinator:
    def __init__(self, folder, *extra):
        port_file = os.path.join(folder, "port")
        self.process = subprocess.Popen(
            [COORDINATOR, "--port", "0", "--data", os.path.join(folder, "data"), "--port-file", port_file,
             *extra], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("the coordinator did not start")
            time.sleep(0.05)
        with open(port_file) as file:
            self.url = "http://127.0.0.1:" + file.read().strip()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=20)


def run_workers(folder, url, workers, runs=None, stop=None):
    """Each worker runs its tasks one after another, `runs` times or until `stop` is set."""
    def loop(index):
        data = os.path.join(folder, f"worker-{index}")
        n = 0
        while (runs is None or n < runs) and not (stop and stop.is_set()):
            subprocess.run([WORKER, "--data-dir", data, "--coordinator", url], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
            n += 1
    threads = [threading.Thread(target=loop, args=(i,), daemon=True) for i in range(workers)]
    for thread in threads:
        thread.start()
    return threads


class StatusPageBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder_holder = tempfile.TemporaryDirectory(prefix="oskel-status-page-")
        cls.folder = cls.folder_holder.name
        cls.coordinator = Coordinator(cls.folder)
        for thread in run_workers(cls.folder, cls.coordinator.url, workers=3, runs=15):
            thread.join()

    @classmethod
    def tearDownClass(cls):
        cls.coordinator.stop()
        cls.folder_holder.cleanup()

    def stats(self):
        status, _, body = get(self.coordinator.url + "/v1/stats")
        self.assertEqual(status, 200)
        return json.loads(body)

    def test_charts_and_tables_show_the_figures_of_stats(self):
        before = self.stats()
        result = chromium(self.folder, "--dump-dom", self.coordinator.url + "/")
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        after = self.stats()
        # The workers are done, so only the clock moves between the reads.
        for figure in ("kinds", "credit", "revision"):
            self.assertEqual(before[figure], after[figure], figure)
        self.assertEqual(before["tasks"]["all"], after["tasks"]["all"])
        stats = after
        self.assertGreaterEqual(len([k for k in stats["kinds"] if k["series"]]), 2,
                                "the workers made checkpoints of two kinds at least")
        dom = Tree(result.stdout).root
        self.assertEqual(dom.find_all("script"), [])
        self.assertNotIn("Content Security Policy", result.stderr, "the page's policy blocked something")

        for chart, axis in (("chart-time", "at"), ("chart-work", "handedOut")):
            svgs = dom.find_all("svg", id=chart)
            self.assertEqual(len(svgs), 1, chart)
            for kind in stats["kinds"]:
                with self.subTest(chart=chart, kind=kind["kind"]):
                    shown = [(c.attrs["data-x"], c.attrs["data-revision"], c.attrs["data-accuracy"])
                             for c in svgs[0].find_all("circle", **{"data-kind": kind["kind"]})]
                    expected = [(json.dumps(p[axis]), json.dumps(p["revision"]), json.dumps(p["testAccuracy"]))
                                for p in kind["series"]]
                    self.assertEqual(shown, expected)
                    self.assertEqual(len(svgs[0].find_all("polyline")), len(stats["kinds"]))

        for kind in stats["kinds"]:
            with self.subTest(table=kind["kind"]):
                tables = dom.find_all("table", **{"data-kind": kind["kind"]})
                self.assertEqual(len(tables), 1)
                self.assertEqual(tables[0].find_all("caption")[0].all_text(), kind["kind"])
                rows = [[td.all_text() for td in tr.find_all("td")] for tr in tables[0].find_all("tbody")[0].find_all("tr")]
                expected = [[time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(p["at"])), str(p["handedOut"]),
                             str(p["revision"]), percent(p["testAccuracy"]), percent(p["validationAccuracy"])]
                            for p in kind["series"]]
                self.assertEqual(rows, expected)
            with self.subTest(summary=kind["kind"]):
                row = dom.find_all("tr", **{"data-kind": kind["kind"]})[0]
                cells = [c.all_text() for c in row.children]
                self.assertEqual(cells, [kind["kind"], kind["state"], percent(kind["testAccuracy"]),
                                         percent(kind["validationAccuracy"]),
                                         str(kind["revision"]) if kind["revision"] else "—", kind["taskId"] or ""])

        tasks = {row.attrs["data-count"]: [td.all_text() for td in row.find_all("td")]
                 for row in dom.find_all("tr") if "data-count" in row.attrs}
        self.assertEqual(set(tasks), set(stats["tasks"]["all"]))
        for name, cells in tasks.items():
            self.assertEqual(cells, [str(stats["tasks"]["lastHour"][name]), str(stats["tasks"]["all"][name])], name)

        credit = dom.find_all("table", id="credit")[0].find_all("tbody")[0].find_all("tr")
        self.assertEqual(len(credit), len(stats["credit"]["rows"]))
        self.assertGreater(len(credit), 0)
        for row, figures in zip(credit, stats["credit"]["rows"]):
            cells = row.find_all("td")
            self.assertEqual([cells[0].all_text(), cells[1].all_text(), cells[2].all_text()],
                             [str(figures["rank"]), figures["accountId"], str(figures["units"])])
            link = row.find_all("a")[0].attrs["href"]
            self.assertEqual(link, figures["records"])
            # The link leads to the account's signed records, one for each unit.
            _, _, body = get(self.coordinator.url + link)
            records = json.loads(body)["records"]
            self.assertEqual(sum(r["units"] for r in records), figures["units"])
            self.assertTrue(all(r["signature"] for r in records))

    def test_page_is_served_under_its_policy_and_a_screenshot_is_made(self):
        status, headers, body = get(self.coordinator.url + "/")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
        policy = headers["Content-Security-Policy"]
        self.assertIn("default-src 'none'", policy)
        self.assertNotIn("unsafe", policy)
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        self.assertNotIn(b"<script", body)

        shot = os.path.join(self.folder, "page.png")
        result = chromium(self.folder, "--hide-scrollbars", "--window-size=1280,2000", "--screenshot=" + shot,
                          self.coordinator.url + "/")
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        self.assertNotIn("Content Security Policy", result.stderr)
        self.assertEqual(png_size(shot), (1280, 2000))
        # A blank page compresses to a few kilobytes; charts, tables and text do not.
        self.assertGreater(os.path.getsize(shot), 40_000)

    def test_page_answers_while_judging_is_saturated(self):
        folder = tempfile.mkdtemp(prefix="busy-", dir=self.folder)
        coordinator = Coordinator(folder, "--busy-limit", "2")
        self.addCleanup(coordinator.stop)
        stop = threading.Event()
        busy = []

        def flood():
            # Task requests from registered accounts keep the handler queue at its limit.
            credential = secrets.token_hex(32)
            post(coordinator.url + "/v1/hello", credential)
            while not stop.is_set():
                if post(coordinator.url + "/v1/tasks", credential) == 503:
                    busy.append(1)

        threads = run_workers(folder, coordinator.url, workers=8, stop=stop)
        threads += [threading.Thread(target=flood, daemon=True) for _ in range(16)]
        for thread in threads[8:]:
            thread.start()
        self.addCleanup(lambda: [stop.set(), [t.join(timeout=60) for t in threads]])

        deadline = time.monotonic() + 30
        while not busy and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(busy, "the coordinator was never saturated")
        slowest = 0.0
        for _ in range(20):
            started = time.monotonic()
            status, _, body = get(coordinator.url + "/", timeout=5)
            slowest = max(slowest, time.monotonic() - started)
            self.assertEqual(status, 200)
            self.assertIn(b"<svg", body)
        busy_before = len(busy)
        result = chromium(folder, "--dump-dom", coordinator.url + "/")
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        self.assertEqual(len(Tree(result.stdout).root.find_all("svg", id="chart-time")), 1)
        self.assertGreater(len(busy), busy_before, "judging was saturated all along")
        print(f"page while saturated: slowest of 20 loads {slowest * 1000:.1f} ms, {len(busy)} busy answers",
              file=sys.stderr)
        self.assertLess(slowest, 2.0)

    def test_a_flood_of_page_requests_leaves_workers_served(self):
        folder = tempfile.mkdtemp(prefix="flood-", dir=self.folder)
        coordinator = Coordinator(folder)
        self.addCleanup(coordinator.stop)
        stop = threading.Event()
        answers = {}

        def flood():
            while not stop.is_set():
                try:
                    status, _, _ = get(coordinator.url + "/", timeout=5)
                except urllib.error.HTTPError as error:
                    status = error.code
                answers[status] = answers.get(status, 0) + 1

        threads = [threading.Thread(target=flood, daemon=True) for _ in range(32)]
        for thread in threads:
            thread.start()
        self.addCleanup(lambda: [stop.set(), [t.join(timeout=30) for t in threads]])
        for run in range(5):
            result = subprocess.run([WORKER, "--data-dir", os.path.join(folder, "worker"), "--coordinator",
                                     coordinator.url], capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stdout)
            self.assertIn(json.loads(result.stdout)["status"], ("accepted", "rejected", "stale"))
        self.assertGreater(answers.get(200, 0), 0)
        self.assertEqual(set(answers) - {200, 503}, set())
        print(f"page flood while 5 worker runs: {answers}", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
