# SPDX-License-Identifier: MIT
"""scripts/run.sh as a person uses it: started twice on a virtual display for the same user, it meets the
same local test coordinator, so the second run shows the counters of the first. OSKEL_BUILD_DIR names the
built tree the command uses (it then only checks that the build is current), OSKEL_COORDINATOR the test
coordinator in it.
"""

import base64
import hashlib
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from desktop_session import sessionForClass, start, stop, waitFor  # noqa: E402

RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "run.sh")


class ChildApplication:
    """The application that run.sh started, with the little of Popen that DesktopSession.window needs."""

    def __init__(self, run):
        self.run = run

        def child():
            if run.poll() is not None:
                raise AssertionError(f"run.sh ended with status {run.returncode}")
            with open(f"/proc/{run.pid}/task/{run.pid}/children") as f:
                children = f.read().split()
            for pid in children:
                try:
                    if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "OskelWorker":
                        return int(pid)
                except OSError:
                    pass  # a short-lived step of the command, gone already
            return None

        self.pid = waitFor("the application", child, 120)

    def poll(self):
        return None if os.path.exists(f"/proc/{self.pid}") else 1


def answers(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


def freePort():
    with socket.socket() as free:
        free.bind(("127.0.0.1", 0))
        return free.getsockname()[1]


class Impostor(http.server.ThreadingHTTPServer):
    """A server on `port` that answers the way a coordinator did once: `answers` maps a path to the JSON it
    replays. Every request is kept whole in `log`."""

    allow_reuse_address = True

    def __init__(self, port, answers):
        self.answers = answers
        self.log = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(handler):
                length = int(handler.headers.get("Content-Length") or 0)
                body = handler.rfile.read(length).decode("utf-8", "replace")
                self.log.append(f"{handler.requestline}\n{handler.headers}\n{body}")
                reply = json.dumps(self.answers.get(handler.path, {})).encode()
                handler.send_response(200)
                handler.send_header("Content-Type", "application/json")
                handler.send_header("Content-Length", str(len(reply)))
                handler.end_headers()
                handler.wfile.write(reply)

            do_GET = do_POST = answer

            def log_message(handler, *args):
                pass

        super().__init__(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.shutdown()
        self.server_close()


class RunCommandTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = sessionForClass(cls, "oskel-run-session-")

    def setUp(self):
        self.home = os.path.join(self.session.env["HOME"], self.id().rsplit(".", 1)[-1])
        os.makedirs(self.home)
        self.state = os.path.join(self.home, ".local", "state", "oskel-coordinator")
        env = dict(self.session.env, HOME=self.home, LANG="C.UTF-8", QT_QPA_PLATFORM="xcb",
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", OSKEL_BUILD_DIR=os.environ["OSKEL_BUILD_DIR"])
        # The command gives the application a private runtime folder when the desktop gives none.
        env.pop("XDG_RUNTIME_DIR")
        # A sanitizer build's settings, which the application's exit status depends on.
        env.update({name: value for name, value in os.environ.items() if name.endswith("SAN_OPTIONS")})
        self.env = env

    def run_command(self):
        run = start([RUN], env=self.env, cwd=self.home, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    text=True)
        self.addCleanup(stop, run)
        return run

    def window(self, run):
        return self.session.window(ChildApplication(run), 30)

    def finish(self, run, window):
        window.press("Quit")
        out, errors = run.communicate(timeout=30)
        self.assertEqual(run.returncode, 0, errors)
        self.assertNotIn("XDG_RUNTIME_DIR", errors)
        return out

    def port(self):
        with open(os.path.join(self.state, "port")) as f:
            return int(f.read())

    def test_second_run_shows_the_counters_of_the_first(self):
        # A relative state home is ignored: the state stays in ~/.local/state, not below the working folder.
        self.env["XDG_STATE_HOME"] = "relative-state"
        run = self.run_command()
        window = self.window(run)
        window.waitForText("Ready", 15)
        window.press("Start contributing")
        window.waitForText("Completed: 1", 60, failures=("Needs attention",))
        out = self.finish(run, window)
        port = self.port()
        self.assertFalse(answers(port), "the coordinator it started stops with it")
        # One line per stage, and none of the build's own output.
        lines = out.splitlines()
        self.assertLessEqual(len(lines), 5, out)
        self.assertIn(f"http://127.0.0.1:{port}", lines[-1])

        run = self.run_command()
        window = self.window(run)
        window.waitForText("Completed: 1", 15)
        self.finish(run, window)
        self.assertEqual(self.port(), port, "the coordinator keeps its port")
        self.assertFalse(os.path.exists(os.path.join(self.home, "relative-state")))

    def test_a_coordinator_already_serving_the_state_folder_is_used_and_left_running(self):
        os.makedirs(self.state, mode=0o700)
        with socket.socket() as free:
            free.bind(("127.0.0.1", 0))
            port = free.getsockname()[1]
        coordinator = start([os.environ["OSKEL_COORDINATOR"], "--port", str(port), "--data", self.state],
                            stderr=subprocess.DEVNULL)
        self.addCleanup(stop, coordinator)
        waitFor("the coordinator", lambda: answers(port), 10)
        with open(os.path.join(self.state, "port"), "w") as f:
            f.write(f"{port}\n")

        run = self.run_command()
        window = self.window(run)
        window.waitForText("Ready", 15)
        out = self.finish(run, window)
        self.assertIn("already running", out)
        self.assertIsNone(coordinator.poll(), "a coordinator it did not start is left running")

    def refused(self, *needles):
        """run.sh ends with status 1 and one line on its standard error that holds each needle."""
        run = self.run_command()
        _, errors = run.communicate(timeout=120)
        self.assertEqual(run.returncode, 1, errors)
        self.assertEqual(len(errors.splitlines()), 1, errors)
        for needle in needles:
            self.assertIn(needle, errors)

    def test_an_impostor_replaying_the_key_on_the_kept_port_is_named_and_gets_nothing(self):
        os.makedirs(self.state, mode=0o700)
        port = freePort()
        coordinator = start([os.environ["OSKEL_COORDINATOR"], "--port", str(port), "--data", self.state],
                            stderr=subprocess.DEVNULL)
        self.addCleanup(stop, coordinator)
        waitFor("the coordinator", lambda: answers(port), 10)
        address = f"http://127.0.0.1:{port}"
        with urllib.request.urlopen(address + "/v1/key", timeout=5) as reply:
            key = json.load(reply)
        challenge = json.dumps({"challenge": base64.b64encode(os.urandom(32)).decode()}).encode()
        with urllib.request.urlopen(address + "/v1/key-proof", challenge, timeout=5) as reply:
            proof = json.load(reply)
        stop(coordinator)
        with open(os.path.join(self.state, "port"), "w") as f:
            f.write(f"{port}\n")
        # The worker's credential for that address, which the impostor is after.
        folder = os.path.join(self.home, ".local", "share", "Oskel Worker", hashlib.sha256(address.encode()).hexdigest())
        os.makedirs(folder, mode=0o700)
        credential = os.urandom(32).hex()
        with open(os.path.join(folder, "worker-credential"), "w") as f:
            f.write(credential + "\n")

        for name, answers_ in (("only the public key", {"/v1/key": key, "/v1/key-proof": key}),
                               ("a proof of another challenge", {"/v1/key": key, "/v1/key-proof": proof})):
            with self.subTest(name):
                impostor = Impostor(port, answers_)
                try:
                    self.refused(f"Port {port}", "cannot prove")
                finally:
                    impostor.close()
                self.assertTrue(impostor.log, "it was asked")
                log = "".join(impostor.log)
                self.assertNotIn(credential, log)
                self.assertNotIn("Authorization", log)

    def test_a_state_folder_that_is_not_the_users_alone_stops_it_before_anything_is_read(self):
        def loose(state):
            os.chmod(state, 0o777)

        def fifoPort(state):
            os.mkfifo(os.path.join(state, "port"))

        def linkedKey(state):
            os.symlink(os.path.join(self.home, "elsewhere.pem"), os.path.join(state, "signing-key.pem"))

        for name, prepare, needle in (("a folder others may write to", loose, "not yours alone"),
                                      ("a FIFO for the port", fifoPort, "not a regular file"),
                                      ("a key that links elsewhere", linkedKey, "not a regular file")):
            with self.subTest(name):
                os.makedirs(self.state, mode=0o700, exist_ok=True)
                prepare(self.state)
                try:
                    self.refused(self.state, needle)
                    self.assertFalse(os.path.exists(os.path.join(self.state, "coordinator.sqlite")),
                                     "no coordinator started")
                finally:
                    subprocess.run(["rm", "-rf", self.state], check=True)

    def test_port_taken_by_another_program_is_named_and_nothing_starts(self):
        os.makedirs(self.state, mode=0o700)
        with socket.socket() as other:
            other.bind(("127.0.0.1", 0))
            other.listen()
            port = other.getsockname()[1]
            with open(os.path.join(self.state, "port"), "w") as f:
                f.write(f"{port}\n")
            run = self.run_command()
            _, errors = run.communicate(timeout=120)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(len(errors.splitlines()), 1, errors)
        self.assertIn(f"Port {port}", errors)
        self.assertFalse(os.path.exists(os.path.join(self.state, "signing-key.pem")), "no coordinator started")


if __name__ == "__main__":
    unittest.main()
