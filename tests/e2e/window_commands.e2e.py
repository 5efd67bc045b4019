#!/usr/bin/python3
"""Every window command of the real program through its HTTP test bridge (run through
tests/support/desktop-session): `jorv --headless --http-bridge 127.0.0.1:0` on a throw-away home, each command
called through the command door (POST /ipc/<command> with the main window's label), its answer checked, and
what the desktop would have shown read from /control. The pages' own carrier, POST /platform/<command>, reaches
the same command.

window_commands.e2e.py JORV"""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop_test import Bridge, until  # noqa: E402

JORV = sys.argv.pop(1)
data_dir = os.path.join(os.environ["XDG_DATA_HOME"], "com.jorv.app")

# The command, its arguments, and its answer (a JSON value) or its error text ("!" first).
CASES = [
    ("set_title", {"title": "Jorv — bridge"}, None),
    ("scale_factor", {}, 1),
    ("set_size", {"width": 700, "height": 480}, None),
    ("inner_size", {}, {"width": 700, "height": 480}),
    ("set_size", {"width": -1, "height": 480}, "!set_size needs a width and a height"),
    ("is_maximized", {}, False),
    ("toggle_maximize", {}, None),
    ("is_maximized", {}, True),
    ("is_minimized", {}, False),
    ("minimize", {}, None),
    ("is_minimized", {}, True),
    ("is_fullscreen", {}, False),
    ("start_drag", {}, None),
    ("set_keep_above", {"on": True}, None),
    ("center", {}, None),
    ("set_appearance", {"appearance": "light"}, None),
    ("dialog_folder", {"title": "Choose", "defaultPath": None}, "/tmp/chosen folder"),
    ("dialog_file", {"title": "Choose", "filters": [{"name": "Lists", "extensions": ["txt"]}]}, None),
    ("dialog_files", {"title": "Choose"}, ["/tmp/a", "/tmp/b"]),
    ("dialog_save", {"title": "Save"}, "/tmp/out.txt"),
    ("open_url", {"url": "https://example.test/help"}, None),
    ("open_url", {"url": "file:///etc/passwd"}, "!only http and https addresses are opened"),
    ("clipboard_write", {"text": "copied by the page"}, None),
    ("visibility", {"visible": True}, None),
    ("visibility", {}, "!invalid args `visible` for command `visibility`: command visibility missing required key "
                       "visible"),
    ("close", {}, None),
]
SEEDS = {"dialog_folder": "/tmp/chosen folder", "dialog_files": ["/tmp/a", "/tmp/b"], "dialog_save": "/tmp/out.txt"}
WINDOW_COMMANDS = {"set_title", "inner_size", "scale_factor", "set_size", "is_maximized", "is_minimized",
                   "is_fullscreen", "minimize", "toggle_maximize", "start_drag", "set_keep_above", "center", "close",
                   "set_appearance", "dialog_folder", "dialog_file", "dialog_files", "dialog_save", "open_url",
                   "clipboard_write", "visibility"}


class WindowCommands(unittest.TestCase):
    def setUp(self):
        self.log = open(os.path.join(os.environ["HOME"], "jorv.out"), "w")
        self.jorv = subprocess.Popen([JORV, "--headless", "--http-bridge", "127.0.0.1:0"], stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def tearDown(self):
        if self.jorv.poll() is None:
            self.jorv.kill()
            self.jorv.wait()
        self.log.close()
        if any(error for _, error in self._outcome.result.failures + self._outcome.result.errors):
            print(open(os.path.join(os.environ["HOME"], "jorv.out")).read()[-4000:])

    def test_every_window_command(self):
        bridge = Bridge(data_dir)
        until("the main window", lambda: any(r.get("label") == "main" for r in bridge.of("open")), timeout=15)
        for name, args, expected in CASES:
            if name in SEEDS:
                bridge.post("/control/dialog", SEEDS[name])
            status, kind, text = bridge.post(f"/ipc/{name}", args)
            with self.subTest(f"{name}: answered as JSON"):
                self.assertEqual(kind, "application/json")
            if isinstance(expected, str) and expected.startswith("!"):
                with self.subTest(f"{name} {args}: refused"):
                    self.assertEqual((status, json.loads(text)), (400, expected[1:]))
            else:
                with self.subTest(f"{name} {args}"):
                    self.assertEqual((status, json.loads(text)), (200, expected))
        with self.subTest("every window command is called"):
            self.assertEqual({c[0] for c in CASES}, WINDOW_COMMANDS)

        # What the desktop would have shown. The reports come on their own connection, in order, after the
        # answers: once the clipboard's is in, so are those made before it.
        until("the clipboard's report", lambda: bridge.of("clipboard"), timeout=10,
              show=lambda: bridge.reports)
        with self.subTest("the title"):
            self.assertEqual([r["title"] for r in bridge.of("title")], ["Jorv — bridge"])
        with self.subTest("the size"):
            self.assertEqual([(r["width"], r["height"]) for r in bridge.of("size")], [(700, 480)])
        with self.subTest("the dialogs"):
            self.assertEqual([r["kind"] for r in bridge.of("dialog")], ["folder", "file", "files", "save"])
        with self.subTest("only the http address reaches the opener"):
            self.assertEqual([r["url"] for r in bridge.of("open_url")], ["https://example.test/help"])
        with self.subTest("keep on top"):
            self.assertEqual([r["on"] for r in bridge.of("keep_above")], [True])
        with self.subTest("centring and moving the window"):
            self.assertEqual([r["label"] for r in bridge.of("center")], ["main"])
            self.assertEqual([r["label"] for r in bridge.of("drag")], ["main"])
        with self.subTest("the clipboard"):
            self.assertEqual([r["text"] for r in bridge.of("clipboard")], ["copied by the page"])
        # The main window's close goes through the program: it hides to the tray.
        until("the main window hidden by its close",
              lambda: any(r.get("label") == "main" for r in bridge.of("hide")), timeout=10)

        # The pages' carrier reaches the same command; an unknown name is no command.
        status, _, text = bridge.post("/platform/set_title", {"title": "through /platform"})
        with self.subTest("/platform/set_title"):
            self.assertEqual((status, json.loads(text)), (200, None))
        until("the second title", lambda: [r["title"] for r in bridge.of("title")][-1:] == ["through /platform"],
              timeout=5)
        status, _, text = bridge.post("/ipc/no_such_command", {})
        with self.subTest("an unknown name"):
            self.assertEqual((status, json.loads(text)), (400, "Command no_such_command not found"))
        # A command of the engine keeps working through the same door.
        status, _, text = bridge.post("/ipc/list_downloads", {})
        with self.subTest("list_downloads"):
            self.assertEqual((status, json.loads(text)), (200, []))
        self.jorv.terminate()
        with self.subTest("the program ends with 0"):
            self.assertEqual(self.jorv.wait(timeout=15), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
