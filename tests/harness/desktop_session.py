# SPDX-License-Identifier: MIT
"""A headless desktop for tests that drive the built application as a person would: a virtual display, a
private session bus (which starts the accessibility bus), and the application's window read and pressed
through its accessibility tree.

The offscreen platform exposes no accessibility tree, so the window runs on Xvfb instead, just as headless.
Each session brings its own display and bus, so test processes run in parallel and a desktop the tests were
started from never meets them.
"""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

_libc = ctypes.CDLL(None, use_errno=True)


def installLayout():
    """Where each program sits below an install prefix, as CMake wrote it into the build tree: the keys
    application, worker, coordinator and taskSets, each a path relative to the prefix."""
    with open(os.environ["OSKEL_INSTALL_LAYOUT"], encoding="utf-8") as file:
        return json.load(file)


def dieWithParent():
    # A test killed by CTest's timeout takes its display, coordinator and application with it.
    PR_SET_PDEATHSIG = 1
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def start(args, **kwargs):
    return subprocess.Popen(args, preexec_fn=dieWithParent, **kwargs)


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def waitFor(what, probe, timeout, instead=None):
    """Calls `probe` until it returns something true, and returns that. The timeout only bounds a test that
    has failed; `instead`, when given, says what there was instead."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}" +
                                 (f"; {instead()}" if instead else ""))
        time.sleep(0.1)


def startWithReadyLine(args, env=None):
    """Starts a server that writes one line to a descriptor when it is ready, and returns it with that line."""
    readable, writable = os.pipe()
    server = start([arg.format(fd=writable) for arg in args], pass_fds=(writable,), env=env,
                   stderr=subprocess.DEVNULL)
    os.close(writable)
    with os.fdopen(readable) as pipe:
        line = pipe.readline().strip()
    if not line:
        stop(server)
        raise AssertionError(f"{args[0]} did not start")
    return server, line


def startCoordinator(executable, folder):
    """Starts the local test coordinator on a free port with its data in `folder`; returns it and its address."""
    os.makedirs(folder, exist_ok=True)
    portFile = os.path.join(folder, "port")
    coordinator = start([executable, "--port", "0", "--port-file", portFile,
                         "--data", os.path.join(folder, "data")])
    waitFor("the coordinator's port", lambda: os.path.exists(portFile) and os.path.getsize(portFile) > 0, 10)
    with open(portFile) as f:
        return coordinator, f"http://127.0.0.1:{f.read().strip()}"


class Window:
    """The application's accessibility tree, re-read on every look so that changed texts are seen."""

    def __init__(self, application):
        self.application = application

    def _nodes(self):
        return (node for _, node in self.nodes())

    def texts(self):
        """The names of the window's texts, the status among them, top to bottom."""
        return [node.get_name() for node in self._nodes()
                if node.get_role() in (Atspi.Role.LABEL, Atspi.Role.STATUS_BAR)]

    def nodes(self):
        """Every node of the application's tree, depth first, each as (depth, node)."""
        Atspi.Accessible.clear_cache(self.application)
        pending = [(0, self.application)]
        while pending:
            depth, node = pending.pop()
            # A child counted a moment ago may be gone, as a scroll bar hides: the tree is read while it changes.
            if node is None:
                continue
            yield depth, node
            pending.extend((depth + 1, node.get_child_at_index(i)) for i in reversed(range(node.get_child_count())))

    def node(self, role, name):
        """The node of `role` (an Atspi.Role) named `name`."""
        for node in self._nodes():
            if node.get_role() == role and node.get_name() == name:
                return node
        raise AssertionError(f'no {role.value_nick} "{name}" in {self.texts()}')

    def focused(self):
        """The (role, name) of the node that has the keyboard focus, or None."""
        for node in self._nodes():
            if node.get_state_set().contains(Atspi.StateType.FOCUSED):
                return node.get_role(), node.get_name()
        return None

    def isEnabled(self, name):
        return self.node(Atspi.Role.PUSH_BUTTON, name).get_state_set().contains(Atspi.StateType.ENABLED)

    def press(self, name):
        self.act(Atspi.Role.PUSH_BUTTON, name, "Press")

    def act(self, role, name, action, timeout=5):
        """Runs the action named `action` of the node of `role` named `name`, as an assistive tool does, once
        the node offers it: a disabled button offers none until the window has taken in the model's change."""
        def offered():
            node = self.node(role, name)
            with warnings.catch_warnings():
                # Debian 12's bindings mark the action calls deprecated, with no replacement yet.
                warnings.simplefilter("ignore", DeprecationWarning)
                for index in range(Atspi.Action.get_n_actions(node)):
                    if Atspi.Action.get_action_name(node, index) == action:
                        Atspi.Action.do_action(node, index)
                        return True
            return False
        waitFor(f'the {action} action of "{name}"', offered, timeout)

    def waitForText(self, text, timeout, failures=()):
        """Waits until a label reads `text`; gives up at once when one reads any of `failures`."""
        return self.waitForLabel(f'"{text}"', lambda label: label == text, timeout, failures)

    def waitForLabel(self, what, matches, timeout, failures=()):
        """Waits until some label's text satisfies `matches` and returns that text."""
        shown = []

        def found():
            shown[:] = self.texts()
            if any(failure in shown for failure in failures):
                raise AssertionError(f"{what} did not appear; the window shows {shown}")
            # In a list, so that an empty label that matches counts as found.
            return [label for label in shown if matches(label)][:1]

        return waitFor(what, found, timeout, lambda: f"the window shows {shown}")[0]


class DesktopSession:
    """One virtual display and one session bus, with the environment that reaches both."""

    def __init__(self, folder, screen="1024x900", windowManager=False):
        """`windowManager`: run openbox, which frames the windows and gives them the keyboard focus as a
        desktop does."""
        self._servers = []
        self.screen = tuple(int(n) for n in screen.split("x"))
        try:
            # Without -noreset the server resets whenever its last client leaves, such as the accessibility
            # bus launcher once it has announced itself, and refuses an application connecting meanwhile.
            display, number = startWithReadyLine(
                ["Xvfb", "-displayfd", "{fd}", "-nolisten", "tcp", "-noreset", "-screen", "0", f"{screen}x24"])
            self._servers.append(display)
            runtime = os.path.join(folder, "runtime")
            os.mkdir(runtime, 0o700)
            # The accessibility bus puts its socket in the runtime folder, and announces itself on this display.
            self.env = {"PATH": "/usr/bin:/bin", "HOME": folder, "XDG_RUNTIME_DIR": runtime, "DISPLAY": ":" + number}
            bus, address = startWithReadyLine(["dbus-daemon", "--session", "--nofork", "--print-address={fd}"],
                                              env=self.env)
            self._servers.append(bus)
            self.env["DBUS_SESSION_BUS_ADDRESS"] = address
            if windowManager:
                self._servers.append(self._startWindowManager(folder))
        except BaseException:
            self.close()
            raise
        # What this process's accessibility client connects through.
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)
        os.environ.update(self.env)

    def _startWindowManager(self, folder):
        manager = start(["openbox", "--sm-disable", "--config-file", "/etc/xdg/openbox/rc.xml"],
                        env=dict(self.env, HOME=folder), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # It has taken the screen once it names itself on the root window.
        waitFor("the window manager", lambda: manager.poll() is not None or "_NET_SUPPORTING_WM_CHECK(WINDOW)" in
                subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env, capture_output=True,
                               text=True).stdout, 10)
        if manager.poll() is not None:
            raise AssertionError(f"openbox exited with {manager.returncode}")
        return manager

    def frame(self, app):
        """The frame of the started application's window as (left, top, right, bottom), edges included,
        in screen pixels, once the window manager has framed it."""
        window = self.windowId(app)

        def framed():
            extents = self.run("xprop", "-id", window, "_NET_FRAME_EXTENTS")
            if "=" not in extents:
                return None
            left, right, top, bottom = (int(n) for n in extents.split("=", 1)[1].split(","))
            info = self.run("xwininfo", "-id", window)
            value = {line.split(":")[0].strip(): line.split(":")[1].strip() for line in info.splitlines() if ":" in line}
            x, y = int(value["Absolute upper-left X"]), int(value["Absolute upper-left Y"])
            width, height = int(value["Width"]), int(value["Height"])
            return (x - left, y - top, x + width + right - 1, y + height + bottom - 1)

        return waitFor("the window's frame", framed, 10)

    def close(self):
        for server in reversed(self._servers):
            stop(server)
        self._servers = []

    def pressKeys(self, app, *keys):
        """Gives the window of the started application `app` the keyboard focus, which no window manager does
        here, then presses `keys` (as xdotool names them) as real key presses."""
        window = self.windowId(app)
        self.run("xdotool", "windowfocus", "--sync", window)
        self.run("xdotool", "key", "--clearmodifiers", *keys)

    def windowId(self, app):
        """The X window of the started application `app`, once it is shown."""
        return self.run("xdotool", "search", "--sync", "--onlyvisible", "--pid", str(app.pid)).split()[0]

    def run(self, *args):
        """Runs a command on this display and returns its output."""
        return subprocess.run(args, env=self.env, capture_output=True, text=True, check=True, timeout=15).stdout

    def appEnv(self, scratch, dataHome, coordinator, **extra):
        """The environment of an application on this session, with a home and data folder of its own."""
        return dict(self.env,
                    LANG="C.UTF-8",
                    HOME=os.path.join(scratch, "home"),
                    XDG_DATA_HOME=dataHome,
                    XDG_CONFIG_HOME=os.path.join(scratch, "config"),
                    QT_QPA_PLATFORM="xcb",
                    # No desktop here turns the accessibility bus on, so the application is told to use it.
                    QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                    OSKEL_TEST_COORDINATOR=coordinator,
                    **extra)

    def window(self, app, timeout):
        """The window of the started application `app`, once it shows in the accessibility tree."""

        def application():
            desktop = Atspi.get_desktop(0)
            for index in range(desktop.get_child_count()):
                candidate = desktop.get_child_at_index(index)
                if candidate is not None and candidate.get_process_id() == app.pid:
                    return candidate
            if app.poll() is not None:
                raise AssertionError(f"the application exited at start with status {app.returncode}")
            return None

        return Window(waitFor("the window", application, timeout))


def sessionForClass(testClass, prefix, **options):
    """A session for every test of a unittest class, closed and removed with the class; `options` go to
    DesktopSession."""
    folder = tempfile.mkdtemp(prefix=prefix)
    testClass.addClassCleanup(shutil.rmtree, folder, ignore_errors=True)
    session = DesktopSession(folder, **options)
    testClass.addClassCleanup(session.close)
    return session
