"""The Debian package as a person gets it: unpacked with dpkg -x, its application started on a virtual
display and driven through its accessibility tree, the way assistive technology drives it.

The offscreen platform exposes no accessibility tree, so the window runs on Xvfb instead, just as headless.
Each run brings its own display and session bus (which starts the accessibility bus), so runs in parallel
and a desktop the tests were started from never meet. OSKEL_PACKAGE_DIR names the folder holding the built
oskel-worker_*.deb.
"""

import ctypes
import glob
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

APP = "usr/bin/OskelWorker"
WORKER = "usr/libexec/OskelWorker/worker/oskel-worker"
COORDINATOR = "usr/libexec/OskelWorker/oskel-coordinator"
APP_ID = "org.oskel.Worker"
UNREACHABLE = "http://127.0.0.1:9"

_libc = ctypes.CDLL(None, use_errno=True)


def _dieWithParent():
    # A test killed by CTest's timeout takes its display, coordinator and application with it.
    PR_SET_PDEATHSIG = 1
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _start(args, **kwargs):
    return subprocess.Popen(args, preexec_fn=_dieWithParent, **kwargs)


def _stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def _waitFor(what, probe, timeout):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.1)


def _package():
    debs = glob.glob(os.path.join(os.environ["OSKEL_PACKAGE_DIR"], "oskel-worker_*.deb"))
    if len(debs) != 1:
        raise AssertionError(f"expected one oskel-worker package, found {debs}")
    return debs[0]


class Window:
    """The application's accessibility tree, re-read on every look so that changed texts are seen."""

    def __init__(self, application):
        self.application = application

    def _nodes(self):
        Atspi.Accessible.clear_cache(self.application)
        pending = [self.application]
        while pending:
            node = pending.pop()
            yield node
            pending.extend(node.get_child_at_index(i) for i in reversed(range(node.get_child_count())))

    def texts(self):
        return [node.get_name() for node in self._nodes() if node.get_role() == Atspi.Role.LABEL]

    def press(self, name):
        for node in self._nodes():
            if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == name:
                with warnings.catch_warnings():
                    # Debian 12's bindings mark the action calls deprecated, with no replacement yet.
                    warnings.simplefilter("ignore", DeprecationWarning)
                    for index in range(Atspi.Action.get_n_actions(node)):
                        if Atspi.Action.get_action_name(node, index) == "Press":
                            Atspi.Action.do_action(node, index)
                            return
        raise AssertionError(f'no "{name}" button in {self.texts()}')

    def waitForText(self, text, timeout, failures=()):
        """Waits until a label reads `text`; gives up at once when one reads any of `failures`."""
        deadline = time.monotonic() + timeout
        while True:
            shown = self.texts()
            if text in shown:
                return
            if any(failure in shown for failure in failures) or time.monotonic() > deadline:
                raise AssertionError(f'"{text}" did not appear; the window shows {shown}')
            time.sleep(0.1)


def _startWithReadyLine(args, env=None):
    """Starts a server that writes one line to a descriptor when it is ready, and returns it with that line."""
    readable, writable = os.pipe()
    server = _start([arg.format(fd=writable) for arg in args], pass_fds=(writable,), env=env,
                    stderr=subprocess.DEVNULL)
    os.close(writable)
    with os.fdopen(readable) as pipe:
        line = pipe.readline().strip()
    if not line:
        _stop(server)
        raise AssertionError(f"{args[0]} did not start")
    return server, line


class UnpackedPackageTestCase(unittest.TestCase):
    """Each test gets the package unpacked afresh, to change as it likes."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="oskel-package-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.root = os.path.join(self.scratch, "root")
        subprocess.run(["dpkg-deb", "-x", _package(), self.root], check=True)
        self.data = os.path.join(self.scratch, "data")

    def path(self, relative):
        return os.path.join(self.root, relative)


class PackageLayoutTest(UnpackedPackageTestCase):
    def test_package_installs_each_file_in_its_place(self):
        for relative in (APP, WORKER, COORDINATOR):
            with self.subTest(relative):
                self.assertTrue(os.access(self.path(relative), os.X_OK), relative)
        for relative in (f"usr/share/applications/{APP_ID}.desktop",
                         f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
                         f"usr/share/metainfo/{APP_ID}.metainfo.xml"):
            with self.subTest(relative):
                self.assertTrue(os.path.isfile(self.path(relative)), relative)
        self.assertTrue(glob.glob(self.path("usr/share/OskelWorker/coordinator-tasks/*.json")),
                        "the coordinator's task sets are missing")
        self.assertEqual(sorted(os.listdir(self.path("usr/bin"))), ["OskelWorker"], "only the application is on PATH")

        # The launcher entry, its icon and the metadata agree with each other as installed.
        subprocess.run(["appstreamcli", "validate-tree", "--no-net", os.path.join(self.root, "usr")], check=True)

        depends = subprocess.run(["dpkg-deb", "-f", _package(), "Depends"], check=True, capture_output=True,
                                 text=True).stdout
        for library in ("libc6", "libqt6widgets6", "libssl3"):
            with self.subTest(library):
                self.assertIn(library, depends, "dependencies are computed from the binaries")


class InstalledAppTest(UnpackedPackageTestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = tempfile.mkdtemp(prefix="oskel-package-session-")
        cls.addClassCleanup(shutil.rmtree, cls.session, ignore_errors=True)
        display, number = _startWithReadyLine(
            ["Xvfb", "-displayfd", "{fd}", "-nolisten", "tcp", "-screen", "0", "1024x900x24"])
        cls.addClassCleanup(_stop, display)
        runtime = os.path.join(cls.session, "runtime")
        os.mkdir(runtime, 0o700)
        # The accessibility bus puts its socket in the runtime folder, and announces itself on this display.
        cls.sessionEnv = {"PATH": "/usr/bin:/bin", "HOME": cls.session, "XDG_RUNTIME_DIR": runtime,
                          "DISPLAY": ":" + number}
        bus, address = _startWithReadyLine(["dbus-daemon", "--session", "--nofork", "--print-address={fd}"],
                                           env=cls.sessionEnv)
        cls.addClassCleanup(_stop, bus)
        cls.sessionEnv["DBUS_SESSION_BUS_ADDRESS"] = address
        # What this process's accessibility client connects through.
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)
        os.environ.update(cls.sessionEnv)

    def startCoordinator(self):
        portFile = os.path.join(self.scratch, "port")
        coordinator = _start([self.path(COORDINATOR), "--port", "0", "--port-file", portFile,
                              "--data", os.path.join(self.scratch, "coordinator")])
        self.addCleanup(_stop, coordinator)
        _waitFor("the coordinator's port", lambda: os.path.exists(portFile) and os.path.getsize(portFile) > 0, 10)
        with open(portFile) as f:
            return f"http://127.0.0.1:{f.read().strip()}"

    def startApp(self, coordinator):
        env = dict(self.sessionEnv,
                   LANG="C.UTF-8",
                   HOME=os.path.join(self.scratch, "home"),
                   XDG_DATA_HOME=self.data,
                   XDG_CONFIG_HOME=os.path.join(self.scratch, "config"),
                   QT_QPA_PLATFORM="xcb",
                   # No desktop here turns the accessibility bus on, so the application is told to use it.
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   OSKEL_TEST_COORDINATOR=coordinator)
        app = _start([self.path(APP)], env=env)
        self.addCleanup(_stop, app)

        def application():
            desktop = Atspi.get_desktop(0)
            for index in range(desktop.get_child_count()):
                candidate = desktop.get_child_at_index(index)
                if candidate is not None and candidate.get_process_id() == app.pid:
                    return candidate
            self.assertIsNone(app.poll(), "the installed application exited at start")
            return None

        window = Window(_waitFor("the window", application, 15))
        window.waitForText("Ready", 10)
        return app, window

    def test_start_runs_the_installed_worker(self):
        coordinator = self.startCoordinator()
        app, window = self.startApp(coordinator)

        window.press("Start contributing")
        window.waitForText("Completed: 1", 30, failures=("Needs attention", "The bundled worker is missing."))

        states = glob.glob(os.path.join(self.data, "Oskel Worker", "*", "workflow-state.json"))
        self.assertEqual(len(states), 1, "the worker made one data folder for the coordinator")
        with open(states[0]) as f:
            json.load(f)

        window.press("Quit")
        self.assertEqual(app.wait(timeout=10), 0)

    def test_missing_worker_is_shown(self):
        os.remove(self.path(WORKER))
        _, window = self.startApp(UNREACHABLE)

        window.press("Start contributing")
        window.waitForText("The bundled worker is missing.", 10)


if __name__ == "__main__":
    unittest.main()
