#!/usr/bin/python3
"""The built-in front end in the real WebKitGTK windows on an Xvfb display (run through
tests/support/desktop-session --display): the main window with fifty downloads in its list, the progress
window of a running download, File Info for an offered address confirmed with the Enter key, the list's menu
opened and left with the keyboard, and Enter and Escape in File Info's name field. Each is saved as a PNG in
OUT_DIR.

desktop_pages.e2e.py JORV OUT_DIR"""
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import desktop_test  # noqa: E402
from desktop_test import (Session, finder, finders, pages_with_finder, script_args, seed_store,  # noqa: E402
                          serve_files, until, window, windows)

JORV, OUT = script_args(2)
session = Session("pages")
tmp, env, log_path = session.tmp, session.env, session.log_path
data_dir, downloads = session.data_dir, session.downloads


def found(name):
    return desktop_test.found(env["HOME"], name)


def complete(name, data):
    return desktop_test.complete(env["HOME"], name, len(data))


def sized(width, height):
    return next((w for w in windows() if (w[4], w[5]) == (width, height)), None)


def shot(win, name, least):
    """The window's own pixels, raised above the others, as OUT/name. Taken again for up to 15 s until the
    picture has `least` bytes: on a busy machine a page that reported it had drawn reaches the screen later."""
    desktop_test.xdotool("windowraise", win[0])
    _, _, x, y, w, h = win
    path = os.path.join(OUT, name)
    deadline = time.time() + 15
    while True:
        time.sleep(1.5)  # let the raised window repaint
        pixbuf = desktop_test.pixels(win)
        if (pixbuf.get_width(), pixbuf.get_height()) != (w, h):
            raise AssertionError(f"no picture of {win}")
        pixbuf.savev(path, "png", [], [])
        if os.path.getsize(path) > least or time.time() > deadline:
            return path


os.makedirs(data_dir, exist_ok=True)
os.makedirs(downloads, exist_ok=True)
os.makedirs(OUT, exist_ok=True)

base = ""
quick = os.urandom(3 << 20)
slow = os.urandom(6 << 20)


def reported_ready(label):
    """Whether a window whose label starts with `label` has told the program its page is drawn."""
    return f'page ready {{"label":"{label}' in open(log_path).read()


def second(*args):
    return subprocess.run([JORV, *args], env=env, timeout=60).returncode


def new_file_info(told):
    """What the File Info page that was not among `told` tells the finder, once it has spoken. A File Info
    window closed earlier told of its own probe and name field, and Enter typed into the field of a page
    whose probe is still running finds Download disabled."""
    label = until("the new File Info page to tell the finder",
                  lambda: next((lb for lb in finders(log_path, "fileinfo") if lb not in told), None), timeout=60)
    return lambda: finder(log_path, label)


def click_name_field(info, seen):
    """A click in File Info's name field, again until the field has the keys: the window on top of the
    completion windows of the earlier downloads, and the page drawn."""
    def clicked():
        at = seen()["names"].get("File name")
        if not at:
            return False
        desktop_test.xdotool("windowraise", info[0])
        desktop_test.xdotool("windowfocus", "--sync", info[0])
        desktop_test.xdotool("mousemove", "--window", info[0], str(at[0]), str(at[1]))
        desktop_test.xdotool("click", "1")
        time.sleep(0.5)
        return (seen()["focus"] or {}).get("name") == "File name"

    until("the name field to take the keys", clicked, timeout=30, show=lambda: seen()["focus"])


class DesktopPages(unittest.TestCase):
    """The steps run in their order (unittest sorts the names), against one program started once."""

    @classmethod
    def setUpClass(cls):
        global base
        # ---- nginx: a fast file and a slow one (sent at 48 KiB/s a connection) ------------------------------
        files = {"report-2026.pdf": quick, "typed-2026.pdf": quick, "slow/debian-live.iso": slow}
        nginx, port = serve_files(tmp, files, "location /slow/ { limit_rate 48k; }")
        base = f"http://127.0.0.1:{port}"

        # ---- fifty downloads already in the store: finished, stopped part-way and failed ---------------------
        names = ["holiday-photos", "ubuntu-server", "podcast-episode", "lecture-notes", "game-patch", "font-pack",
                 "dataset", "firmware", "album-track", "conference-talk"]
        exts = ["zip", "iso", "mp3", "pdf", "exe", "ttf", "csv", "bin", "flac", "mp4"]
        now_ms = int(time.time() * 1000)
        records = []
        for i in range(1, 51):
            size = (i * 7919 % 900 + 10) * 1_048_576 // 10
            status = ["completed", "completed", "stopped", "completed", "failed"][i % 5]
            record = {"id": i, "url": f"{base}/gone/{names[i % 10]}-{i}.{exts[i % 10]}",
                      "fileName": f"{names[i % 10]}-{i}.{exts[i % 10]}", "saveDir": downloads, "status": status,
                      "size": size, "downloaded": size if status == "completed" else size * (i % 9) // 10,
                      "addedAt": now_ms - i * 3_600_000}
            if status == "completed":
                record["completedAt"] = record["addedAt"] + 60_000
            if status == "failed":
                record["error"] = "HTTP 404"
            records.append(record)
        # The statistics card, which the extension's prompt may rule out on a loaded machine, and the feedback
        # prompt stay away; the extension's prompt is the first start's one.
        ui = {"statsPrompt": "ok", "feedbackPrompt": "never"}
        seed_store(data_dir, records, kv=[("settings", json.dumps({"ui": ui}))])
        # A browser the program finds whatever is installed: the extension's prompt comes on every machine.
        chromium = os.path.join(env["XDG_CONFIG_HOME"], "chromium")
        os.makedirs(chromium, exist_ok=True)
        open(os.path.join(chromium, "Local State"), "w").close()

        cls.nginx = nginx
        # The pages tell the test when the list shows a download and when File Info shows the probe's answer.
        cls.names = [r["fileName"] for r in records]
        pages = pages_with_finder(JORV, os.path.join(tmp, "pages"), names=[*cls.names, "File name"],
                                  texts=[*cls.names, "Resumable", "Not now"])
        cls.jorv, cls.log = session.start([JORV, "--pages", pages])

    @classmethod
    def tearDownClass(cls):
        session.end(cls.jorv, cls.log, cls.nginx)

    def setUp(self):
        # Every step drives the one program: once it has ended, each would only wait out its time.
        if self.jorv.poll() is not None:
            self.fail(f"no program to drive {self.ended()}")

    def ended(self):
        """Why the program shows no window when it has ended: its exit code and its last lines."""
        if self.jorv.poll() is None:
            return ""
        with open(log_path) as f:
            tail = f.read().splitlines()[-8:]
        return f"(the program ended with {self.jorv.returncode}: " + " | ".join(tail) + ")"

    def test_1_the_main_window_with_its_list(self):
        # The program says when its page has drawn, however long a loaded machine takes to start it.
        until("the main page to draw", lambda: reported_ready("main"), timeout=desktop_test.STARTUP, show=self.ended)
        main = until("the main window", lambda: window("Jorv"), show=self.ended)
        with self.subTest("the main window has at least its least size"):
            self.assertTrue(main[4] >= 760 and main[5] >= 460, main)
        until("the list to fill in", lambda: set(finder(log_path)["texts"]) & set(self.names), timeout=30)
        # A first start's prompt comes a moment after the list, later on a loaded machine: the browser extension's
        # (the session has a browser), which Escape puts off. Once it has come and gone nothing covers the list.
        seen = lambda: set(finder(log_path)["texts"])  # noqa: E731
        until("the first start's prompt", lambda: "Not now" in seen(), timeout=60, show=seen)
        desktop_test.xdotool("windowfocus", "--sync", main[0])
        desktop_test.xdotool("key", "--window", main[0], "Escape")
        until("Escape to put the extension prompt off", lambda: "Not now" not in seen(), timeout=10, show=seen)
        path = shot(window("Jorv"), "jorv-main-list.png", 20_000)
        with self.subTest("the main window picture has content"):
            self.assertGreater(os.path.getsize(path), 20_000, path)

    def test_2_the_progress_window_of_a_running_download(self):
        with self.subTest("a second launch adds the slow file"):
            self.assertEqual(second("--add", f"{base}/slow/debian-live.iso", "--silent"), 0)
        # The page titles the window with the download's progress; it has the progress window's size.
        until("the progress page to draw", lambda: reported_ready("progress-"), timeout=60)
        named = lambda: (w := sized(580, 440)) and "debian-live.iso" in w[1] and w  # noqa: E731
        until("the progress window named after the file", named, timeout=30, show=windows)
        running = sized(580, 440)
        # Taken while the download runs: the page titles the window with its percentage until it completes.
        with self.subTest("the download is still running"):
            self.assertTrue(running is not None and re.match(r"\d{1,2}% ", running[1]), running)
        path = shot(running, "jorv-progress.png", 10_000)
        with self.subTest("the progress window picture has content"):
            self.assertGreater(os.path.getsize(path), 10_000, path)
        target = until("the slow file", lambda: complete("debian-live.iso", slow), timeout=60)
        with open(target, "rb") as f:
            with self.subTest("the slow download is the served file"):
                self.assertTrue(f.read() == slow)
        until("the progress window to close on completion", lambda: sized(580, 440) is None, timeout=15)

    def test_3_file_info_for_an_offered_address_confirmed_with_enter(self):
        with self.subTest("a second launch offers the address"):
            self.assertEqual(second("--add", f"{base}/report-2026.pdf"), 0)
        info = until("the File Info window", lambda: window("Download File Info"))
        with self.subTest("the File Info window has its size"):
            self.assertEqual((info[4], info[5]), (560, 230), info)
        until("the File Info page to draw", lambda: reported_ready("fileinfo-"), timeout=60)
        until("the offer's probe to fill in", lambda: "Resumable" in finder(log_path, "fileinfo")["texts"], timeout=30)
        with self.subTest("nothing is downloaded before the offer is confirmed"):
            self.assertIsNone(found("report-2026.pdf"))
        path = shot(window("Download File Info"), "jorv-file-info.png", 5_000)
        with self.subTest("the File Info picture has content"):
            self.assertGreater(os.path.getsize(path), 5_000, path)
        subprocess.run(["xdotool", "windowfocus", "--sync", info[0]], check=True)
        subprocess.run(["xdotool", "key", "--window", info[0], "Return"], check=True)
        target = until("the confirmed file", lambda: complete("report-2026.pdf", quick), timeout=30, show=windows)
        with open(target, "rb") as f:
            with self.subTest("Enter in File Info downloads the offered file"):
                self.assertTrue(f.read() == quick)
        until("File Info to close", lambda: window("Download File Info") is None, timeout=15)

    def test_3b_the_list_menu_from_the_keyboard(self):
        main = until("the main window", lambda: window("Jorv"))
        seen = lambda: finder(log_path)  # noqa: E731
        # A row in sight: the list draws a few more below its edge.
        name = until("a row to point at", lambda: next(
            (n for n in self.names if 120 < seen()["names"].get(n, [0, 0])[1] < main[5] - 60), None))
        x, y = seen()["names"][name]
        desktop_test.xdotool("windowfocus", "--sync", main[0])
        desktop_test.xdotool("mousemove", "--window", main[0], str(x), str(y))
        desktop_test.xdotool("click", "1")
        until(f"the row of {name} to be selected", lambda: seen()["selected"] == [name], timeout=10,
              show=lambda: (seen()["selected"], seen()["focus"]))
        for key in ("shift+F10", "Menu"):
            # The completion windows of the earlier steps take the keyboard as they come up.
            desktop_test.xdotool("windowfocus", "--sync", main[0])
            desktop_test.xdotool("key", key)
            focus = until(f"{key}: the menu to take the keys",
                          lambda: (f := seen()["focus"]) and f["role"] == "menuitem" and f, timeout=10,
                          show=lambda: seen()["focus"])
            with self.subTest(f"{key}: the menu's first entry is lit: {focus}"):
                self.assertTrue(focus["lit"])
            if key == "shift+F10":
                shot(window("Jorv"), "jorv-main-keyboard-menu.png", 20_000)
            desktop_test.xdotool("windowfocus", "--sync", main[0])
            desktop_test.xdotool("key", "Escape")
            until(f"{key}: Escape to give the keys back to the list",
                  lambda: (seen()["focus"] or {}).get("role") == "grid", timeout=10, show=lambda: seen()["focus"])
        desktop_test.xdotool("windowfocus", "--sync", main[0])
        desktop_test.xdotool("key", "Down")
        moved = until("Down to move the selection", lambda: (s := seen()["selected"]) != [name] and s, timeout=10,
                      show=lambda: seen()["selected"])
        with self.subTest(f"the arrows go on moving the selection: {moved}"):
            self.assertEqual(len(moved), 1)

    def test_3c_file_info_takes_enter_in_its_name_field(self):
        told = set(finders(log_path, "fileinfo"))
        with self.subTest("a second launch offers the address"):
            self.assertEqual(second("--add", f"{base}/typed-2026.pdf"), 0)
        info = until("the File Info window", lambda: window("Download File Info"))
        seen = new_file_info(told)
        until("the offer's probe to fill in", lambda: "Resumable" in seen()["texts"], timeout=30)
        click_name_field(info, seen)
        desktop_test.xdotool("key", "--window", info[0], "End", "BackSpace", "BackSpace", "BackSpace", "t",
                             "x", "t", "Return")
        target = until("the renamed file", lambda: complete("typed-2026.txt", quick), timeout=30, show=windows)
        with self.subTest("Enter in the name field downloads under the typed name"):
            self.assertTrue(os.path.exists(target))
        until("File Info to close", lambda: window("Download File Info") is None, timeout=15)

        told = set(finders(log_path, "fileinfo"))
        with self.subTest("a second launch offers the address again"):
            self.assertEqual(second("--add", f"{base}/report-2026.pdf"), 0)
        info = until("the second File Info window", lambda: window("Download File Info"))
        seen = new_file_info(told)
        until("the second probe to fill in", lambda: "Resumable" in seen()["texts"], timeout=30)
        click_name_field(info, seen)
        desktop_test.xdotool("key", "--window", info[0], "Escape")
        until("Escape in the name field to close File Info", lambda: window("Download File Info") is None, timeout=15)

    def test_4_every_page_reported_ready_and_sigterm_ends_the_program(self):
        with self.subTest("every window's page reported it had drawn"):
            self.assertTrue(all(reported_ready(label) for label in ("main", "progress-", "fileinfo-")))
        self.jorv.send_signal(signal.SIGTERM)
        with self.subTest("SIGTERM ends the program with 0"):
            self.assertEqual(self.jorv.wait(timeout=15), 0)


if __name__ == "__main__":
    session.main()
