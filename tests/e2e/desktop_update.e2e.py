#!/usr/bin/python3
"""The update dialog in the real WebKitGTK main window on an Xvfb display (run through
tests/support/desktop-session --display): the program's first background check finds 999.0.0 in a feed on an HTTPS
server (its CA, a key made by minisign and a time scale named through --test-services), announces it, and the main
window opens the dialog with the release notes; Enter presses "Update and Restart", which the build tree refuses.
Both pictures are saved as PNGs in OUT_DIR.

desktop_update.e2e.py JORV OUT_DIR"""
import base64
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop_test import (JsonHandler, Session, no_prompts, script_args, seed_store, shot,  # noqa: E402
                          start_https, until, window)

JORV, OUT = script_args(2)
session = Session("update")
tmp, data_dir, log_has = session.tmp, session.data_dir, session.log_has

NOTES = """## 999.0.0
### New
- **Site folders:** every site gets a folder of its own
- Resume after an `ETag` change
### Fixed
- The list keeps its place after a sort
"""
feed = {}
requests = []


class FeedHandler(JsonHandler):
    def do_GET(self):  # noqa: N802 (the handler's name is http.server's)
        requests.append(self.path)
        self.answer(200 if self.path == "/feed.json" else 404, feed)


class DesktopUpdate(unittest.TestCase):
    """The steps run in their order (unittest sorts the names), against one program started once."""

    @classmethod
    def setUpClass(cls):
        pub, sec = os.path.join(tmp, "maker.pub"), os.path.join(tmp, "maker.key")
        subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", sec], check=True, capture_output=True)
        with open(pub, "rb") as f:
            key = base64.b64encode(f.read()).decode()
        cls.server, base, ca = start_https(tmp, FeedHandler)
        feed.update(version="999.0.0", notes=NOTES, pub_date="2026-12-01T00:00:00Z",
                    platforms={"linux-x86_64": {"url": f"{base}/jorv.tar.gz", "signature": "unused"}})
        services = os.path.join(tmp, "services.json")
        with open(services, "w") as f:
            # The first background check after 20 s × 0.05.
            json.dump({"updateFeedUrl": f"{base}/feed.json", "updatePublicKey": key, "caFile": ca,
                       "timeScale": 0.05}, f)
        now_ms = int(time.time() * 1000)
        seed_store(data_dir, kv=[("settings", json.dumps({"ui": no_prompts(now_ms)}))])
        os.makedirs(OUT, exist_ok=True)
        cls.jorv, cls.log = session.start([JORV, "--test-services", services])

    @classmethod
    def tearDownClass(cls):
        session.end(cls.jorv, cls.log)
        cls.server.shutdown()

    def test_1_the_announcement_opens_the_dialog(self):
        until("the announcement", lambda: log_has("updater: Jorv 999.0.0 is available"), timeout=60)
        until("the main window", lambda: window("Jorv"))
        until("the main page to draw", lambda: log_has('page ready {"label":"main'), timeout=60)
        path = shot(OUT, window("Jorv"), "jorv-update-available.png", 30_000)
        with self.subTest("the dialog's picture has content"):
            self.assertGreater(os.path.getsize(path), 30_000, path)

    def test_2_enter_installs_and_the_build_tree_refuses(self):
        wid = window("Jorv")[0]
        subprocess.run(["xdotool", "windowraise", wid], check=True)
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=True)
        subprocess.run(["xdotool", "key", "--window", wid, "Return"], check=True)
        until("the refusal", lambda: log_has("This copy of Jorv cannot update itself."), timeout=30)
        self.assertNotIn("/jorv.tar.gz", requests)
        with open(os.path.join(OUT, "jorv-update-available.png"), "rb") as f:
            offer = f.read()

        def changed():
            path = shot(OUT, window("Jorv"), "jorv-update-refused.png", 12_000)
            with open(path, "rb") as f:
                return f.read() != offer

        until("the dialog to show the failure", changed, timeout=40)


if __name__ == "__main__":
    session.main()
