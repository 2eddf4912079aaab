# SPDX-License-Identifier: MIT
"""Faults injected into the built application while it runs on a virtual display, each with the outcome a
person would see: signals to the application mid-task, a data folder or saved progress the application
cannot or must not read, its worker replaced under it, and a full disk.

Every test installs the application privately (its binary copied into a folder with a worker of the test's
choosing beside it, where the application looks for one) and drives it through its accessibility tree.
The paths of the built programs come from the environment: OSKEL_APP, OSKEL_WORKER (the real worker),
OSKEL_SCRIPTED_WORKER and OSKEL_COORDINATOR; OSKEL_INSTALL_LAYOUT names where each sits below a prefix.
"""

import ctypes
import errno
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
import desktop_session  # noqa: E402
from desktop_session import sessionForClass, stop, waitFor  # noqa: E402

UNREACHABLE = "http://127.0.0.1:9"
INITIAL = ("Completed: 0", "Accepted: 0", "Shared collection: 0", "OSKEL test balance: 0", "Created when you start")
SAVED_PROGRESS = {"completed": 7, "accepted": 3, "sharedRevision": 41, "rewardStatus": "earned",
                  "oskelTestBalance": {"balance": "12.5", "accountId": "acct-1"}}
QUIT_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
FOLDER = object()

_libc = ctypes.CDLL(None, use_errno=True)


def _accepted(completed):
    return json.dumps({"status": "accepted", "completed": completed, "accepted": completed,
                       "sharedRevision": completed, "rewards": "earned", "balance": str(completed),
                       "accountId": "acct-e2e"})


def _shellWorker(completed):
    """A worker that is a different program from the one it replaces, told apart by what it reports."""
    return f"#!/bin/sh\nprintf '%s\\n' '{_accepted(completed)}'\n".encode()


def _fillUp(folder):
    """Writes a file into the tmpfs at `folder` until it has no room left: tmpfs counts whole pages, so
    writing in pages leaves not a byte."""
    page = bytes(os.sysconf("SC_PAGE_SIZE"))
    with open(os.path.join(folder, "filler"), "wb", buffering=0) as filler:
        try:
            while True:
                filler.write(page)
        except OSError as error:
            if error.errno != errno.ENOSPC:
                raise
    if os.statvfs(folder).f_bavail != 0:
        raise AssertionError(f"{folder} still has room")


def _exitStatusOfOrphan(pid, timeout):
    """Reaps `pid`, which came to this process (a subreaper) when its parent died."""
    def reaped():
        done, status = os.waitpid(pid, os.WNOHANG)
        return [os.waitstatus_to_exitcode(status)] if done else None
    return waitFor(f"the end of {pid}", reaped, timeout)[0]


def _becomeSubreaper():
    PR_SET_CHILD_SUBREAPER = 36
    if _libc.prctl(PR_SET_CHILD_SUBREAPER, 1) != 0:
        raise OSError(ctypes.get_errno(), "PR_SET_CHILD_SUBREAPER")


def _peakResidentKiB(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmHWM for {pid}")


def _withoutFileModeOverride(args):
    """`args` run without the capabilities that let root ignore file modes; as any other user, unchanged."""
    if os.geteuid() != 0:
        return list(args)
    return ["setpriv", "--bounding-set=-dac_override,-dac_read_search", *args]


def _defaultQuitSignals():
    desktop_session.dieWithParent()
    # A background job starts with SIGINT ignored, and the application keeps a signal that came ignored.
    for sig in QUIT_SIGNALS:
        signal.signal(sig, signal.SIG_DFL)


class FaultInjectionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = sessionForClass(cls, "oskel-e2e-session-")

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="oskel-e2e-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.dataHome = os.path.join(self.scratch, "data")
        layout = desktop_session.installLayout()
        self.workerPath = os.path.join(self.scratch, layout["worker"])
        os.makedirs(os.path.dirname(self.workerPath))
        self.appPath = os.path.join(self.scratch, layout["application"])
        os.makedirs(os.path.dirname(self.appPath))
        shutil.copy2(os.environ["OSKEL_APP"], self.appPath)
        self.scriptPath = os.path.join(self.scratch, "worker.script")
        self.logPath = os.path.join(self.scratch, "worker.log")
        # A scripted worker's "wait-for-file" on it holds its task until the test has seen what it needs.
        self.releasePath = os.path.join(self.scratch, "release")

    # The private installation

    def installWorker(self, content, mode=0o755):
        """Puts a new file in the worker's place in one rename, as an upgrade does; None removes the worker,
        and FOLDER puts an empty folder in its place."""
        if os.path.isdir(self.workerPath):
            os.rmdir(self.workerPath)
        if content is None or content is FOLDER:
            if os.path.lexists(self.workerPath):
                os.remove(self.workerPath)
            if content is FOLDER:
                os.mkdir(self.workerPath)
            return
        fresh = self.workerPath + ".new"
        with open(fresh, "wb") as f:
            f.write(content)
        os.chmod(fresh, mode)
        os.rename(fresh, self.workerPath)

    def installScriptedWorker(self, *script):
        with open(os.environ["OSKEL_SCRIPTED_WORKER"], "rb") as f:
            self.installWorker(f.read())
        with open(self.scriptPath, "w") as f:
            f.write("\n".join(script) + "\n")

    def installRealWorker(self):
        with open(os.environ["OSKEL_WORKER"], "rb") as f:
            self.installWorker(f.read())

    def releaseWorker(self):
        with open(self.releasePath, "w"):
            pass

    def dataFolder(self, coordinator):
        # The addresses used here are already trimmed, so the key is the digest of the text itself.
        key = hashlib.sha256(coordinator.encode()).hexdigest()
        return os.path.join(self.dataHome, "Oskel Worker", key)

    def workerLog(self):
        """The scripted worker's records, as (key, value) pairs."""
        try:
            with open(self.logPath, encoding="utf-8", errors="replace") as f:
                return [tuple((line.rstrip("\n") + " ").split(" ", 1)) for line in f]
        except FileNotFoundError:
            return []

    def waitForRecord(self, key, value=None, timeout=10):
        def found():
            return [v.rstrip() for k, v in self.workerLog() if k == key and (value is None or v.rstrip() == value)]
        return waitFor(f'"{key} {value or ""}" in the worker\'s log', found, timeout)

    def startApp(self, coordinator=UNREACHABLE, wrap=lambda args: args, preexec=desktop_session.dieWithParent):
        # The worker inherits the application's environment, so these reach the scripted worker.
        env = self.session.appEnv(self.scratch, self.dataHome, coordinator, SCRIPTED_WORKER_SCRIPT=self.scriptPath,
                                  SCRIPTED_WORKER_LOG=self.logPath)
        app = subprocess.Popen(wrap([self.appPath]), env=env, preexec_fn=preexec)
        self.addCleanup(stop, app)
        window = self.session.window(app, 15)
        window.waitForText("Ready", 10)
        return app, window

    def assertInitialCounters(self, window):
        shown = window.texts()
        for text in INITIAL:
            self.assertIn(text, shown)

    # Signals to the application while its worker runs

    def test_killed_application_stops_its_worker(self):
        # Orphans come to this process, which can then read the worker's exit status.
        _becomeSubreaper()
        self.installScriptedWorker("trap-term-exit 3", "log working", "sleep 20000", "exit 0")
        app, window = self.startApp()

        window.press("Start contributing")
        window.waitForText("Training and sending result…", 10)
        self.waitForRecord("note", "working")
        worker = int(self.waitForRecord("pid")[0])

        app.kill()
        self.assertEqual(app.wait(timeout=10), -signal.SIGKILL)
        self.waitForRecord("signal", str(int(signal.SIGTERM)), timeout=5)
        # The worker ends as its trap says, not at the end of its 20 s.
        self.assertEqual(_exitStatusOfOrphan(worker, 5), 3)

    def test_quit_signals_end_the_application_and_its_worker(self):
        _becomeSubreaper()
        for sig in QUIT_SIGNALS:
            with self.subTest(signal.Signals(sig).name):
                if os.path.exists(self.logPath):
                    os.remove(self.logPath)
                # The worker outlives the signal by 5 s, so an application that waited for it would show.
                self.installScriptedWorker("trap-term", "log working", "wait-for-term 20000", "sleep 5000", "exit 7")
                app, window = self.startApp(preexec=_defaultQuitSignals)
                window.press("Start contributing")
                window.waitForText("Training and sending result…", 10)
                self.waitForRecord("note", "working")
                worker = int(self.waitForRecord("pid")[0])

                app.send_signal(sig)
                self.assertEqual(app.wait(timeout=4), 0, "the quit path ends the loop normally")
                self.waitForRecord("waited", "term", timeout=5)
                self.assertNotIn("end", [key for key, _ in self.workerLog()], "the application did not wait")
                self.assertEqual(_exitStatusOfOrphan(worker, 10), 7)

    def test_ctrl_q_ends_the_application_and_its_worker(self):
        _becomeSubreaper()
        self.installScriptedWorker("trap-term", "log working", "wait-for-term 20000", "sleep 5000", "exit 7")
        app, window = self.startApp()
        window.press("Start contributing")
        window.waitForText("Training and sending result…", 10)
        self.waitForRecord("note", "working")
        worker = int(self.waitForRecord("pid")[0])

        # Real key presses on a real display, where the platform's own quit keys apply as well. Esc is no
        # quit key: the window stays and its worker keeps working.
        # Tab behind it shows when the window has taken Esc in.
        self.session.run("xdotool", "windowfocus", "--sync", self.session.windowId(app))
        focusBefore = waitFor("the keyboard focus", window.focused, 5)
        self.session.pressKeys(app, "Escape", "Tab")
        waitFor("Tab to move the focus", lambda: window.focused() not in (None, focusBefore), 5)
        self.assertIsNone(app.poll(), "Esc ended the application")
        window.waitForText("Training and sending result…", 2)
        self.assertNotIn("waited", [key for key, _ in self.workerLog()], "Esc stopped the worker")
        self.session.pressKeys(app, "ctrl+q")
        self.assertEqual(app.wait(timeout=4), 0, "the quit path ends the loop normally")
        self.waitForRecord("waited", "term", timeout=5)
        self.assertNotIn("end", [key for key, _ in self.workerLog()], "the application did not wait")
        self.assertEqual(_exitStatusOfOrphan(worker, 10), 7)

    # Signal state handed down by whatever started the application

    def test_inherited_ignored_sigchld_leaves_results_and_exports_working(self):
        def ignoringChildren():
            desktop_session.dieWithParent()
            # Some launchers and service managers hand this down; the kernel then reaps children itself.
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)

        self.installScriptedWorker(f"when-task print {_accepted(1)}\\n",
                                   "when-export write-file contribution-proof.json {}", "exit 0")
        app, window = self.startApp(preexec=ignoringChildren)
        window.press("Start contributing")
        window.waitForText("Completed: 1", 10, failures=("Needs attention",))
        window.waitForText("Waiting for the next task", 5)
        window.press("Pause")
        window.waitForText("Paused", 5)

        window.press("Save contribution record")
        window.waitForText("Contribution record saved", 10, failures=("Could not verify the contribution record",))
        self.assertIsNone(app.poll())

    def test_quit_signals_blocked_at_start_still_end_the_application_and_its_worker(self):
        def blockingQuitSignals():
            _defaultQuitSignals()
            signal.pthread_sigmask(signal.SIG_BLOCK, QUIT_SIGNALS)

        self.installScriptedWorker("trap-term", "log working", "wait-for-term 20000", "exit 7")
        app, window = self.startApp(preexec=blockingQuitSignals)
        window.press("Start contributing")
        window.waitForText("Training and sending result…", 10)
        self.waitForRecord("note", "working")

        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(timeout=4), 0, "the quit path ends the loop normally")
        self.waitForRecord("waited", "term", timeout=5)

    # What the application reads at start and at every start of work

    def test_unreadable_data_folder_shows_initial_values(self):
        folder = self.dataFolder(UNREACHABLE)
        os.makedirs(folder)
        with open(os.path.join(folder, "workflow-state.json"), "w") as f:
            json.dump(SAVED_PROGRESS, f)
        os.chmod(folder, 0)
        self.addCleanup(os.chmod, folder, 0o700)
        probe = subprocess.run(_withoutFileModeOverride(["cat", os.path.join(folder, "workflow-state.json")]),
                               capture_output=True)
        if probe.returncode == 0:
            self.skipTest("file modes cannot be enforced here, not even without the override capabilities")
        self.installRealWorker()
        app, window = self.startApp(wrap=_withoutFileModeOverride)
        self.assertInitialCounters(window)

        # The worker cannot open the folder either, and says so.
        window.press("Start contributing")
        window.waitForText("Needs attention", 10)
        detail = window.waitForLabel("the worker's message", lambda text: "Permission denied" in text, 5)
        self.assertIn(folder, detail)
        self.assertInitialCounters(window)

        # Readable again, the next start reloads it: the fixture names the folder the application reads.
        os.chmod(folder, 0o700)
        window.press("Start contributing")
        window.waitForText("Completed: 7", 10)
        window.waitForText("Waiting for a connection", 10)
        self.assertIsNone(app.poll())

    def test_saved_progress_that_is_no_regular_file_leaves_the_window_responsive(self):
        def fifo(path):
            os.mkfifo(path)

        def folder(path):
            os.mkdir(path)

        def huge(path):
            with open(path, "wb") as f:
                f.truncate(1 << 30)

        def endless(path):
            os.symlink("/dev/zero", path)

        for kind, make in (("fifo", fifo), ("folder", folder), ("1 GiB sparse file", huge), ("/dev/zero", endless)):
            with self.subTest(kind):
                data = self.dataFolder(UNREACHABLE)
                shutil.rmtree(self.dataHome, ignore_errors=True)
                os.makedirs(data)
                make(os.path.join(data, "workflow-state.json"))
                if os.path.exists(self.releasePath):
                    os.remove(self.releasePath)
                self.installScriptedWorker("log working", f"wait-for-file 20000 {self.releasePath}", "exit 0")
                app, window = self.startApp()
                self.assertInitialCounters(window)

                # Start reads the file again, on the thread that runs the window.
                window.press("Start contributing")
                window.waitForText("Training and sending result…", 10)
                window.press("Pause")
                window.waitForText("Pausing after this task…", 5)
                self.releaseWorker()
                window.waitForText("Paused", 10)
                window.waitForText("Your result is saved.", 5)
                self.assertInitialCounters(window)
                self.assertTrue(window.isEnabled("Start contributing"))
                # Far below the gigabyte that reading the sparse file whole would take.
                self.assertLess(_peakResidentKiB(app.pid), 512 * 1024, "the file was not read whole")
                stop(app)

    # The worker changed under the running application

    def test_replaced_worker_is_used_for_the_next_task_or_its_failure_shown(self):
        self.installScriptedWorker("log working", f"wait-for-file 20000 {self.releasePath}",
                                   f"print {_accepted(1)}\\n", "exit 0")
        app, window = self.startApp()

        # Replaced mid-task: the task in flight finishes with the program it started with.
        window.press("Start contributing")
        window.waitForText("Training and sending result…", 10)
        self.waitForRecord("note", "working")
        self.installWorker(_shellWorker(2))
        self.assertNotIn("end", [key for key, _ in self.workerLog()], "replaced while the task runs")
        self.releaseWorker()
        window.waitForText("Completed: 1", 10, failures=("Needs attention",))
        window.press("Pause")
        window.waitForText("Paused", 5)

        window.press("Start contributing")
        window.waitForText("Completed: 2", 10, failures=("Needs attention",))
        window.press("Pause")
        window.waitForText("Paused", 5)

        with open(os.environ["OSKEL_SCRIPTED_WORKER"], "rb") as f:
            program = f.read()
        # The folder comes first: after "removed", which shows the same text, its press could still be
        # unhandled when the working worker below is put in place.
        for case, content, mode, shown in (
                ("a folder in its place", FOLDER, 0, "The bundled worker is missing."),
                ("not executable", program, 0o644, "Permission denied"),
                ("not a program", b"this is not a program\n", 0o755, "Exec format error"),
                # The kernel takes the headers and the program dies on its first missing page.
                ("cut short", program[:4096], 0o755, "Training stopped."),
                ("removed", None, 0, "The bundled worker is missing.")):
            with self.subTest(case):
                self.installWorker(content, mode)
                window.press("Start contributing")
                window.waitForLabel(f'a detail with "{shown}"', lambda text: shown in text, 10)
                self.assertIn("Needs attention", window.texts())
                self.assertIsNone(app.poll())

        self.installWorker(_shellWorker(3))
        window.press("Start contributing")
        window.waitForText("Completed: 3", 10)
        window.press("Quit")
        self.assertEqual(app.wait(timeout=10), 0)

    # A full disk under the data folder

    def test_full_disk_is_reported_and_work_resumes_once_space_is_freed(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        # A mount namespace of this process's own, so that the tmpfs goes away with it however it ends.
        CLONE_NEWNS = 0x00020000
        MS_REC, MS_PRIVATE = 0x4000, 0x40000
        if _libc.unshare(CLONE_NEWNS) != 0 or _libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0:
            self.skipTest(f"no private mount namespace: {os.strerror(ctypes.get_errno())}")
        os.makedirs(self.dataHome)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", self.dataHome],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs: {mounted.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", "-l", self.dataHome])

        coordinator, address = desktop_session.startCoordinator(os.environ["OSKEL_COORDINATOR"],
                                                                os.path.join(self.scratch, "coordinator"))
        self.addCleanup(stop, coordinator)
        self.installRealWorker()
        app, window = self.startApp(address)
        state = os.path.join(self.dataFolder(address), "workflow-state.json")

        def runUntil(shown):
            window.press("Start contributing")
            return window.waitForLabel(f'"{shown}"', lambda text: shown in text, 30)

        def completed():
            [count] = [text for text in window.texts() if text.startswith("Completed: ")]
            return int(count.removeprefix("Completed: "))

        # Full before the first task: nothing of the worker's can be saved.
        _fillUp(self.dataHome)
        runUntil("No space left on device")
        self.assertIn("Needs attention", window.texts())

        os.remove(os.path.join(self.dataHome, "filler"))
        runUntil("Your solution passed the checks")
        first = completed()
        self.assertGreaterEqual(first, 1)
        window.press("Pause")
        window.waitForText("Paused", 5)

        # Full after it: the saved progress is kept as it was.
        _fillUp(self.dataHome)
        runUntil("No space left on device")
        self.assertIn("Needs attention", window.texts())
        self.assertEqual(completed(), first)
        with open(state) as f:
            self.assertEqual(json.load(f)["completed"], first)

        os.remove(os.path.join(self.dataHome, "filler"))
        runUntil("Waiting for the next task")
        self.assertGreater(completed(), first)
        self.assertIsNone(app.poll())


if __name__ == "__main__":
    unittest.main()
