#!/usr/bin/python3
"""The Site Grabber in the real WebKitGTK main window on an Xvfb display (run through
tests/support/desktop-session --display): the toolbar's Grabber button opens the wizard, the start page is
typed and Enter walks through the steps to a crawl of a picture site on nginx; the Grab step is saved as a PNG in
OUT_DIR. The button is found by its name and each step by its text (tests/support/finder.js), never by pixel.

desktop_grabber.e2e.py JORV OUT_DIR"""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop_test import (Session, finder, no_prompts, pages_with_finder, script_args, seed_store,  # noqa: E402
                          serve_files, snap, until, window, xdotool)

JORV, OUT = script_args(2)
session = Session("grabber")
tmp, data_dir = session.tmp, session.data_dir


class DesktopGrabber(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pictures = [f"photo-{i}.jpg" for i in range(1, 7)] + ["poster.png", "map.gif"]
        files = {name: os.urandom(40_000) for name in pictures}
        files["index.html"] = "".join(f'<img src="photo-{i}.jpg">' for i in range(1, 7)) + '<a href="more.html">m</a>'
        files["more.html"] = '<a href="poster.png">p</a><a href="map.gif">m</a>'
        cls.nginx, port = serve_files(tmp, files, "types { text/html html; }")
        cls.base = f"http://127.0.0.1:{port}"
        # No prompts over the window: the browser extension, feedback and statistics prompts are put off (the
        # statistics card, shown a moment after the start, moves the toolbar's button under a click on a slow
        # machine).
        seed_store(data_dir, kv=[("settings", json.dumps({"ui": no_prompts(int(time.time() * 1000))}))])
        os.makedirs(OUT, exist_ok=True)
        pages = pages_with_finder(JORV, os.path.join(tmp, "pages"), names=["Grabber"], texts=["Run again"])
        cls.jorv, cls.log = session.start([JORV, "--pages", pages])

    @classmethod
    def tearDownClass(cls):
        session.end(cls.jorv, cls.log, cls.nginx)

    def seen(self):
        return finder(session.log_path)

    def test_the_grab_step_in_the_real_window(self):
        wid = session.focused_main()
        # The toolbar's Grabber button, by its name, wherever the window's width put it.
        x, y = until("the toolbar's Grabber button", lambda: self.seen()["names"].get("Grabber"), timeout=60)
        xdotool("mousemove", "--window", wid, str(x), str(y))
        xdotool("click", "1")
        until("the wizard's first step", lambda: self.seen()["step"] == "Start page")
        xdotool("key", "--window", wid, "ctrl+a")
        xdotool("type", "--window", wid, "--delay", "20", f"{self.base}/index.html")
        # Start page, Explore, then Files with the pictures preset it starts with: Enter starts grabbing.
        for step in ("Explore", "Files", "Grab"):
            xdotool("key", "--window", wid, "Return")
            until(f"the {step} step", lambda: self.seen()["step"] == step, timeout=60)
        # The crawl has ended when the Stop button has become Run again.
        until("the crawl to end", lambda: "Run again" in self.seen()["texts"], timeout=60)
        path = snap(OUT, window("Jorv"), "jorv-grabber-grab.png", repaint=0.5)
        with self.subTest("the Grab step picture has content"):
            self.assertGreater(os.path.getsize(path), 20_000, path)


if __name__ == "__main__":
    session.main()
