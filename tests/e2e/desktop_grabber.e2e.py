#!/usr/bin/python3
"""The Site Grabber in the real WebKitGTK main window on an Xvfb display (run through
tests/support/desktop-session --display): the toolbar's Grabber button opens the wizard, the start page is
typed and Enter walks through the steps to a crawl of a picture site on nginx; the Grab step is saved as a PNG in
OUT_DIR.

desktop_grabber.e2e.py JORV OUT_DIR"""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop_test import Session, script_args, seed_store, snap, start_nginx, until, window, xdotool  # noqa: E402

JORV, OUT = script_args(2)
session = Session("grabber")
tmp, data_dir = session.tmp, session.data_dir


class DesktopGrabber(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        site = os.path.join(tmp, "site")
        os.makedirs(site)
        with open(os.path.join(site, "index.html"), "w") as f:
            f.write("".join(f'<img src="photo-{i}.jpg">' for i in range(1, 7)) + '<a href="more.html">m</a>')
        with open(os.path.join(site, "more.html"), "w") as f:
            f.write('<a href="poster.png">p</a><a href="map.gif">m</a>')
        for name in [f"photo-{i}.jpg" for i in range(1, 7)] + ["poster.png", "map.gif"]:
            with open(os.path.join(site, name), "wb") as f:
                f.write(os.urandom(40_000))
        cls.nginx, port = start_nginx(site, os.path.join(tmp, "nginx"), "types { text/html html; }")
        cls.base = f"http://127.0.0.1:{port}"
        # No prompts over the window: the browser extension and feedback prompts are put off.
        ui = {"extensionPromptSnooze": int(time.time() * 1000) + 7 * 86_400_000, "feedbackPrompt": "never"}
        seed_store(data_dir, kv=[("settings", json.dumps({"ui": ui}))])
        os.makedirs(OUT, exist_ok=True)
        cls.jorv, cls.log = session.start([JORV])

    @classmethod
    def tearDownClass(cls):
        session.end(cls.jorv, cls.log, cls.nginx)

    def test_the_grab_step_in_the_real_window(self):
        main = until("the main window", lambda: window("Jorv"))
        until("the main page to draw", lambda: session.log_has('page ready {"label":"main'), timeout=60)
        time.sleep(2)
        wid, _, x, y, w, h = window("Jorv")
        xdotool("windowraise", wid)
        xdotool("windowfocus", "--sync", wid)
        # The toolbar's Grabber button: the tenth button, where a wide window draws it.
        xdotool("mousemove", "--window", wid, "772", "62")
        xdotool("click", "1")
        time.sleep(1.5)
        xdotool("key", "--window", wid, "ctrl+a")
        xdotool("type", "--window", wid, "--delay", "20", f"{self.base}/index.html")
        # Start page, Explore, then Files with the pictures preset it starts with: Enter starts grabbing. A
        # busy machine may take a while to draw each step.
        for _ in range(3):
            xdotool("key", "--window", wid, "Return")
            time.sleep(2)
        time.sleep(6)
        path = snap(OUT, window("Jorv") or main, "jorv-grabber-grab.png")
        with self.subTest("the Grab step picture has content"):
            self.assertGreater(os.path.getsize(path), 20_000, path)


if __name__ == "__main__":
    session.main()
