#!/usr/bin/python3
"""The small windows draw on a display that already carries GTK's cached visuals (the root window's GDK_VISUALS,
which GTK 3 programs with GL write and every later GTK program then takes its visuals from), in the real WebKitGTK
windows on an Xvfb display (run through tests/support/desktop-session --display). MODE "twice" starts the program
twice on one display, the second start meeting what the first one left there; "gtk-ran" runs a bare GTK 3 program
before the first start; "argb" names the screen's 32-bit visual as the cached system visual before the first start,
so the windows take a visual of another depth than the root's. Each start opens File Info, a progress window and a
completion window and reads their pixels from the screen; their pictures go to OUT_DIR.

desktop_visuals.e2e.py JORV OUT_DIR MODE"""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

# The test's own connection keeps the display from resetting between the starts (a reset clears the root's
# properties); without GL it writes no visuals of its own.
os.environ["GDK_GL"] = "disable"
import gi  # noqa: E402

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

Gdk.init([])
del os.environ["GDK_GL"]

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop_test import (STARTUP, Session, no_prompts, pixels, script_args, seed_store, serve_files,  # noqa: E402
                          until, window, windows)

JORV, OUT, MODE = script_args(3)
session = Session("visuals")
tmp, env = session.tmp, session.env
SLOW = os.urandom(600_000)
FAST = os.path.join(tmp, "fast")


def cached_visuals():
    out = subprocess.run(["xprop", "-root", "GDK_VISUALS"], capture_output=True, text=True).stdout
    return out.split("=", 1)[1].strip() if "=" in out else None


def depth_of(wid):
    out = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
    return next((line.split(":", 1)[1].strip() for line in out.splitlines() if line.strip().startswith("Depth:")), None)


def argb_visual():
    """The id of the screen's first 32-bit TrueColor visual."""
    out = subprocess.run(["xdpyinfo"], capture_output=True, text=True, check=True).stdout
    for block in out.split("visual:")[1:]:
        if "TrueColor" in block and "depth:    32 planes" in block:
            return int(block.split("visual id:", 1)[1].split()[0], 16)
    raise AssertionError("the screen offers no 32-bit TrueColor visual")


def looks(win):
    """The share of the window's pixels on the screen that are black, and how many colours they show (a window
    that shows only its background has one)."""
    picture = pixels(win)
    data, channels = picture.get_pixels(), picture.get_n_channels()
    step = channels * 7
    samples = [data[i:i + 3] for i in range(0, len(data) - 3, step)]
    return sum(max(p) < 16 for p in samples) / max(1, len(samples)), len(set(samples))


def progress_window():
    return next((w for w in windows() if (w[4], w[5]) == (580, 440)), None)


class DesktopVisuals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Slow until the test has read the progress window, however long a loaded machine takes; then at once.
        cls.nginx, port = serve_files(tmp, {"info.bin": os.urandom(50_000), "slow/one.bin": SLOW},
                                      f"location /slow/ {{ set $limit_rate 8k; "
                                      f"if (-f {FAST}) {{ set $limit_rate 0; }} }}")
        cls.base = f"http://127.0.0.1:{port}"
        seed_store(session.data_dir, kv=[("settings", json.dumps({"ui": no_prompts(int(time.time() * 1000))}))])
        os.makedirs(session.downloads, exist_ok=True)
        os.makedirs(OUT, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.nginx.terminate()
        cls.nginx.wait()

    def drawn(self, what, find, label, picture):
        """Waits for the window and for its page to say it drew, then for the screen to show the page: neither black
        nor its background alone."""
        win = until(what, find, timeout=60, show=windows)
        if MODE == "argb":
            self.assertEqual(depth_of(win[0]), "32", f"{what} did not take the cached 32-bit visual")
        until(f"the {label} page to draw", lambda: session.log_has(f'page ready {{"label":"{label}'), timeout=60)
        seen = []

        def shows():
            now = find()
            seen.append(looks(now) if now else (1.0, 0))
            black, colours = seen[-1]
            return now if black < 0.5 and colours > 1 else None

        try:
            win = until(f"{what} to show its page", shows, timeout=15,
                        show=lambda: f"(black share, colours) {seen[-1:]}")
        finally:
            if win:
                pixels(win).savev(os.path.join(OUT, picture), "png", [], [])
        return win

    def start_and_open(self, run):
        # Each start has a log of its own, read from its start.
        session.log_path = os.path.join(tmp, f"jorv-{run}.log")
        proc, log = session.start([JORV])
        try:
            until("the main page to draw", lambda: session.log_has('page ready {"label":"main'), timeout=STARTUP)
            subprocess.run([JORV, "--add", f"{self.base}/info.bin"], env=env, timeout=60, check=True)
            with self.subTest(f"start {run}: File Info draws"):
                info = self.drawn("File Info", lambda: window("Download File Info"), "fileinfo-",
                                  f"jorv-visuals-{MODE}-{run}-file-info.png")
                subprocess.run(["xdotool", "windowfocus", "--sync", info[0]], check=True)
                # A real key press: one sent to the window (XSendEvent) is often lost as a window opens.
                subprocess.run(["xdotool", "key", "Escape"], check=True)
                until("File Info to close", lambda: window("Download File Info") is None, timeout=15)
            if os.path.exists(FAST):
                os.remove(FAST)
            subprocess.run([JORV, "--add", f"{self.base}/slow/one.bin", "--silent"], env=env, timeout=60, check=True)
            with self.subTest(f"start {run}: the progress window draws"):
                try:
                    self.drawn("the progress window", progress_window, "progress-",
                               f"jorv-visuals-{MODE}-{run}-progress.png")
                finally:
                    open(FAST, "w").close()
            with self.subTest(f"start {run}: the completion window draws"):
                self.drawn("the completion window", lambda: window("Download Complete"), "complete-",
                           f"jorv-visuals-{MODE}-{run}-complete.png")
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=30)
            log.close()

    def test_the_small_windows_draw_over_cached_visuals(self):
        if MODE == "argb":
            ids = f"{argb_visual()}, {argb_visual()}"
            subprocess.run(["xprop", "-root", "-f", "GDK_VISUALS", "32i", "-set", "GDK_VISUALS", ids], check=True)
            self.assertEqual(cached_visuals(), ids)
            self.start_and_open(1)
        elif MODE == "gtk-ran":
            # A bare GTK 3 program with GL, as any on the desktop: it leaves its visuals on the root window.
            subprocess.run([sys.executable, "-c", "import gi; gi.require_version('Gdk', '3.0'); "
                            "from gi.repository import Gdk; Gdk.init([]); Gdk.Display.get_default().sync()"],
                           check=True, timeout=60)
            self.assertIsNotNone(cached_visuals(), "the GTK program left no visuals on the display")
            self.start_and_open(1)
        else:
            self.assertIsNone(cached_visuals(), "the display is not fresh")
            self.start_and_open(1)
            self.assertIsNotNone(cached_visuals(), "the first start left no visuals on the display")
            self.start_and_open(2)


if __name__ == "__main__":
    session.main()
