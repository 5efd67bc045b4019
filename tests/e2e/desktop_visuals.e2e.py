#!/usr/bin/python3
"""The windows take the visual a fresh display gives them and draw on a display that already carries GTK's cached
visuals (the root window's GDK_VISUALS, which GTK 3 programs with GL write and every later GTK program then takes its
visuals from), in the real WebKitGTK windows on an Xvfb display (run through tests/support/desktop-session
--display). MODE "twice" starts the program twice on one display, the second start meeting what the first one left
there; "gtk-ran" runs a bare GTK 3 program before the first start; "cached" starts on a fresh display, then again
with the screen's 32-bit visual cached as the system visual (another depth than the root's), then with a 24-bit
TrueColor visual other than the screen's default, with the user's own GDK_GL=disable, and with WebKit's GL
compositing, which keeps GDK's visuals. Each start opens File Info, a progress window and a completion window, reads
their X visuals and their pixels from the screen; their pictures go to OUT_DIR.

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


def visual_of(wid):
    """The X visual id the window was made with."""
    out = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
    return next((int(line.split(":", 1)[1], 16) for line in out.splitlines() if line.strip().startswith("Visual:")),
                None)


def screen_visuals():
    """The screen's default visual id and its TrueColor visual ids by depth."""
    out = subprocess.run(["xdpyinfo"], capture_output=True, text=True, check=True).stdout
    default = int(out.split("default visual id:", 1)[1].split()[0], 16)
    by_depth = {}
    for block in out.split("visual:")[1:]:
        if "TrueColor" in block:
            depth = int(block.split("depth:", 1)[1].split()[0])
            by_depth.setdefault(depth, []).append(int(block.split("visual id:", 1)[1].split()[0], 16))
    return default, by_depth


def cache_visuals(system, rgba):
    ids = f"{system}, {rgba}"
    subprocess.run(["xprop", "-root", "-f", "GDK_VISUALS", "32i", "-set", "GDK_VISUALS", ids], check=True)
    assert cached_visuals() == ids


def looks(win):
    """The share of the window's pixels on the screen that are black, and how many colours they show (a window
    that shows only its background has one)."""
    picture = pixels(win)
    data, channels = picture.get_pixels(), picture.get_n_channels()
    step = channels * 7
    samples = [data[i:i + 3] for i in range(0, len(data) - 3, step)]
    return sum(max(p) < 16 for p in samples) / max(1, len(samples)), len(set(samples))


WINDOWS = ("the main window", "File Info", "the progress window", "the completion window")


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

    def drawn(self, what, find, label, picture, visuals):
        """Waits for the window and for its page to say it drew, then for the screen to show the page: neither black
        nor its background alone. The window's visual goes into `visuals`."""
        win = until(what, find, timeout=60, show=windows)
        visuals[what] = visual_of(win[0])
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

    def start_and_open(self, run, **variables):
        """Starts the program with these environment variables, opens the small windows and ends it: the visual of
        each window it saw."""
        # Each start has a log of its own, read from its start.
        session.log_path = os.path.join(tmp, f"jorv-{run}.log")
        session.env = dict(env, **variables)
        proc, log = session.start([JORV])
        visuals = {}
        try:
            until("the main page to draw", lambda: session.log_has('page ready {"label":"main'), timeout=STARTUP)
            visuals["the main window"] = visual_of(until("the main window", lambda: window("Jorv"))[0])
            subprocess.run([JORV, "--add", f"{self.base}/info.bin"], env=env, timeout=60, check=True)
            with self.subTest(f"start {run}: File Info draws"):
                info = self.drawn("File Info", lambda: window("Download File Info"), "fileinfo-",
                                  f"jorv-visuals-{MODE}-{run}-file-info.png", visuals)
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
                               f"jorv-visuals-{MODE}-{run}-progress.png", visuals)
                finally:
                    open(FAST, "w").close()
            with self.subTest(f"start {run}: the completion window draws"):
                self.drawn("the completion window", lambda: window("Download Complete"), "complete-",
                           f"jorv-visuals-{MODE}-{run}-complete.png", visuals)
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=30)
            log.close()
        return visuals

    def same_visuals(self, run, fresh, seen):
        for what in WINDOWS:
            with self.subTest(f"start {run}: {what} takes the visual of a fresh display"):
                self.assertIsNotNone(fresh.get(what))
                self.assertEqual(seen.get(what), fresh.get(what), f"cached visuals {cached_visuals()}")

    def test_the_windows_take_a_fresh_displays_visual_and_draw(self):
        default, truecolor = screen_visuals()
        if MODE == "gtk-ran":
            # A bare GTK 3 program with GL, as any on the desktop: it leaves its visuals on the root window.
            subprocess.run([sys.executable, "-c", "import gi; gi.require_version('Gdk', '3.0'); "
                            "from gi.repository import Gdk; Gdk.init([]); Gdk.Display.get_default().sync()"],
                           check=True, timeout=60)
            self.assertIsNotNone(cached_visuals(), "the GTK program left no visuals on the display")
            seen = self.start_and_open(1)
            # What the fresh starts of the other modes show a fresh display gives.
            self.same_visuals(1, {what: default for what in WINDOWS}, seen)
            return
        self.assertIsNone(cached_visuals(), "the display is not fresh")
        fresh = self.start_and_open(1)
        self.assertEqual(fresh, {what: default for what in WINDOWS}, "a fresh display gave a window another visual")
        if MODE == "twice":
            self.assertIsNotNone(cached_visuals(), "the first start left no visuals on the display")
            self.same_visuals(2, fresh, self.start_and_open(2))
            return
        argb = truecolor[32][0]
        other = next(v for v in truecolor[24] if v != default)
        for run, system in ((2, argb), (3, other)):
            cache_visuals(system, argb)
            self.same_visuals(run, fresh, self.start_and_open(run))
        # GL switched off by the user rather than by the program.
        self.same_visuals(4, fresh, self.start_and_open(4, GDK_GL="disable"))
        # With WebKit's GL compositing the program keeps GL on, and the visuals stay GDK's choice for GL.
        with_gl = self.start_and_open(5, WEBKIT_DISABLE_COMPOSITING_MODE="0")
        for what in WINDOWS:
            with self.subTest(f"start 5, with GL: {what} takes the cached visual"):
                self.assertEqual(with_gl.get(what), other)


if __name__ == "__main__":
    session.main()
