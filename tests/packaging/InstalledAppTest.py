# SPDX-License-Identifier: MIT
"""The Debian package as a person gets it: unpacked with dpkg -x, its application started on a virtual
display and driven through its accessibility tree, the way assistive technology drives it (see
tests/harness/desktop_session.py). OSKEL_PACKAGE_DIR names the folder holding the built oskel-worker_*.deb.
"""

import glob
import gzip
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from desktop_session import installLayout, sessionForClass, start, startCoordinator, stop  # noqa: E402

# The package installs below /usr.
LAYOUT = {name: os.path.join("usr", relative) for name, relative in installLayout().items()}
APP = LAYOUT["application"]
WORKER = LAYOUT["worker"]
COORDINATOR = LAYOUT["coordinator"]
APP_ID = "org.oskel.Worker"
UNREACHABLE = "http://127.0.0.1:9"


def _package():
    debs = glob.glob(os.path.join(os.environ["OSKEL_PACKAGE_DIR"], "oskel-worker_*.deb"))
    if len(debs) != 1:
        raise AssertionError(f"expected one oskel-worker package, found {debs}")
    return debs[0]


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
                         f"usr/share/metainfo/{APP_ID}.metainfo.xml",
                         "usr/share/man/man1/oskelctl.1.gz",
                         "usr/share/bash-completion/completions/oskelctl"):
            with self.subTest(relative):
                self.assertTrue(os.path.isfile(self.path(relative)), relative)
        # What D-Bus activation and systemd start is the installed application, by its absolute path.
        for relative, line in ((f"usr/share/dbus-1/services/{APP_ID}.service", f"Exec=/{APP}"),
                               ("usr/lib/systemd/user/oskel-worker.service", f"ExecStart=/{APP} --headless"),
                               ("usr/lib/systemd/user/oskel-worker-contributing.service",
                                f"ExecStart=/{APP} --headless --start")):
            with self.subTest(relative), open(self.path(relative)) as f:
                self.assertIn(line, f.read().splitlines())
        self.assertTrue(glob.glob(self.path(os.path.join(LAYOUT["taskSets"], "*.json"))),
                        "the coordinator's task sets are missing")
        self.assertEqual(sorted(os.listdir(self.path(os.path.dirname(APP)))), ["OskelWorker", "oskel-offline", "oskelctl"],
                         "only the application, its offline trial and its control tool are on PATH")

        # The launcher entry, its icon and the metadata agree with each other as installed.
        subprocess.run(["appstreamcli", "validate-tree", "--no-net", os.path.join(self.root, "usr")], check=True)

        depends = subprocess.run(["dpkg-deb", "-f", _package(), "Depends"], check=True, capture_output=True,
                                 text=True).stdout
        for library in ("libc6", "libqt6widgets6", "libssl3", "libcurl4", "libmicrohttpd12"):
            with self.subTest(library):
                self.assertIn(library, depends, "dependencies are computed from the binaries")
        self.assertNotIn("libqt6svg6", depends, "the window's icon is embedded as PNG and needs no image plugin")
        recommends = subprocess.run(["dpkg-deb", "-f", _package(), "Recommends"], check=True, capture_output=True,
                                    text=True).stdout
        self.assertIn("dbus-user-session", recommends, "a machine without a desktop needs it for a user bus")


    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_user_units_pass_systemd_analyze_verify(self):
        units = os.path.join(self.scratch, "units")
        os.mkdir(units)
        runtime = os.path.join(self.scratch, "runtime")
        os.mkdir(runtime, 0o700)
        installed = self.path("usr/lib/systemd/user")
        for name in os.listdir(installed):
            with open(os.path.join(installed, name)) as f:
                unit = f.read()
            # The programs as unpacked here, since verify looks for them on this machine.
            with open(os.path.join(units, name), "w") as f:
                f.write(unit.replace("=/usr/", f"={self.root}/usr/"))
        self.assertEqual(sorted(os.listdir(units)), ["oskel-coordinator.service", "oskel-worker-contributing.service",
                                                     "oskel-worker.service"])
        result = subprocess.run(["systemd-analyze", "verify", "--user", "--man=no",
                                 *sorted(glob.glob(os.path.join(units, "*")))],
                                env=dict(os.environ, XDG_RUNTIME_DIR=runtime, SYSTEMD_LOG_LEVEL="notice"),
                                capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""), result.stdout)
        for name in os.listdir(units):
            with self.subTest(name), open(os.path.join(units, name)) as f:
                lines = f.read().splitlines()
            for setting in ("NoNewPrivileges=yes", "PrivateUsers=yes", "PrivateTmp=yes", "Restart=on-failure",
                            "StartLimitBurst=5"):
                self.assertIn(setting, lines)

    def test_documents_and_icons_are_the_kind_debian_expects(self):
        doc = self.path("usr/share/doc/oskel-worker")
        with open(os.path.join(doc, "copyright")) as f:
            copyright = f.read()
        self.assertTrue(copyright.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"), "machine-readable")
        for name in ("License: Expat", "License: BSD-3-clause", "nlohmann", "CLI11"):
            with self.subTest(name):
                self.assertIn(name, copyright)

        version = subprocess.run(["dpkg-deb", "-f", _package(), "Version"], check=True, capture_output=True,
                                 text=True).stdout.strip()
        for relative in ("usr/share/doc/oskel-worker/changelog.gz", "usr/share/man/man1/OskelWorker.1.gz"):
            with self.subTest(relative), open(self.path(relative), "rb") as f:
                header = f.read(10)
                # gzip -9n: no file name or time stamp, so the same sources give the same package.
                self.assertEqual(header[:3], b"\x1f\x8b\x08")
                self.assertEqual(header[3] & 0x08, 0, "no original file name")
                self.assertEqual(header[4:8], b"\0\0\0\0", "no time stamp")
                self.assertEqual(header[8], 2, "best compression")
        with gzip.open(self.path("usr/share/doc/oskel-worker/changelog.gz"), "rt") as f:
            self.assertTrue(f.readline().startswith(f"oskel-worker ({version}) "), "the top entry is this version")
        with gzip.open(self.path("usr/share/man/man1/OskelWorker.1.gz"), "rt") as f:
            manual = f.read()
        for section in ("ENVIRONMENT", "FILES", "EXIT STATUS", "OSKEL_TEST_COORDINATOR", "oskel\\-coordinator"):
            with self.subTest(section):
                self.assertIn(section, manual)

        for size in (16, 22, 24, 32, 48, 64, 128, 256):
            with self.subTest(size=size), open(self.path(f"usr/share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png"),
                                                "rb") as f:
                header = f.read(24)
                self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual(struct.unpack(">II", header[16:24]), (size, size))

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_finds_nothing_to_mend(self):
        result = subprocess.run(["lintian", "--display-info", "--pedantic", "--no-tag-display-limit", _package()],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        tags = [line for line in result.stdout.splitlines() if re.match(r"^[EWIP]: ", line)]
        if os.environ.get("OSKEL_HARDENED") != "1":
            # A sanitizer or debug build is neither hardened nor what ships, and its runtime brings notes of
            # its own; its package must still be free of errors and warnings.
            tags = [tag for tag in tags if tag.startswith(("E:", "W:"))]
        self.assertEqual(tags, [])


class InstalledAppTest(UnpackedPackageTestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = sessionForClass(cls, "oskel-package-session-")

    def startCoordinator(self):
        coordinator, address = startCoordinator(self.path(COORDINATOR), os.path.join(self.scratch, "coordinator"))
        self.addCleanup(stop, coordinator)
        return address

    def startApp(self, coordinator):
        app = start([self.path(APP)], env=self.session.appEnv(self.scratch, self.data, coordinator))
        self.addCleanup(stop, app)
        window = self.session.window(app, 15)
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

    def test_offline_trial_keeps_its_coordinator_address_and_counters(self):
        # The trial and its unit name the programs by their installed paths, which are unpacked here.
        trial = self.path(os.path.join(os.path.dirname(APP), "oskel-offline"))
        unit = self.path("usr/lib/systemd/user/oskel-coordinator.service")
        for path in (trial, unit):
            with open(path) as f:
                text = f.read().replace("/usr/", f"{self.root}/usr/")
            with open(path, "w") as f:
                f.write(text)
        bin = os.path.join(self.scratch, "bin")
        os.mkdir(bin)
        # A user manager for this one service: it runs the unit's ExecStart, once.
        systemctl = os.path.join(bin, "systemctl")
        with open(systemctl, "w") as f:
            f.write("#!/bin/sh\n"
                    f"pidfile='{unit}.pid'\n"
                    'case "$*" in\n'
                    '"--user start oskel-coordinator.service")\n'
                    '    [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null && exit 0\n'
                    f"    command=$(sed -n 's/^ExecStart=//p' '{unit}')\n"
                    '    sh -c "exec $command" </dev/null >/dev/null 2>&1 &\n'
                    '    echo $! >"$pidfile" ;;\n'
                    '"--user is-active --quiet oskel-coordinator.service") kill -0 "$(cat "$pidfile")" 2>/dev/null ;;\n'
                    '*) echo "unexpected: $*" >&2; exit 1 ;;\n'
                    "esac\n")
        os.chmod(systemctl, 0o755)

        def coordinator():
            with open(unit + ".pid") as f:
                return int(f.read())

        def stopCoordinator():
            try:
                os.kill(coordinator(), signal.SIGTERM)
            except (FileNotFoundError, ProcessLookupError):
                pass
        self.addCleanup(stopCoordinator)
        state = os.path.join(self.scratch, "state")
        env = dict(self.session.appEnv(self.scratch, self.data, UNREACHABLE), XDG_STATE_HOME=state,
                   PATH=f"{bin}:/usr/bin:/bin")

        # First run, then a second while the service runs, then a third after it stopped (as at a new login):
        # the same address each time, and the counters of the task done in the first.
        address = None
        for run, completed in (("first", 0), ("service running", 1), ("service restarted", 1)):
            with self.subTest(run):
                app = start([trial], env=env)
                self.addCleanup(stop, app)
                window = self.session.window(app, 15)
                window.waitForText(f"Completed: {completed}", 15)
                with open(os.path.join(state, "oskel-coordinator", "port")) as f:
                    kept = f"http://127.0.0.1:{f.read().strip()}"
                self.assertIn(kept, window.texts())
                self.assertEqual(address or kept, kept, "the address changed")
                address = kept
                if completed == 0:
                    window.press("Start contributing")
                    window.waitForText("Completed: 1", 30, failures=("Needs attention",))
                window.press("Quit")
                self.assertEqual(app.wait(timeout=10), 0)
                if run == "service running":
                    stopCoordinator()

    def test_missing_worker_is_shown(self):
        os.remove(self.path(WORKER))
        _, window = self.startApp(UNREACHABLE)

        window.press("Start contributing")
        window.waitForText("The bundled worker is missing.", 10)


if __name__ == "__main__":
    unittest.main()
