# SPDX-License-Identifier: MIT
"""The built application on a private session bus, driven as a terminal, a launcher or another machine
would drive it: oskelctl, the freedesktop application interface, a second launch, signals to the headless
service, and oskelctl --host through the unixexec transport and a local bridge.

Each test installs the application privately with the scripted worker beside it, where the application
looks for its worker. The paths of the built programs come from the environment: OSKEL_APP, OSKELCTL and
OSKEL_SCRIPTED_WORKER.
"""

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
import desktop_session  # noqa: E402
from desktop_session import sessionForClass, start, startWithReadyLine, stop, waitFor  # noqa: E402

COORDINATOR = "http://127.0.0.1:9"
SERVICE = "org.oskel.Worker"
PATH = "/org/oskel/Worker"
BRIDGE = "/usr/bin/systemd-stdio-bridge"
ACCEPTED = json.dumps({"status": "accepted", "completed": 4, "accepted": 3, "sharedRevision": 9,
                       "rewards": "earned", "balance": "3", "accountId": "acct-ctl"})
# Tasks report an accepted solution; an export writes the record.
ACCEPTING_WORKER = (f"when-task print {ACCEPTED}\\n", "when-export write-file contribution-proof.json {}")
# What oskelctl status prints for the state ACCEPTING_WORKER leaves after one task, while running.
ROWS_AFTER_ONE_TASK = [
    "Waiting for the next task",
    "Your solution passed the checks and joined the shared collection. Your OSKEL test balance has been checked.",
    "Completed: 4  Accepted: 3",
    "Shared collection: 9",
    "OSKEL test balance: 3",
    "Last verified balance · Oskel training test ledger",
    "acct-ctl",
    COORDINATOR,
]


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class PrivateInstall:
    """The application copied into a folder of its own, with the scripted worker where it looks for one."""

    def __init__(self, test, scratch):
        self.scratch = scratch
        self.dataHome = os.path.join(scratch, "data")
        layout = desktop_session.installLayout()
        self.app = os.path.join(scratch, layout["application"])
        worker = os.path.join(scratch, layout["worker"])
        os.makedirs(os.path.dirname(worker))
        os.makedirs(os.path.dirname(self.app))
        shutil.copy2(os.environ["OSKEL_APP"], self.app)
        shutil.copy2(os.environ["OSKEL_SCRIPTED_WORKER"], worker)
        self.scriptPath = os.path.join(scratch, "worker.script")
        self.logPath = os.path.join(scratch, "worker.log")
        self.test = test

    def script(self, *lines):
        with open(self.scriptPath + ".new", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(self.scriptPath + ".new", self.scriptPath)

    def log(self):
        try:
            with open(self.logPath, encoding="utf-8", errors="replace") as f:
                return [tuple((line.rstrip("\n") + " ").split(" ", 1)) for line in f]
        except FileNotFoundError:
            return []

    def records(self, key):
        return [value.rstrip() for k, value in self.log() if k == key]

    def waitForRecord(self, key, value, timeout=10):
        waitFor(f'"{key} {value}" in the worker\'s log', lambda: value in self.records(key), timeout)

    def env(self, base, coordinator=COORDINATOR, **extra):
        # The worker inherits the application's environment, so these reach the scripted worker.
        return dict(base, LANG="C.UTF-8", HOME=os.path.join(self.scratch, "home"), XDG_DATA_HOME=self.dataHome,
                    XDG_CONFIG_HOME=os.path.join(self.scratch, "config"), OSKEL_TEST_COORDINATOR=coordinator,
                    SCRIPTED_WORKER_SCRIPT=self.scriptPath, SCRIPTED_WORKER_LOG=self.logPath, **extra)


def _quitSignals(ignored=()):
    """What a child starts with: the quit signals at their defaults, except `ignored`, as nohup leaves them."""
    def setUp():
        desktop_session.dieWithParent()
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN if sig in ignored else signal.SIG_DFL)
    return setUp


def _ignores(pid, sig):
    with open(f"/proc/{pid}/status") as f:
        [mask] = [int(line.split()[1], 16) for line in f if line.startswith("SigIgn:")]
    return bool(mask >> (sig - 1) & 1)


class ControlTestCase(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="oskel-control-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.install = PrivateInstall(self, self.scratch)

    def startBus(self, address=None, services=None):
        """A session bus of the test's own, which activates what the folder `services` names; returns the
        environment that reaches it, with no display."""
        runtime = os.path.join(self.scratch, "runtime")
        os.makedirs(runtime, 0o700, exist_ok=True)
        listen = [f"--address={address.format(runtime=runtime)}"] if address else []
        config = ["--session"]
        if services:
            config = [f"--config-file={os.path.join(self.scratch, 'bus.conf')}"]
            with open(config[0].split("=", 1)[1], "w") as f:
                f.write(BUS_CONFIG.format(services=services))
        bus, busAddress = startWithReadyLine(["dbus-daemon", *config, "--nofork", *listen, "--print-address={fd}"])
        self.addCleanup(stop, bus)
        return {"PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": runtime, "DBUS_SESSION_BUS_ADDRESS": busAddress}

    def startHeadless(self, env, *options, ignored=()):
        service = subprocess.Popen([self.install.app, "--headless", *options], env=self.install.env(env),
                                   preexec_fn=_quitSignals(ignored), stderr=subprocess.PIPE, text=True)
        self.addCleanup(service.stderr.close)
        self.addCleanup(stop, service)
        waitFor("the service on the bus", lambda: self.ctl(env, "status").returncode == 0 or service.poll(), 10)
        if service.poll() is not None:
            self.fail(f"the service exited with {service.returncode}: {service.stderr.read()}")
        return service

    def ctl(self, env, *args):
        return subprocess.run([os.environ["OSKELCTL"], *args], env=env, capture_output=True, text=True, timeout=30)

    def state(self, env, *host):
        result = self.ctl(env, *host, "status", "--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 1, "one JSON object")
        return json.loads(lines[0])

    def waitForState(self, env, what, check, timeout=10, host=()):
        return waitFor(what, lambda: (lambda s: s if check(s) else None)(self.state(env, *host)), timeout)


class HeadlessControlTest(ControlTestCase):
    def test_oskelctl_has_the_buttons_effects_and_guards(self):
        # The bus would start an instance for anyone who asks, as the installed service file has it do.
        services = os.path.join(self.scratch, "services")
        os.mkdir(services)
        activated = os.path.join(self.scratch, "activated")
        with open(os.path.join(services, f"{SERVICE}.service"), "w") as f:
            f.write(f"[D-BUS Service]\nName={SERVICE}\nExec=/usr/bin/touch {activated}\n")
        env = self.startBus(services=services)
        for args in (("status",), ("start",), ("set", "balanced", "on")):
            with self.subTest("no instance", args=args):
                result = self.ctl(env, *args)
                self.assertEqual((result.returncode, result.stderr), (3, "oskelctl: Oskel Worker is not running\n"))

        self.install.script(*ACCEPTING_WORKER)
        service = self.startHeadless(env)
        initial = self.state(env)
        self.assertEqual((initial["Status"], initial["Running"], initial["Headless"]), ("Ready", False, True))
        self.assertEqual(self.install.records("start"), [], "nothing starts by itself")
        watch = subprocess.Popen([os.environ["OSKELCTL"], "status", "--json", "--watch"], env=env,
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(stop, watch)
        self.assertIn('"Headless":true', watch.stdout.readline(), "the whole state comes first")

        # command, its exit status, a text its one line of error holds, and what the state then holds
        steps = [
            (("save-record",), 1, "nothing to save", {"Accepted": 0, "Status": "Ready"}),
            (("start",), 0, None, {"Running": True, "Completed": 4, "Accepted": 3, "SharedRevision": 9,
                                   "TestBalance": "3", "AccountId": "acct-ctl", "RewardStatus": "earned"}),
            (("start",), 0, None, {"Running": True, "Status": "Waiting for the next task"}),
            (("save-record",), 1, "pause the work", {"Running": True, "WorkerInFlight": False}),
            (("set", "balanced", "on"), 0, None, {"Balanced": True, "Running": True}),
            (("set", "plugged-only", "off"), 0, None, {"PluggedOnly": False}),
            (("set", "balanced", "fast"), 1, "on or off", {"Balanced": True}),
            (("pause",), 0, None, {"Running": False, "Status": "Paused"}),
            (("pause",), 0, None, {"Running": False, "Status": "Paused"}),
            # Saved by the worker and shown to nobody: the service has no desktop.
            (("save-record",), 0, None, {"Status": "Contribution record saved", "WorkerInFlight": False}),
            (("set", "balanced", "off"), 0, None, {"Balanced": False}),
        ]
        for args, exitStatus, error, expected in steps:
            with self.subTest(" ".join(args)):
                result = self.ctl(env, *args)
                self.assertEqual(result.returncode, exitStatus, result.stderr)
                if error:
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertIn(error, result.stderr)
                if args == ("start",) and exitStatus == 0:
                    self.waitForState(env, "the task's result", lambda s: s["Completed"] == 4)
                shown = self.state(env)
                self.assertEqual({key: shown[key] for key in expected}, expected)
        # One task and one export: the second start and the refused save launched nothing.
        self.assertEqual(len(self.install.records("start")), 2)
        self.assertEqual(self.install.records("arg")[-1], "4 --export-proof")

        result = self.ctl(env, "start")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.waitForState(env, "the second task's result", lambda s: s["Status"] == "Waiting for the next task")
        result = self.ctl(env, "status")
        self.assertEqual(result.stdout.splitlines(), ROWS_AFTER_ONE_TASK)

        self.assertEqual(self.ctl(env, "quit").returncode, 0)
        self.assertEqual(service.wait(timeout=10), 0)
        self.assertEqual(self.ctl(env, "status").returncode, 3)
        self.assertFalse(os.path.exists(activated), "oskelctl had the bus start an instance")

        # The watcher ends with its instance; each line is one change, and one result is one change.
        self.assertEqual(watch.wait(timeout=10), 3)
        changes = [json.loads(line) for line in watch.stdout.read().splitlines()]
        watch.stdout.close()
        # A start reloads the saved progress, which this worker keeps none of, and its result brings the counts
        # back: each of those six writes at once arrives as one change.
        counts = ("Completed", "Accepted", "SharedRevision", "TestBalance", "AccountId", "RewardStatus")
        counted = [{key: change.get(key) for key in counts} for change in changes if "Completed" in change]
        result = {"Completed": 4, "Accepted": 3, "SharedRevision": 9, "TestBalance": "3", "AccountId": "acct-ctl",
                  "RewardStatus": "earned"}
        reloaded = {"Completed": 0, "Accepted": 0, "SharedRevision": 0, "TestBalance": "0",
                    "AccountId": "Created when you start", "RewardStatus": "not-earned"}
        self.assertEqual(counted, [result, reloaded, result], changes)

    def test_sigterm_stops_the_service_and_its_worker_in_flight(self):
        env = self.startBus()
        self.assertNotIn("DISPLAY", env)
        self.install.script(*ACCEPTING_WORKER)
        service = self.startHeadless(env)
        self.assertEqual(self.ctl(env, "set", "balanced", "on").returncode, 0)
        self.assertEqual(self.ctl(env, "start").returncode, 0)
        self.waitForState(env, "an accepted task", lambda s: s["Accepted"] == 3)

        # The next task, at the balanced pace, outlives the signal by far unless it is told to stop.
        self.install.script("trap-term-exit 5", "log working", "sleep 20000", "exit 0")
        self.install.waitForRecord("note", "working", timeout=15)
        self.assertTrue(self.state(env)["WorkerInFlight"])

        service.send_signal(signal.SIGTERM)
        self.assertEqual(service.wait(timeout=5), 0)
        self.install.waitForRecord("signal", str(int(signal.SIGTERM)), timeout=5)
        self.install.waitForRecord("end", "5", timeout=5)

        # The other quit signals take the same path, from the first task on.
        for sig in (signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal.Signals(sig).name):
                os.remove(self.install.logPath)
                service = self.startHeadless(env)
                self.assertEqual(self.ctl(env, "start").returncode, 0)
                self.install.waitForRecord("note", "working")
                service.send_signal(sig)
                self.assertEqual(service.wait(timeout=5), 0)
                self.install.waitForRecord("end", "5", timeout=5)

    def test_the_service_starts_work_at_launch_only_when_told_to(self):
        env = self.startBus()
        self.install.script(*ACCEPTING_WORKER)
        # options, and whether a task runs without anyone calling start
        for options, works in (((), False), (("--start",), True)):
            with self.subTest(" ".join(options) or "no options"):
                service = self.startHeadless(env, *options)
                if works:
                    self.waitForState(env, "the task's result", lambda s: s["Accepted"] == 3 and s["Running"])
                    self.assertEqual(len(self.install.records("start")), 1)
                else:
                    self.assertFalse(self.state(env)["Running"])
                    self.assertEqual(self.install.records("start"), [])
                self.assertEqual(self.ctl(env, "quit").returncode, 0)
                self.assertEqual(service.wait(timeout=10), 0)

    def test_sigterm_stops_the_service_even_when_it_came_ignored_and_other_ignores_are_kept(self):
        env = self.startBus()
        # the signal the service inherits as ignored, and whether that signal then stops it
        cases = [(signal.SIGTERM, True), (signal.SIGINT, False), (signal.SIGHUP, False)]
        for sig, stops in cases:
            with self.subTest(signal.Signals(sig).name):
                service = self.startHeadless(env, ignored=(sig,))
                self.assertEqual(_ignores(service.pid, sig), not stops)
                service.send_signal(sig)
                if stops:
                    self.assertEqual(service.wait(timeout=5), 0)
                    continue
                # Still there and answering after the signal, until it is asked to quit.
                self.assertEqual(self.ctl(env, "status").returncode, 0)
                self.assertIsNone(service.poll())
                self.assertEqual(self.ctl(env, "quit").returncode, 0)
                self.assertEqual(service.wait(timeout=10), 0)

    def test_host_reaches_the_service_through_the_bridge(self):
        if not os.access(BRIDGE, os.X_OK):
            self.skipTest(f"{BRIDGE} is missing (it comes with the systemd package)")
        # The user bus where a login's runtime folder has it, as on the other machine.
        env = self.startBus("unix:path={runtime}/bus")
        self.install.script(*ACCEPTING_WORKER)
        self.startHeadless(env)

        # ssh as the other machine runs it: the command after the destination goes to the shell of a login
        # there, which has the runtime folder of the service's user.
        bin = os.path.join(self.scratch, "fake-ssh")
        os.mkdir(bin)
        sshLog = os.path.join(self.scratch, "ssh.log")
        with open(os.path.join(bin, "ssh"), "w") as f:
            f.write("#!/bin/sh\n"
                    f"printf '%s\\n' \"$*\" >> '{sshLog}'\n"
                    'while [ "$1" != -- ]; do shift; done\n'
                    "shift 2\n"
                    f"export XDG_RUNTIME_DIR='{env['XDG_RUNTIME_DIR']}'\n"
                    'exec sh -c "$*"\n')
        os.chmod(os.path.join(bin, "ssh"), stat.S_IRWXU)
        # A runtime folder with no bus in it: only the bridge reaches the service.
        here = os.path.join(self.scratch, "here")
        os.mkdir(here, 0o700)
        client = {"PATH": f"{bin}:/usr/bin:/bin", "XDG_RUNTIME_DIR": here}
        host = ("--host", "tester@node-1")

        self.assertEqual(self.ctl(client, "status").returncode, 1, "no local bus")
        result = self.ctl(client, *host, "start")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.waitForState(client, "the task's result over the bridge", lambda s: s["Accepted"] == 3, host=host)
        with open(sshLog) as f:
            self.assertEqual(f.readline().strip(),
                             "-xT -- tester@node-1 systemd-stdio-bridge --user --bus-path=unix:path=$XDG_RUNTIME_DIR/bus")

        self.assertEqual(self.ctl(client, *host, "quit").returncode, 0)
        gone = waitFor("the service to leave", lambda: (lambda r: r if r.returncode == 3 else None)(
            self.ctl(client, *host, "status")), 10)
        self.assertEqual(gone.stderr.strip(), "oskelctl: Oskel Worker is not running on tester@node-1")


def scriptText(text):
    """TEXT for a scripted worker's command: the script's own escapes would otherwise take its backslashes."""
    return text.replace("\\", "\\\\")


class TerminalTextTest(ControlTestCase):
    # a text from the worker or the coordinator, and how a plain line shows it
    CASES = [
        ("\x1b[2J", "\\x1b[2J"),  # erases the screen
        ("\x1b]0;title\x07", "\\x1b]0;title\\x07"),  # retitles the terminal
        ("\r\n", "\\x0d\\x0a"),
        ("\x7f\x9b", "\\x7f\\u009b"),
        ("\u202e", "\\u202e"),  # shows what follows right to left
        ("\u2066\u2069\u200f\u061c", "\\u2066\\u2069\\u200f\\u061c"),
        ("caf\u00e9 \u00b7 \u2026 \\x41", "caf\u00e9 \u00b7 \u2026 \\x41"),  # kept as they are
    ]
    ESCAPED = set("\x1b\x07\r\n\x7f\x9b\u202e\u2066\u2069\u200f\u061c")

    def test_worker_texts_are_escaped_in_plain_output_and_json_stays_json(self):
        env = self.startBus()
        raw = "|".join(text for text, _ in self.CASES)
        shown = "|".join(line for _, line in self.CASES)
        verdict = {"outcome": "rejected", "reason": "late" + raw, "solutionRight": 11, "solutionTotal": 12,
                   "checkpointRight": 12, "checkpointTotal": 12}
        self.install.script(f"when-task write-file workflow-state.json {scriptText(json.dumps({'lastVerdict': verdict}))}",
                            f"when-task print {scriptText(json.dumps({'message': raw}))}", "exit 3")
        self.startHeadless(env)
        self.assertEqual(self.ctl(env, "start").returncode, 0)
        state = self.waitForState(env, "the failed task", lambda s: s["Status"] == "Needs attention")

        # JSON carries the texts as they are, in escapes that mean the same characters.
        self.assertEqual(state["Detail"], raw)
        self.assertEqual(state["LastVerdict"], verdict)
        rows = self.ctl(env, "status")
        self.assertEqual(rows.returncode, 0, rows.stderr)
        json_line = self.ctl(env, "status", "--json").stdout
        for output in (rows.stdout.replace("\n", ""), json_line.rstrip("\n")):
            self.assertFalse(self.ESCAPED & set(output), ascii(output))
        lines = rows.stdout.splitlines()
        self.assertEqual(lines[1], shown)
        self.assertEqual(lines[-1], f"Last verdict: rejected: late{shown} (checks passed: solution 11 of 12, "
                                    "checkpoint 12 of 12)")


class OneCallTest(ControlTestCase):
    def test_each_command_is_one_call_to_the_instance(self):
        env = self.startBus()
        self.install.script(*ACCEPTING_WORKER)
        self.startHeadless(env)
        monitor = start(["dbus-monitor", "--session", f"type='method_call',destination='{SERVICE}'"], env=env,
                        stdout=subprocess.PIPE, text=True)
        self.addCleanup(stop, monitor)
        while "member=NameLost" not in monitor.stdout.readline():
            pass

        # command, its exit status; each learns its outcome from the instance's answer alone
        commands = [(("status",), 0), (("pause",), 0), (("save-record",), 1), (("start",), 0), (("start",), 0),
                    (("set", "balanced", "on"), 0)]
        for args, exitStatus in commands:
            with self.subTest(" ".join(args)):
                result = self.ctl(env, *args)
                self.assertEqual(result.returncode, exitStatus, result.stderr)
        stop(monitor)
        calls = [line for line in monitor.stdout.read().splitlines() if line.startswith("method call")]
        monitor.stdout.close()
        senders = [line.split("sender=", 1)[1].split(" ", 1)[0] for line in calls]
        self.assertEqual(len(senders), len(commands), calls)
        self.assertEqual(len(set(senders)), len(commands), calls)
        self.assertEqual([line.rsplit("member=", 1)[1] for line in calls],
                         ["GetAll", "Pause", "SaveRecord", "Start", "Start", "Set"])


class LateInstanceTest(ControlTestCase):
    def test_a_call_while_the_instance_registers_is_answered(self):
        env = self.startBus()
        late = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "late_instance.py"), "0.5"],
                                env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(stop, late)
        self.addCleanup(late.stdout.close)
        self.addCleanup(late.stdin.close)
        self.assertEqual(late.stdout.readline().strip(), "owned")
        # As an ExecStartPost= line runs it, the moment the name is owned.
        self.assertEqual(self.state(env), {"Status": "Ready", "Running": False})


class CompletionTest(unittest.TestCase):
    COMPLETION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "oskelctl",
                              "oskelctl.bash-completion")

    def complete(self, line):
        """What bash offers for the last word of `line`, with the completion as installed."""
        words = line.split(" ")
        script = (f"source '{self.COMPLETION}'\n"
                  f"COMP_WORDS=({' '.join(repr(w) if w else repr('') for w in words)})\n"
                  f"COMP_CWORD={len(words) - 1}\n"
                  "_oskelctl\n"
                  'printf "%s\\n" "${COMPREPLY[@]}"\n')
        result = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True, text=True,
                                check=True)
        return sorted(word for word in result.stdout.splitlines() if word)

    def test_commands_and_their_words(self):
        cases = [
            ("oskelctl ", ["--help", "--host", "--version", "pause", "quit", "save-record", "set", "start", "status"]),
            ("oskelctl s", ["save-record", "set", "start", "status"]),
            ("oskelctl status --", ["--json", "--watch"]),
            ("oskelctl set ", ["balanced", "plugged-only"]),
            ("oskelctl --host me@node set p", ["plugged-only"]),
            ("oskelctl set balanced ", ["off", "on"]),
            ("oskelctl set balanced on ", []),
            ("oskelctl start ", []),
        ]
        for line, offered in cases:
            with self.subTest(line):
                self.assertEqual(self.complete(line), offered)


class SingleInstanceTest(ControlTestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = sessionForClass(cls, "oskel-control-session-")

    def test_second_launch_hands_over_to_the_first(self):
        self.install.script(*ACCEPTING_WORKER)
        appEnv = self.install.env(self.session.env, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        first = start([self.install.app], env=appEnv)
        self.addCleanup(stop, first)
        window = self.session.window(first, 15)
        window.waitForText("Ready", 10)

        monitor = start(["dbus-monitor", "--session", "interface='org.freedesktop.Application'"],
                        env=self.session.env, stdout=subprocess.PIPE, text=True)
        self.addCleanup(stop, monitor)
        # Its own name is lost once it has become a monitor, and then it sees every call.
        while "member=NameLost" not in monitor.stdout.readline():
            pass

        # launch arguments, coordinator, exit status, what its one line says
        launches = [
            ((), COORDINATOR, 0, None),
            # The model trims its address before it uses it, so blanks around it name the same coordinator.
            ((), f" {COORDINATOR}\t\n", 0, None),
            (("--headless",), COORDINATOR, 1, "with its window"),
            ((), "http://127.0.0.1:8", 1, f'"{COORDINATOR}"; this launch would use "http://127.0.0.1:8"'),
        ]
        for args, coordinator, exitStatus, said in launches:
            with self.subTest(" ".join(args) or coordinator):
                second = subprocess.run([self.install.app, *args], capture_output=True, text=True, timeout=20,
                                        env=dict(appEnv, OSKEL_TEST_COORDINATOR=coordinator,
                                                 XDG_ACTIVATION_TOKEN="token-of-the-second-launch"))
                self.assertEqual(second.returncode, exitStatus, second.stderr)
                if said:
                    lines = [line for line in second.stderr.splitlines() if line]
                    self.assertEqual(len(lines), 1, second.stderr)
                    self.assertIn(said, lines[0])
        self.assertIsNone(first.poll())

        # The launcher's right-click action, through the one instance.
        subprocess.run(["gdbus", "call", "--session", "--dest", SERVICE, "--object-path", PATH, "--method",
                        "org.freedesktop.Application.ActivateAction", "start", "[]", "{}"],
                       env=self.session.env, check=True, capture_output=True)
        window.waitForText("Waiting for the next task", 10)
        self.assertEqual(len(self.install.records("start")), 1, "one model supervises one worker")
        self.assertEqual(self.install.records("ppid"), [str(first.pid)])

        stop(monitor)
        seen = monitor.stdout.read()
        monitor.stdout.close()
        self.assertEqual(seen.count("member=Activate\n"), 2, seen)
        self.assertIn('"token-of-the-second-launch"', seen)



class BesideServiceTest(ControlTestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = sessionForClass(cls, "oskel-beside-session-")

    def test_a_launch_beside_the_service_shows_its_state_or_says_where_it_is(self):
        self.install.script(*ACCEPTING_WORKER)
        service = self.startHeadless(self.session.env)
        appEnv = self.install.env(self.session.env, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")

        # From the desktop: a window with the service's state, and exit status 0 once it is closed.
        launch = start([self.install.app], env=appEnv, stderr=subprocess.PIPE, text=True)
        self.addCleanup(stop, launch)
        self.addCleanup(launch.stderr.close)
        notice = self.session.window(launch, 15)
        shown = notice.waitForLabel("the service's state", lambda text: text.startswith("Ready: "), 10)
        self.assertIn("Help Oskel learn", shown)
        notice.waitForLabel("where the work is", lambda text: "oskelctl" in text, 5)
        notice.press("OK")
        self.assertEqual(launch.wait(timeout=10), 0)
        self.assertIn("oskelctl", launch.stderr.read())

        # Without a display: one line, and the same status.
        headless = {key: value for key, value in appEnv.items() if key != "DISPLAY"}
        result = subprocess.run([self.install.app], env=headless, capture_output=True, text=True, timeout=20)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn("background", lines[0])
        self.assertIn("oskelctl", lines[0])

        # Neither launch started or stopped anything.
        self.assertIsNone(service.poll())
        self.assertFalse(self.state(self.session.env)["Running"])


if __name__ == "__main__":
    unittest.main()
