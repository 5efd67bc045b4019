#!/usr/bin/python3
"""The desktop program on an Xvfb display in a throw-away session (run through
tests/support/desktop-session --display): the main window with the test page, a real download from nginx
reaching the page, a notification server and the sound player; a second --background launch; SIGTERM
through the quit; the frame kept over a restart; --background with no window.

desktop_gtk.e2e.py JORV PAGES_DIR SCREENSHOT"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "support")
sys.path.insert(0, SUPPORT)
from desktop_test import Session, page_with, read_kv, script_args, seed_store, serve_files, until, windows  # noqa: E402

JORV, PAGES, SHOT = script_args(3)
tmp = Session("gtk").tmp


def jorv_window():
    return next((w for w in windows() if w[1].startswith("Jorv")), None)


class DesktopGtk(unittest.TestCase):
    def setUp(self):
        # ---- the session's desktop: a notification server and a recording sound player ------------------
        bin_dir = os.path.join(tmp, "bin")
        os.makedirs(bin_dir)
        self.played = os.path.join(tmp, "played")
        with open(os.path.join(bin_dir, "pw-play"), "w") as f:
            f.write(f"#!/bin/sh\necho \"$@\" >> '{self.played}'\n")
        os.chmod(os.path.join(bin_dir, "pw-play"), 0o755)
        self.notes = os.path.join(tmp, "notifications.jsonl")
        self.server = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "fake_notifications.py"),
                                        self.notes], stdout=subprocess.PIPE, text=True)
        self.addCleanup(stop_process, self.server)
        self.assertTrue(self.server.stdout.readline().startswith("ready"), "the notification server is on the bus")

        self.env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], JORV_LOG="debug")
        self.data_dir = os.path.join(self.env["XDG_DATA_HOME"], "com.jorv.app")
        self.downloads = os.path.join(self.env["HOME"], "Downloads")
        os.makedirs(self.data_dir, exist_ok=True)
        os.makedirs(self.downloads, exist_ok=True)

        # ---- nginx with one file, and a stopped download of it in the store -------------------------------
        self.payload = os.urandom(1 << 20)
        nginx, self.port = serve_files(tmp, {"file.bin": self.payload})
        self.addCleanup(stop_process, nginx)
        seed_store(self.data_dir, [{"id": 1, "url": f"http://127.0.0.1:{self.port}/file.bin", "fileName": "file.bin",
                                    "saveDir": self.downloads, "status": "stopped"}])
        self.pages = page_with(PAGES, os.path.join(tmp, "page"), {"start": True})

    def start(self, *args):
        return subprocess.Popen([JORV, "--pages", self.pages, *args], env=self.env)

    def stop(self, proc, what):
        proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = "still running"
        with self.subTest(f"{what}: SIGTERM ends the program through its quit with 0"):
            self.assertEqual(code, 0)

    def test_the_program_on_the_desktop(self):
        env, downloads, payload, port = self.env, self.downloads, self.payload, self.port
        # ---- first run: the main window, the download, the notification, the sound -----------------------
        jorv = self.start()
        self.addCleanup(stop_process, jorv)
        win = until("the main window", jorv_window)
        win = until("the completed download in the page",
                    lambda: (lambda w: w if w and "1:completed" in w[1] else None)(jorv_window()))
        with open(os.path.join(downloads, "file.bin"), "rb") as f:
            with self.subTest("the downloaded file is the served file"):
                self.assertTrue(f.read() == payload)
        note = until("the notification", lambda: os.path.exists(self.notes) and open(self.notes).read().strip())
        note = json.loads(note.splitlines()[0])
        with self.subTest("the notification names the file"):
            self.assertTrue("file.bin" in note["body"] or "file.bin" in note["summary"], note)
        sound = until("the sound", lambda: os.path.exists(self.played) and open(self.played).read().strip())
        with self.subTest("the completion sound is played"):
            self.assertTrue(sound.endswith("complete.oga"), sound)
        os.makedirs(os.path.dirname(SHOT), exist_ok=True)
        subprocess.run(["/usr/bin/python3", os.path.join(SUPPORT, "screenshot.py"), SHOT], check=True)

        # A second launch in the background hands over and ends at once.
        began = time.monotonic()
        second = subprocess.run([JORV, "--background"], env=env, timeout=60)
        with self.subTest("a second --background exits with 0"):
            self.assertEqual(second.returncode, 0, f"{time.monotonic() - began:.2f} s")

        # A second launch with an address adds it to the running program, silently, where it is told.
        elsewhere = os.path.join(tmp, "elsewhere")
        os.makedirs(elsewhere)
        added = subprocess.run([JORV, "--add", f"http://127.0.0.1:{port}/file.bin", "--silent", "--dir", elsewhere],
                               env=env, timeout=60)
        with self.subTest("a second launch with --add hands over and ends with 0"):
            self.assertEqual(added.returncode, 0)
        target = os.path.join(elsewhere, "file.bin")
        until("the download added by the second launch",
              lambda: os.path.exists(target) and os.path.getsize(target) == len(payload), timeout=15,
              show=lambda: (os.listdir(elsewhere), os.listdir(downloads)))
        with open(target, "rb") as f:
            with self.subTest("--add URL --silent --dir D downloads into D at once"):
                self.assertTrue(f.read() == payload)

        # The user resizes the window; the frame is kept by the quit and used by the next start.
        display = Gdk.Display.get_default()
        foreign = GdkX11.X11Window.foreign_new_for_display(display, int(win[0], 16))
        foreign.resize(900, 640)
        display.flush()
        until("the resize", lambda: (lambda w: w and (w[4], w[5]) == (900, 640))(jorv_window()), timeout=10)
        self.stop(jorv, "first run")
        autostart = os.path.join(env["XDG_CONFIG_HOME"], "autostart", "com.jorv.app.desktop")
        text = open(autostart).read() if os.path.exists(autostart) else ""
        with self.subTest("the autostart entry"):
            self.assertRegex(text, re.compile(r"^Exec=\S*jorv --background$", re.M))
        handler = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/jorv"], env=env,
                                 capture_output=True, text=True).stdout.strip()
        with self.subTest("jorv: links open the program"):
            self.assertEqual(handler, "com.jorv.app.desktop")
        row = read_kv(self.data_dir, "main_window_frame")
        with self.subTest("the quit saved the frame"):
            self.assertTrue(row is not None and json.loads(row).get("width") == 900, row)

        jorv = self.start()
        self.addCleanup(stop_process, jorv)
        win = until("the main window again", jorv_window)
        with self.subTest("the frame comes back after a restart"):
            self.assertEqual((win[4], win[5]), (900, 640), win)
        self.stop(jorv, "second run")

        # Started in the background: no window at all.
        jorv = self.start("--background")
        self.addCleanup(stop_process, jorv)
        time.sleep(4)
        with self.subTest("--background shows no window"):
            self.assertTrue(jorv.poll() is None and jorv_window() is None, windows())
        self.stop(jorv, "background run")


def stop_process(proc):
    if proc.poll() is None:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
