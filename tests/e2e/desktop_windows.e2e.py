#!/usr/bin/python3
"""Where the small windows open, in the real WebKitGTK windows on an Xvfb display (run through
tests/support/desktop-session --display), in the dark theme: File Info opened over the main window belongs to it
and is centred on it, its page fills the window to its last row, and completion windows that open together each
get a place of their own on the screen, digits typed into the Scheduler's time and date fields are the time and
date saved, and a toolbar button's tooltip stays off the menu it opened. Their pictures go to OUT_DIR.

desktop_windows.e2e.py JORV OUT_DIR"""
import json
import os
import re
import sqlite3
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop_test import (Session, finder, finders, found, no_prompts, pages_with_finder, pixels,  # noqa: E402
                          script_args, seed_store, shot, snap, start_nginx, until, window, windows, xdotool)

JORV, OUT = script_args(2)
session = Session("windows")
tmp, env, data_dir, downloads = session.tmp, session.env, session.data_dir, session.downloads
SCREEN = (1280, 800)
base = ""


def second(*args):
    return subprocess.run([JORV, *args], env=env, timeout=60).returncode


def titled(title):
    return [w for w in windows() if w[1] == title]


def probed(label):
    """Whether File Info `label` shows the probe's answer in a window as tall as its content."""
    seen = finder(session.log_path, label)
    return "Resumable" in seen["texts"] and seen["fitted"]


def fitted(prefix):
    """The labels starting with `prefix` of the windows whose page last said it fits its content."""
    return [label for label, seen in finders(session.log_path, prefix).items() if seen["fitted"]]


def focus():
    return finder(session.log_path)["focus"] or {}


def open_scheduler_at_its_start_time():
    """Opens the Scheduler from the Tasks menu by keyboard and clicks into the start time of its first queue."""
    wid = session.focused_main()
    xdotool("key", "F10")
    until("the Tasks menu", lambda: "Add URL…" in finder(session.log_path)["texts"])
    xdotool("key", *["Down"] * 6)
    until("Scheduler… in the menu", lambda: focus().get("name") == "Scheduler…", show=focus)
    xdotool("key", "Return")
    x, y = until("the Scheduler", lambda: finder(session.log_path)["names"].get("Start time"), timeout=15)
    xdotool("mousemove", "--window", wid, str(x), str(y))
    xdotool("click", "1")
    until("the start time to take the keys", lambda: focus().get("name") == "Start time", show=focus)


def close_scheduler():
    if "Start time" in finder(session.log_path)["names"]:
        xdotool("key", "Escape")
    until("the Scheduler to close", lambda: "Start time" not in finder(session.log_path)["names"], timeout=15)


def saved_queue(queue_id):
    """The queue as the program's store holds it, or None."""
    db = sqlite3.connect(os.path.join(data_dir, "jorv.db"), timeout=5)
    try:
        row = db.execute("SELECT data FROM queues WHERE id = ?", (queue_id,)).fetchone()
    finally:
        db.close()
    return json.loads(row[0]) if row else None


def tooltips():
    """The mapped tooltip windows of the display (GTK's, which WebKit shows for an element's title)."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    shown = []
    for wid in re.findall(r"^\s+(0x[0-9a-f]+) ", out, re.M):
        if "IsViewable" not in subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout:
            continue
        kind = subprocess.run(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"], capture_output=True, text=True).stdout
        if "_NET_WM_WINDOW_TYPE_TOOLTIP" in kind:
            shown.append(wid)
    return shown


def fill_batch_dialog(prefix):
    """The batch dialog opened from the keyboard, asking for {prefix}-001.bin and {prefix}-002.bin."""
    session.focused_main()
    subprocess.run(["xdotool", "key", "F10"], check=True)
    until("the Tasks menu", lambda: "Add batch download…" in finder(session.log_path)["texts"])
    subprocess.run(["xdotool", "key", "Down", "Return"], check=True)
    until("the batch dialog", lambda: "Batch download" in finder(session.log_path)["texts"])
    subprocess.run(["xdotool", "key", "ctrl+a"], check=True)
    subprocess.run(["xdotool", "type", "--delay", "20", f"{base}/{prefix}-*.bin"], check=True)
    subprocess.run(["xdotool", "key", "Tab", "Tab", "Tab", "ctrl+a", "2", "shift+Tab", "ctrl+a", "1"], check=True)
    until("the preview of two files", lambda: "2 files" in finder(session.log_path)["texts"])


def links_window():
    return window("Download links") or window("Download Links")


def transient_for(wid):
    """The window id that WM_TRANSIENT_FOR of `wid` names, or None."""
    out = subprocess.run(["xprop", "-id", wid, "WM_TRANSIENT_FOR"], capture_output=True, text=True).stdout
    m = re.search(r"window id # (0x[0-9a-f]+)", out)
    return int(m.group(1), 16) if m else None


class DesktopWindows(unittest.TestCase):
    """The steps run in their order (unittest sorts the names), against one program started once."""

    @classmethod
    def setUpClass(cls):
        global base
        site = os.path.join(tmp, "site")
        os.makedirs(site)
        for name in ("report.pdf", "one.bin", "two.bin", "three.bin", "four.bin", "batch-001.bin", "batch-002.bin",
                     "more-001.bin", "more-002.bin"):
            with open(os.path.join(site, name), "wb") as f:
                f.write(os.urandom(200_000))
        cls.nginx, port = start_nginx(site, os.path.join(tmp, "nginx"))
        base = f"http://127.0.0.1:{port}"
        now_ms = int(time.time() * 1000)
        settings = {"ui": no_prompts(now_ms), "theme": "dark", "showProgressDialog": False}
        seed_store(data_dir, kv=[("settings", json.dumps(settings))])
        os.makedirs(downloads, exist_ok=True)
        os.makedirs(OUT, exist_ok=True)
        # The pages tell the test what they show: the menu, the address dialog, the probe's answer in File Info
        # and whether a window has fitted its height to its content.
        texts = ["Add URL…", "Add batch download…", "Address:", "Resumable", "Batch download", "2 files"]
        pages = pages_with_finder(JORV, os.path.join(tmp, "pages"), names=["Start time", "Start Queue"], texts=texts)
        cls.jorv, cls.log = session.start([JORV, "--pages", pages])

    @classmethod
    def tearDownClass(cls):
        session.end(cls.jorv, cls.log, cls.nginx)

    def test_1_file_info_belongs_to_the_main_window_and_opens_on_it(self):
        session.focused_main()
        main = window("Jorv")
        self.assertEqual(second("--add", f"{base}/report.pdf"), 0)
        until("the File Info page to draw", lambda: session.log_has('page ready {"label":"fileinfo-'), timeout=60)
        info = until("the File Info window", lambda: window("Download File Info"))
        until("the probe's answer and the window fitted to it", lambda: probed("fileinfo-1"), timeout=30)
        info = window("Download File Info")
        with self.subTest("File Info is kept with the main window"):
            self.assertEqual(transient_for(info[0]), int(main[0], 16))
        with self.subTest("File Info is centred on the main window"):
            self.assertLessEqual(abs((info[2] + info[4] / 2) - (main[2] + main[4] / 2)), 2, (info, main))
            # Its height follows its content after it was placed.
            self.assertLessEqual(abs((info[3] + info[5] / 2) - (main[3] + main[5] / 2)), 60, (info, main))
        path = shot(OUT, info, "jorv-file-info-dark.png", 5_000)
        picture = pixels(info)
        rows, stride, channels = picture.get_height(), picture.get_rowstride(), picture.get_n_channels()
        data = picture.get_pixels()

        def at(x, y):
            i = y * stride + x * channels
            return tuple(data[i:i + 3])

        # The page's own background reaches the window's last row: no strip of another colour under it.
        page = at(4, rows - 12)
        with self.subTest("the page fills the window to its bottom edge"):
            self.assertEqual([at(4, y) for y in range(rows - 3, rows)], [page] * 3, path)
        with self.subTest("the dark theme is dark to the bottom"):
            self.assertLess(sum(page), 3 * 96, page)
        subprocess.run(["xdotool", "windowfocus", "--sync", info[0]], check=True)
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        until("File Info to close", lambda: window("Download File Info") is None, timeout=15)

    def test_2_the_menu_bar_from_the_keyboard_adds_an_address(self):
        # F10 opens Tasks on Add URL…; the dialog takes the address and Enter offers it: File Info opens on the
        # main window with the keyboard on Download.
        wid = session.focused_main()
        subprocess.run(["xdotool", "key", "F10"], check=True)
        until("the Tasks menu", lambda: "Add URL…" in finder(session.log_path)["texts"])
        subprocess.run(["xdotool", "key", "Return"], check=True)
        until("the Add URL dialog", lambda: "Address:" in finder(session.log_path)["texts"])
        subprocess.run(["xdotool", "key", "ctrl+a"], check=True)
        subprocess.run(["xdotool", "type", "--delay", "20", f"{base}/one.bin"], check=True)
        subprocess.run(["xdotool", "key", "Return"], check=True)
        info = until("File Info from the menu bar", lambda: window("Download File Info"), timeout=30, show=windows)
        with self.subTest("File Info from the menu bar is kept with the main window"):
            self.assertEqual(transient_for(info[0]), int(wid, 16))
        until("the File Info page to draw", lambda: session.log_has('page ready {"label":"fileinfo-2'), timeout=60)
        until("the probe's answer and the window fitted to it", lambda: probed("fileinfo-2"), timeout=30)
        subprocess.run(["xdotool", "windowfocus", "--sync", window("Download File Info")[0]], check=True)
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        until("File Info to close", lambda: window("Download File Info") is None, timeout=15)

    def test_3_completion_windows_opened_together_each_get_their_own_place(self):
        for name in ("one.bin", "two.bin", "three.bin"):
            self.assertEqual(second("--add", f"{base}/{name}", "--silent"), 0)
        shown = until("three completion windows", lambda: len(titled("Download Complete")) == 3 and
                      titled("Download Complete"), timeout=60, show=windows)
        until("the three completion pages to fit their windows", lambda: len(fitted("complete-")) == 3, timeout=30)
        shown = titled("Download Complete")
        places = sorted((w[2], w[3]) for w in shown)
        with self.subTest("no two completion windows sit on each other"):
            for i, a in enumerate(places):
                for b in places[:i]:
                    self.assertTrue(abs(a[0] - b[0]) >= 16 or abs(a[1] - b[1]) >= 16, places)
        with self.subTest("every completion window is whole on the screen"):
            for w in shown:
                self.assertTrue(w[2] >= 0 and w[3] >= 0 and w[2] + w[4] <= SCREEN[0] and w[3] + w[5] <= SCREEN[1], w)
        shot(OUT, max(shown, key=lambda w: (w[2], w[3])), "jorv-complete-dark.png", 3_000)

    def test_4_a_completion_window_leaves_the_keyboard_where_it_is(self):
        # The user types in the main window when a download ends: its window comes to the front of the other
        # completion windows, and an Enter meant for the main window never presses its Open.
        wid = session.focused_main()
        told = set(finders(session.log_path, "complete-"))
        self.assertEqual(second("--add", f"{base}/four.bin", "--silent"), 0)
        label = until("the new completion page to fit its window",
                      lambda: next((lb for lb in fitted("complete-") if lb not in told), None), timeout=60)
        until("the new completion window", lambda: len(titled("Download Complete")) == 4, timeout=30, show=windows)
        focused = subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True).stdout.strip()
        with self.subTest(f"the keyboard stays in the main window ({label} opened)"):
            self.assertEqual(int(focused), int(wid, 16), windows())
        stack = [w[0] for w in windows() if w[1] == "Download Complete"]
        newest = max(titled("Download Complete"), key=lambda w: int(w[0], 16))
        with self.subTest("the newest completion window is in front of the others"):
            self.assertEqual(stack[0], newest[0], stack)
        shot(OUT, newest, "jorv-complete-unfocused-dark.png", 3_000)

    def test_5_the_first_enter_in_the_links_window_presses_its_default_button(self):
        # Enter presses OK in the batch dialog; the next Enter, typed as soon as the links window is up, starts
        # the downloads it lists.
        fill_batch_dialog("batch")
        # The Enter that presses OK is let go only in the links window, as a quick hand's is.
        subprocess.run(["xdotool", "keydown", "Return"], check=True)
        until("the links window", links_window, timeout=30, show=windows)
        until("the links page to draw", lambda: session.log_has('page ready {"label":"links-'), timeout=60)
        focused = lambda: subprocess.run(["xdotool", "getwindowfocus"],  # noqa: E731
                                         capture_output=True, text=True).stdout.strip()
        until("the links window to have the keyboard",
              lambda: focused() and int(focused()) == int(links_window()[0], 16),
              timeout=15, show=windows)
        subprocess.run(["xdotool", "keyup", "Return"], check=True)
        subprocess.run(["xdotool", "key", "Return"], check=True)
        with self.subTest("the first Enter starts the listed downloads"):
            until("the links window to close", lambda: links_window() is None, timeout=15, show=windows)
        for name in ("batch-001.bin", "batch-002.bin"):
            until(f"{name} downloaded", lambda: found(os.environ["HOME"], name), timeout=30)

    def test_6_enter_presses_the_default_button_after_a_click_took_the_focus_off_it(self):
        # A click on the window's heading leaves nothing focused in its page: Enter still starts the downloads.
        fill_batch_dialog("more")
        told = set(finders(session.log_path, "links-"))
        subprocess.run(["xdotool", "key", "Return"], check=True)
        until("the links window", links_window, timeout=30, show=windows)
        label = until("the new links page", lambda: next(
            (lb for lb in finders(session.log_path, "links-") if lb not in told), None), timeout=60)
        until("its Download button to have the focus",
              lambda: (finder(session.log_path, label).get("focus") or {}).get("role") == "button", timeout=15)
        wid = links_window()[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=True)
        subprocess.run(["xdotool", "mousemove", "--window", wid, "30", "27", "click", "1"], check=True)
        until("nothing focused in the page", lambda: not finder(session.log_path, label).get("focus"), timeout=15)
        subprocess.run(["xdotool", "key", "Return"], check=True)
        with self.subTest("Enter with nothing focused starts the listed downloads"):
            until("the links window to close", lambda: links_window() is None, timeout=15, show=windows)
        for name in ("more-001.bin", "more-002.bin"):
            until(f"{name} downloaded", lambda: found(os.environ["HOME"], name), timeout=30)

    def test_7_digits_typed_into_the_schedulers_time_are_the_time_saved(self):
        # WebKitGTK's own time field took "0445" as 12:00 or 23:45: the Scheduler's field is the program's own.
        open_scheduler_at_its_start_time()
        self.addCleanup(close_scheduler)
        xdotool("key", "ctrl+a")
        xdotool("type", "--delay", "40", "0445")
        # Tab leaves the field, and Enter there presses Apply.
        xdotool("key", "Tab", "Return")
        schedule = until("the queue saved", lambda: (q := saved_queue("main")) and
                         q["schedule"]["startTime"] != "23:00" and q["schedule"], timeout=15)
        self.assertEqual((schedule["startTime"], schedule["stopTime"]), ("04:45", "07:30"))
        until("the keyboard to leave the start time", lambda: focus().get("name") not in (None, "Start time"),
              show=focus)
        shot(OUT, window("Jorv"), "jorv-scheduler-typed-time-dark.png", 30_000)

    def test_8_a_toolbar_buttons_tooltip_stays_off_the_menu_it_opened(self):
        wid = session.focused_main()
        x, y = until("the Start Queue button", lambda: finder(session.log_path)["names"].get("Start Queue"))
        xdotool("mousemove", "--window", wid, str(x), str(y))
        began = time.monotonic()
        until("the button's tooltip", tooltips, timeout=15)
        delay = time.monotonic() - began
        xdotool("click", "1")
        until("the queue menu", lambda: focus().get("role") == "menuitem", timeout=10, show=focus)
        # The hand moves on within the button now and then, as one does, and GTK asks WebKit for the title under
        # it each time the tooltip's delay has passed. Nothing comes to wait for: the span follows the hover's delay.
        end = time.monotonic() + max(4.0, 8 * delay)
        step = 0
        while time.monotonic() < end and not tooltips():
            step += 1
            xdotool("mousemove", "--window", wid, str(x + step % 4), str(y + 1))
            rest = time.monotonic() + 2 * delay
            while time.monotonic() < rest and not tooltips():
                time.sleep(0.1)
        # Not raised: that would put the main window over a tooltip there.
        path = snap(OUT, window("Jorv"), "jorv-queue-menu-no-tooltip-dark.png")
        with self.subTest("no tooltip over the menu", picture=path):
            self.assertEqual(tooltips(), [])
        xdotool("key", "Escape")
        xdotool("mousemove", "--window", wid, "600", "500")

    def test_9_a_date_typed_into_the_schedulers_once_on_is_the_date_saved(self):
        # WebKitGTK's own date field ignored typed digits and kept today's date.
        open_scheduler_at_its_start_time()
        self.addCleanup(close_scheduler)
        # Past Stop at and its time to the day choice; Down chooses Once on, and the date comes after it.
        xdotool("key", "Tab", "Tab", "Tab", "Down", "Tab")
        until("the date to take the keys", lambda: focus().get("name") == "Date", show=focus)
        xdotool("key", "ctrl+a")
        xdotool("type", "--delay", "40", "15012027")
        xdotool("key", "Tab", "Return")
        schedule = until("the queue saved", lambda: (q := saved_queue("main")) and
                         q["schedule"].get("mode") == "once" and q["schedule"], timeout=15)
        self.assertEqual(schedule["onceDate"], "2027-01-15")
        until("the keyboard to leave the date", lambda: focus().get("name") not in (None, "Date"), show=focus)
        shot(OUT, window("Jorv"), "jorv-scheduler-typed-date-dark.png", 30_000)


if __name__ == "__main__":
    session.main()
