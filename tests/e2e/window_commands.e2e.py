#!/usr/bin/python3
"""Every window command of the real program through its HTTP test bridge (run through
tests/support/desktop-session): `jorv --headless --http-bridge 127.0.0.1:0` on a throw-away home, each command
called through the command door (POST /ipc/<command> with the main window's label), its answer checked, and
what the desktop would have shown read from /control. The pages' own carrier, POST /platform/<command>, reaches
the same command.

window_commands.e2e.py JORV"""
import http.client
import json
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop_test import check, failures, until  # noqa: E402

JORV = sys.argv[1]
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
                   "is_fullscreen", "minimize", "toggle_maximize", "start_drag", "close", "set_appearance",
                   "dialog_folder", "dialog_file", "dialog_files", "dialog_save", "open_url", "clipboard_write",
                   "visibility"}


class Bridge:
    def __init__(self):
        path = os.path.join(data_dir, "bridge.json")
        info = until("bridge.json", lambda: os.path.exists(path) and json.load(open(path)))
        self.port, self.token = info["port"], info["token"]
        self.reports = []
        threading.Thread(target=self.listen, daemon=True).start()

    def post(self, path, body):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("POST", path, json.dumps(body), {"X-Jorv-Token": self.token, "X-Jorv-Label": "main",
                                                      "Content-Type": "application/json"})
        res = conn.getresponse()
        text = res.read().decode()
        conn.close()
        return res.status, res.getheader("Content-Type"), text

    def listen(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port)
        conn.request("GET", "/control", headers={"X-Jorv-Token": self.token})
        for raw in conn.getresponse():
            line = raw.decode().strip()
            if line.startswith("data:"):
                self.reports.append(json.loads(line[5:]))

    def of(self, kind):
        return [r for r in self.reports if r.get("type") == kind]


log = open(os.path.join(os.environ["HOME"], "jorv.out"), "w")
jorv = subprocess.Popen([JORV, "--headless", "--http-bridge", "127.0.0.1:0"], stdout=log, stderr=subprocess.STDOUT)
try:
    bridge = Bridge()
    until("the main window", lambda: any(r.get("label") == "main" for r in bridge.of("open")), timeout=15)
    for name, args, expected in CASES:
        if name in SEEDS:
            bridge.post("/control/dialog", SEEDS[name])
        status, kind, text = bridge.post(f"/ipc/{name}", args)
        check(kind == "application/json", f"{name}: answered as JSON ({kind})")
        if isinstance(expected, str) and expected.startswith("!"):
            check(status == 400 and json.loads(text) == expected[1:], f"{name} {args}: refused with {text}")
        else:
            check(status == 200 and json.loads(text) == expected, f"{name} {args}: {status} {text}")
    check({c[0] for c in CASES} == WINDOW_COMMANDS, "every window command is called")

    # What the desktop would have shown.
    check([r["title"] for r in bridge.of("title")] == ["Jorv — bridge"], f"the title: {bridge.of('title')}")
    check([(r["width"], r["height"]) for r in bridge.of("size")] == [(700, 480)], f"the size: {bridge.of('size')}")
    check([r["kind"] for r in bridge.of("dialog")] == ["folder", "file", "files", "save"],
          f"the dialogs: {bridge.of('dialog')}")
    check([r["url"] for r in bridge.of("open_url")] == ["https://example.test/help"],
          f"only the http address reaches the opener: {bridge.of('open_url')}")
    check([r["text"] for r in bridge.of("clipboard")] == ["copied by the page"], "the clipboard")
    # The main window's close goes through the program: it hides to the tray.
    until("the main window hidden by its close", lambda: any(r.get("label") == "main" for r in bridge.of("hide")),
          timeout=10)

    # The pages' carrier reaches the same command; an unknown name is no command.
    status, _, text = bridge.post("/platform/set_title", {"title": "through /platform"})
    check(status == 200 and json.loads(text) is None, f"/platform/set_title: {status} {text}")
    until("the second title", lambda: [r["title"] for r in bridge.of("title")][-1:] == ["through /platform"], timeout=5)
    status, _, text = bridge.post("/ipc/no_such_command", {})
    check(status == 400 and json.loads(text) == "Command no_such_command not found", f"an unknown name: {text}")
    # A command of the engine keeps working through the same door.
    status, _, text = bridge.post("/ipc/list_downloads", {})
    check(status == 200 and json.loads(text) == [], f"list_downloads: {status} {text}")
    jorv.terminate()
    check(jorv.wait(timeout=15) == 0, "the program ends with 0")
finally:
    if jorv.poll() is None:
        jorv.kill()
    if failures:
        print(open(os.path.join(os.environ["HOME"], "jorv.out")).read()[-4000:])
sys.exit(1 if failures else 0)
