#!/usr/bin/python3
"""The player in the real WebKitGTK window on an Xvfb display (run through tests/support/desktop-session
--display): a stopped MP4's menu, worked with the keyboard, plays it while it downloads from nginx; the
picture moves on its own, Space holds it still and lets it go on, and the window is saved as PNGs in OUT_DIR.
Then a Matroska file with AC-3 sound and a forced subtitle plays the same way, through the remux. Rows and
menu entries are found by their names (tests/support/finder.js), not by pixel.

desktop_player.e2e.py JORV OUT_DIR"""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import desktop_test  # noqa: E402
from desktop_test import (Session, complete, finder, no_prompts, open_row_menu, pages_with_finder,  # noqa: E402
                          script_args, seed_store, start_nginx, until, window, xdotool)

JORV, OUT = script_args(2)
session = Session("player")
tmp, env, data_dir, downloads, log_has = session.tmp, session.env, session.data_dir, session.downloads, session.log_has
NAME = "clip.mp4"
MKV = "clip.mkv"


def pixels(win):
    """The window's own pixels, raised above the others first."""
    return desktop_test.pixels(win, repaint=0.3)


def moving(title):
    """Three pictures a second apart, each unlike the one before: not a single change of a page that draws."""
    seen = []
    for _ in range(3):
        seen.append(stage(pixels(window(title))))
        time.sleep(1)
    return seen[0] != seen[1] != seen[2]


def stage(pixbuf):
    """The picture's middle, where the video is drawn and no control sits."""
    w, h = pixbuf.get_width(), pixbuf.get_height()
    return pixbuf.new_subpixbuf(w // 4, h // 4, w // 2, h // 3).read_pixel_bytes().get_data()


def seen():
    return finder(session.log_path)


def open_menu_of(wid, name):
    """The row of the file `name` selected with a click and its menu opened on it, with Play."""
    open_row_menu(session.log_path, wid, name, "Play")


class DesktopPlayer(unittest.TestCase):
    """The steps run in their order (unittest sorts the names), against one program started once."""

    @classmethod
    def setUpClass(cls):
        site = os.path.join(tmp, "site")
        os.makedirs(site)
        # Half a minute of moving test picture with sound, H.264 and AAC with its index first.
        subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                        "-f", "lavfi", "-i", "testsrc=size=640x360:rate=24:duration=30",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=30",
                        "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "24",
                        "-c:a", "aac", "-movflags", "+faststart", os.path.join(site, NAME)], check=True)
        with open(os.path.join(tmp, "forced.srt"), "w") as f:
            f.write("1\n00:00:00,200 --> 00:00:30,000\nforced words\n\n")
        subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                        "-f", "lavfi", "-i", "testsrc=size=640x360:rate=24:duration=30",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=30",
                        "-i", os.path.join(tmp, "forced.srt"), "-map", "0", "-map", "1", "-map", "2",
                        "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "24",
                        "-c:a", "ac3", "-c:s", "srt", "-disposition:s:0", "forced", os.path.join(site, MKV)],
                       check=True)
        size = os.path.getsize(os.path.join(site, NAME))
        cls.nginx, port = start_nginx(site, os.path.join(tmp, "nginx"), "location / { limit_rate 32k; }")
        now_ms = int(time.time() * 1000)
        record = {"id": 1, "url": f"http://127.0.0.1:{port}/{NAME}", "fileName": NAME, "saveDir": downloads,
                  "status": "stopped", "size": size, "downloaded": 0, "resumable": True, "maxConnections": 1,
                  "addedAt": now_ms - 3_600_000}
        mkv = dict(record, id=2, url=f"http://127.0.0.1:{port}/{MKV}", fileName=MKV,
                   size=os.path.getsize(os.path.join(site, MKV)), addedAt=now_ms - 7_200_000)
        # Names from last to first: the MP4 is the first row, the Matroska file the second.
        ui = dict(no_prompts(now_ms), sort={"col": "name", "dir": "desc"})
        seed_store(data_dir, [record, mkv], kv=[("settings", json.dumps({"ui": ui}))])
        os.makedirs(downloads, exist_ok=True)
        os.makedirs(OUT, exist_ok=True)
        pages = pages_with_finder(JORV, os.path.join(tmp, "pages"), names=[NAME, MKV, "Play"])
        cls.jorv, cls.log = session.start([JORV, "--pages", pages])

    @classmethod
    def tearDownClass(cls):
        session.end(cls.jorv, cls.log, cls.nginx)

    def test_1_play_from_the_rows_menu(self):
        wid = session.focused_main()
        # The only row selected with a click and its menu opened on it: the menu focuses its first entry, Play.
        open_menu_of(wid, NAME)
        xdotool("key", "--window", wid, "Return")
        player = until("the player window", lambda: window(NAME), timeout=30)
        until("the player page to draw", lambda: log_has('page ready {"label":"player-1'), timeout=60)
        xdotool("windowraise", player[0])

    def test_2_the_picture_moves_and_space_holds_it(self):
        player = window(NAME)
        self.assertIsNotNone(player)
        until("the picture to move", lambda: moving(NAME), timeout=45)
        path = os.path.join(OUT, "jorv-player.png")
        pixels(window(NAME)).savev(path, "png", [], [])
        with self.subTest("the player picture has content"):
            self.assertGreater(os.path.getsize(path), 20_000, path)

        def still():
            first = stage(pixels(window(NAME)))
            time.sleep(1.5)
            return first == stage(pixels(window(NAME)))

        # The player started on its own; Space, typed into the focused window, pauses and plays on.
        xdotool("windowfocus", "--sync", player[0])
        xdotool("key", "space")
        try:
            until("the picture to hold still after Space", still, timeout=20)
        finally:
            pixels(window(NAME)).savev(os.path.join(OUT, "jorv-player-paused.png"), "png", [], [])
        xdotool("key", "space")
        until("the picture to move again after Space", lambda: moving(NAME), timeout=20)

    def test_2b_the_window_fits_the_picture_and_a_drag_on_it_moves_the_window(self):
        # 640x360 on the 1280x800 screen: widened to 760, the height from the picture, in the middle.
        until("the window to fit the picture",
              lambda: window(NAME)[2:] == (260, 186, 760, 428) or None, timeout=20)
        wid, _, x, y, _, _ = window(NAME)
        xdotool("mousemove", "--window", wid, "380", "214")
        xdotool("mousedown", "1")
        # Paced like a hand: the page asks the shell to move the window once the pointer has gone 5 pixels.
        for dx, dy in [(3, 0), (5, 5), (12, 10), (20, 15)]:
            xdotool("mousemove_relative", "--", str(dx), str(dy))
            time.sleep(0.2)
        xdotool("mouseup", "1")
        until("the window to follow the pointer", lambda: window(NAME)[2:4] == (x + 40, y + 30) or None, timeout=10)

    def test_3_escape_closes_the_player_and_the_download_completes(self):
        player = window(NAME)
        xdotool("windowfocus", "--sync", player[0])
        xdotool("key", "Escape")
        until("the player to close", lambda: window(NAME) is None, timeout=15)
        with open(os.path.join(tmp, "site", NAME), "rb") as f:
            served = f.read()
        target = until("the whole file", lambda: complete(env["HOME"], NAME, len(served)), timeout=90)
        with open(target, "rb") as f:
            self.assertTrue(f.read() == served)

    def test_4_a_matroska_file_plays_through_the_remux(self):
        def play_second_row():
            """The Matroska file's row, its menu, its first entry: Play. The finished MP4's window may have come
            up over the list, so the main window is raised each time."""
            wid = window("Jorv")[0]
            xdotool("windowraise", wid)
            xdotool("windowfocus", "--sync", wid)
            open_menu_of(wid, MKV)
            # Clicked, not chosen with Return: the finished download's window may still hold the keyboard.
            x, y = seen()["names"]["Play"]
            xdotool("mousemove", "--window", wid, str(x), str(y))
            xdotool("click", "1")
            try:
                return until("the MKV's player window", lambda: window(MKV), timeout=20)
            except AssertionError:
                pixels(window("Jorv")).savev(os.path.join(OUT, "jorv-player-mkv-missed.png"), "png", [], [])
                raise

        try:
            player = play_second_row()
        except AssertionError:
            xdotool("key", "Escape")
            player = play_second_row()
        until("the MKV's player page to draw", lambda: log_has('page ready {"label":"player-2'), timeout=60)
        xdotool("windowraise", player[0])
        until("the remuxed picture to move", lambda: moving(MKV), timeout=90)
        pixels(window(MKV)).savev(os.path.join(OUT, "jorv-player-mkv.png"), "png", [], [])
        xdotool("windowfocus", "--sync", window(MKV)[0])
        xdotool("key", "Escape")
        until("the MKV's player to close", lambda: window(MKV) is None, timeout=15)


if __name__ == "__main__":
    session.main()
