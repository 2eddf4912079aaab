# SPDX-License-Identifier: MIT
"""The window as a screen reader and a desktop meet it, on a virtual display with the accessibility bus: what
a screen reader hears walking the window, the names and icon the desktop shows, and a check box worked
through its toggle action as switch access or voice control would.

The path of the built application comes from the environment: OSKEL_APP.
"""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from desktop_session import Atspi, sessionForClass, start, stop, waitFor  # noqa: E402

UNREACHABLE = "http://127.0.0.1:9"
DESKTOP_ENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                             "org.oskel.Worker.desktop")
BALANCED = "Balanced pace (one task every 5 seconds; Light uses 30 seconds)"
PLUGGED_ONLY = "Only while plugged in"

Role = Atspi.Role
# What a screen reader meets, top to bottom, at a first launch; the panels that only hold rows are left out,
# as screen readers leave them.
FIRST_LAUNCH = [
    (Role.APPLICATION, "Oskel Worker"),
    (Role.FRAME, "Oskel Worker"),
    (Role.LABEL, "Oskel Worker"),
    (Role.LABEL, "Contribute training from your Mac."),
    (Role.LABEL, "Learn useful rules from examples, then share checked results."),
    (Role.SEPARATOR, ""),
    (Role.STATUS_BAR, "Ready"),
    (Role.LABEL, "Help Oskel learn contact cleanup and request routing from examples."),
    (Role.LABEL, "Completed: 0"),
    (Role.LABEL, "Accepted: 0"),
    (Role.LABEL, "Shared collection: 0"),
    (Role.LABEL, "OSKEL test balance: 0"),
    (Role.LABEL, "Last verified balance \u00b7 Oskel training test ledger"),
    (Role.LABEL, "Created when you start"),
    (Role.LABEL, "Each new accepted solution earns 1 OSKEL test unit. Oskel operates this test ledger. These units "
                 "cannot be transferred, have no cash value, and do not convert to future tokens. VANTRO is a "
                 "separate token and exchange."),
    (Role.CHECK_BOX, BALANCED),
    (Role.CHECK_BOX, PLUGGED_ONLY),
    (Role.LABEL, UNREACHABLE),
    (Role.LABEL, "Uses electricity and internet data. Sends a random worker credential and the training result. "
                 "Oskel checks each update before sharing it with other Macs. Test account IDs and issuance "
                 "records are public. The server can see your IP address. Your documents and photos are not read."),
    (Role.PUSH_BUTTON, "Start contributing"),
    (Role.PUSH_BUTTON, "Pause"),
    (Role.PUSH_BUTTON, "Save contribution record"),
    (Role.PUSH_BUTTON, "Quit"),
]


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = sessionForClass(cls, "oskel-window-session-")

    def setUp(self):
        scratch = tempfile.mkdtemp(prefix="oskel-window-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        env = self.session.appEnv(scratch, os.path.join(scratch, "data"), UNREACHABLE)
        self.app = start([os.environ["OSKEL_APP"]], env=env)
        self.addCleanup(stop, self.app)
        self.window = self.session.window(self.app, 15)
        self.window.waitForText("Ready", 10)

    def checked(self, name):
        states = self.window.node(Role.CHECK_BOX, name).get_state_set()
        return states.contains(Atspi.StateType.CHECKED)

    def test_a_screen_reader_hears_every_row_in_order_and_each_by_its_name(self):
        heard = [(node.get_role(), node.get_name()) for _, node in self.window.nodes()
                 if node.get_role() != Role.FILLER]
        self.assertEqual(heard, FIRST_LAUNCH)
        # The status can be found at any time, and follows the model.
        self.window.press("Start contributing")
        self.window.waitForText("Waiting for a connection", 10)
        self.window.node(Role.STATUS_BAR, "Waiting for a connection")

    def test_the_desktop_names_the_window_shows_its_icon_and_matches_it_to_the_launcher(self):
        with open(DESKTOP_ENTRY) as f:
            [wmClass] = [line.split("=", 1)[1].strip() for line in f if line.startswith("StartupWMClass=")]
        window = self.session.windowId(self.app)
        properties = self.session.run("xprop", "-id", window, "WM_CLASS", "_NET_WM_NAME", "_NET_WM_ICON")
        self.assertIn(f'WM_CLASS(STRING) = "{wmClass}", "{wmClass}"', properties)
        self.assertIn('_NET_WM_NAME(UTF8_STRING) = "Oskel Worker"', properties)
        self.assertIn("_NET_WM_ICON(CARDINAL) = ", properties, "the window manager would show a generic icon")

    def test_the_toggle_action_of_a_check_box_reaches_the_model(self):
        self.assertFalse(self.checked(BALANCED))
        self.assertTrue(self.checked(PLUGGED_ONLY))
        self.window.act(Role.CHECK_BOX, BALANCED, "Toggle")
        self.window.act(Role.CHECK_BOX, PLUGGED_ONLY, "Toggle")
        waitFor("the boxes to flip", lambda: self.checked(BALANCED) and not self.checked(PLUGGED_ONLY), 5)

        # The window sets the boxes from the model at its next change: had the flips not reached the model,
        # they would flip back now.
        self.window.press("Start contributing")
        self.window.waitForText("Waiting for a connection", 10)
        self.assertTrue(self.checked(BALANCED))
        self.assertFalse(self.checked(PLUGGED_ONLY))


def _largeSizes(scratch, points=None, scale=None):
    """The environment of a desktop set to a font of `points` (through its settings file, as a desktop's
    settings write it) or to a scale factor."""
    extra = {}
    if points:
        config = os.path.join(scratch, "config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "kdeglobals"), "w") as f:
            f.write(f"[General]\nfont=DejaVu Sans,{points},-1,5,50,0,0,0,0,0\n")
        extra.update(QT_QPA_PLATFORMTHEME="kde", KDE_SESSION_VERSION="5")
    if scale:
        extra["QT_SCALE_FACTOR"] = str(scale)
    return extra


class FramedWindowTest(unittest.TestCase):
    """The window on a 1280 x 1024 screen with a window manager, which frames it and gives it the focus."""

    @classmethod
    def setUpClass(cls):
        cls.session = sessionForClass(cls, "oskel-framed-session-", screen="1280x1024", windowManager=True)

    def startApp(self, **sizes):
        scratch = tempfile.mkdtemp(prefix="oskel-framed-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        env = self.session.appEnv(scratch, os.path.join(scratch, "data"), UNREACHABLE, **_largeSizes(scratch, **sizes))
        app = start([os.environ["OSKEL_APP"]], env=env)
        self.addCleanup(stop, app)
        window = self.session.window(app, 15)
        window.waitForText("Ready", 10)
        return app, window

    def test_the_whole_frame_fits_the_screen_at_large_sizes(self):
        width, height = self.session.screen
        for sizes in ({"points": 16}, {"scale": 2}):
            with self.subTest(**sizes):
                app, window = self.startApp(**sizes)
                # The next size needs this instance gone, whatever happens here.
                try:
                    # The window manager frames the window first, and the window then fits itself inside.
                    def inside():
                        left, top, right, bottom = self.session.frame(app)
                        return (left >= 0 and top >= 0 and right < width and bottom < height) or None
                    waitFor("the frame inside the screen", inside, 10,
                            lambda: f"the frame is {self.session.frame(app)} on {width} x {height}")

                    # Quit ends the row at the trailing edge, and a wrapped row keeps Quit beside the button before it.
                    extents = {name: window.node(Role.PUSH_BUTTON, name).get_extents(Atspi.CoordType.WINDOW)
                               for name in ("Save contribution record", "Quit")}
                    quit, save = extents["Quit"], extents["Save contribution record"]
                    self.assertEqual(quit.y + quit.height // 2, save.y + save.height // 2, "Quit stands alone")
                    frame = window.node(Role.FRAME, "Oskel Worker").get_extents(Atspi.CoordType.WINDOW)
                    self.assertEqual(frame.width - (quit.x + quit.width), 28)
                finally:
                    stop(app)

    def test_keys_after_start_pause_and_start_again_and_never_quit(self):
        app, window = self.startApp()
        window.press("Start contributing")
        waitFor("Pause to take the focus", lambda: window.focused() == (Role.PUSH_BUTTON, "Pause"), 10,
                lambda: f"the focus is on {window.focused()}")
        # Real keys, to the window the window manager gave the focus.
        self.session.run("xdotool", "key", "space")
        waitFor("Start to take the focus", lambda: window.focused() == (Role.PUSH_BUTTON, "Start contributing"), 10,
                lambda: f"the focus is on {window.focused()}")
        window.waitForText("Paused", 10)
        self.assertIsNone(app.poll(), "Space quit the application")

        # The Alt shortcuts work the buttons and check boxes wherever the focus is.
        self.assertFalse(self.isChecked(window, BALANCED))
        self.session.run("xdotool", "key", "alt+b")
        waitFor("the pace box to flip", lambda: self.isChecked(window, BALANCED), 5)
        self.session.run("xdotool", "key", "alt+s")
        waitFor("Pause to be enabled", lambda: window.isEnabled("Pause"), 10)
        self.session.run("xdotool", "key", "alt+p")
        waitFor("Start to be enabled", lambda: window.isEnabled("Start contributing"), 10)
        self.session.run("xdotool", "key", "alt+q")
        self.assertEqual(app.wait(timeout=10), 0)

    @staticmethod
    def isChecked(window, name):
        return window.node(Role.CHECK_BOX, name).get_state_set().contains(Atspi.StateType.CHECKED)


if __name__ == "__main__":
    unittest.main()
