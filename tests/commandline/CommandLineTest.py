# SPDX-License-Identifier: MIT
"""The application and the test coordinator as a person meets them in a terminal: --help, --version, a
command line they do not take, and the application started where no display is. OSKEL_APP and
OSKEL_COORDINATOR name the built executables, OSKEL_VERSION the version they must report.
"""

import hashlib
import os
import subprocess
import tempfile
import time
import unittest

APP = os.environ.get("OSKEL_APP", "")
COORDINATOR = os.environ.get("OSKEL_COORDINATOR", "")
VERSION = os.environ.get("OSKEL_VERSION", "")
NO_X = ":4242"  # no X server listens there


def run(args, env=None, timeout=10):
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)


class TerminalTestCase(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="oskel-commandline-")
        self.addCleanup(folder.cleanup)
        self.home = folder.name
        # No display of the machine running the tests may leak in.
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "LANG": "C.UTF-8"}
        self.env.update({name: value for name, value in os.environ.items() if name.endswith("SAN_OPTIONS")})

    def assertRefused(self, result, status, *needles):
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertEqual(result.stdout, "")
        for needle in needles:
            self.assertIn(needle, result.stderr)


class ApplicationTest(TerminalTestCase):
    def test_help_names_the_variable_the_data_folder_and_qt_options(self):
        coordinator = "http://127.0.0.1:8123"
        key = hashlib.sha256(coordinator.encode()).hexdigest()
        default = os.path.join(self.home, ".local/share/Oskel Worker", key)
        # XDG_DATA_HOME, and the data folder the help names for it: a relative value is no value.
        for dataHome, folder in ((None, default), ("/srv/data", os.path.join("/srv/data/Oskel Worker", key)),
                                 ("relative/data", default), ("", default)):
            with self.subTest(XDG_DATA_HOME=dataHome):
                env = dict(self.env, OSKEL_TEST_COORDINATOR=coordinator)
                if dataHome is not None:
                    env["XDG_DATA_HOME"] = dataHome
                result = run([APP, "--help"], env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith("Usage: OskelWorker "), result.stdout)
                for needle in (f"Oskel Worker {VERSION} ", "--help", "--version", "--headless", "--start",
                               "oskelctl", "OSKEL_TEST_COORDINATOR", "-platform offscreen",
                               "${XDG_DATA_HOME:-~/.local/share}/Oskel Worker/", folder):
                    self.assertIn(needle, result.stdout)
                self.assertNotIn("relative/data", result.stdout)
                self.assertNotIn("<executable_name>", result.stdout)

    def test_version_is_the_project_version(self):
        for args in (["--version"], ["-v"], ["-platform", "offscreen", "--version"]):
            with self.subTest(args=args):
                result = run([APP, *args], env=self.env)
                self.assertEqual((result.returncode, result.stdout), (0, f"OskelWorker {VERSION}\n"))

    def test_refuses_what_it_does_not_take(self):
        for args, needle in ((["--coordinator", "x"], "'coordinator'"), (["somefile"], '"somefile"'),
                             (["-platform"], "platform"), (["--start"], "only with --headless")):
            with self.subTest(args=args):
                result = run([APP, *args], env=self.env)
                self.assertRefused(result, 2, needle, "--help")

    def test_without_a_display_says_so_in_one_line(self):
        cases = (
            ({}, "DISPLAY is unset and WAYLAND_DISPLAY is unset"),
            ({"DISPLAY": NO_X}, f"DISPLAY={NO_X} names no server that accepts a connection"),
            ({"DISPLAY": NO_X, "QT_QPA_PLATFORM": "xcb"}, f"DISPLAY={NO_X} names no server"),
            ({"WAYLAND_DISPLAY": "wayland-42", "XDG_RUNTIME_DIR": self.home},
             "WAYLAND_DISPLAY=wayland-42 names no server"),
        )
        for extra, needle in cases:
            with self.subTest(extra=extra):
                result = run([APP], env=dict(self.env, **extra))
                self.assertRefused(result, 1, "needs a graphical desktop session", needle)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)

    def test_headless_needs_no_display_but_a_session_bus(self):
        runtime = tempfile.mkdtemp(dir=self.home)
        result = run([APP, "--headless"], env=dict(self.env, XDG_RUNTIME_DIR=runtime))
        self.assertRefused(result, 1, "needs a session bus")
        self.assertNotIn("graphical desktop session", result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)

    def test_offscreen_platform_starts_without_a_display(self):
        for args, extra in ((["-platform", "offscreen"], {}), ([], {"QT_QPA_PLATFORM": "offscreen"})):
            with self.subTest(args=args, extra=extra):
                runtime = tempfile.mkdtemp(dir=self.home)
                env = dict(self.env, XDG_RUNTIME_DIR=runtime, OSKEL_TEST_COORDINATOR="http://127.0.0.1:9", **extra)
                app = subprocess.Popen([APP, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       text=True)
                try:
                    # A refused start ends within milliseconds; a started one runs until it is told to quit.
                    time.sleep(1)
                    self.assertIsNone(app.poll(), "the application did not keep running")
                finally:
                    app.terminate()
                    _, errors = app.communicate(timeout=10)
                self.assertNotIn("needs a graphical desktop session", errors)


class CoordinatorTest(TerminalTestCase):
    def test_help_and_version(self):
        result = run([COORDINATOR, "--help"], env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        for option in ("--port", "--data", "--port-file", "--tasks", "--busy-limit", "--task-seconds",
                       "--stale-bound", "--patience", "--version"):
            with self.subTest(option):
                self.assertIn(option, result.stdout)
        result = run([COORDINATOR, "--version"], env=self.env)
        self.assertEqual((result.returncode, result.stdout), (0, f"oskel-coordinator {VERSION}\n"))

    def test_each_bad_argument_is_named(self):
        data = os.path.join(self.home, "data")
        cases = (
            ([], "--port is required"),
            (["--port", "0"], "--data is required"),
            (["--port"], "--port"),
            (["--port", "x", "--data", data], "--port"),
            (["--port", "65536", "--data", data], "65536"),
            (["--port", "0", "--data", ""], "--data"),
            (["--port", "0", "--data", data, "--busy-limit", "-1"], "--busy-limit"),
            (["--port", "0", "--data", data, "--task-seconds", "soon"], "--task-seconds"),
            (["--port", "0", "--data", data, "--stale-bound", "-1"], "--stale-bound"),
            (["--port", "0", "--data", data, "--patience", "0"], "--patience"),
            (["--port", "0", "--data", data, "--bogus"], "--bogus"),
            (["--port", "0", "--data", data, "stray"], "stray"),
        )
        for args, needle in cases:
            with self.subTest(args=args):
                result = run([COORDINATOR, *args], env=self.env)
                self.assertRefused(result, 64, "oskel-coordinator: ", needle, "--help")
        self.assertFalse(os.path.exists(data), "a refused command line started nothing")


if __name__ == "__main__":
    unittest.main()
