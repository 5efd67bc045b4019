#!/usr/bin/python3
"""Many downloads at once in the real WebKitGTK windows on an Xvfb display (run through
tests/support/desktop-session --display), with the tests' page: twenty started together from the main window open
one progress window and cost at most three web processes, a download started alone afterwards still gets its
own; a batch's window passes to the next one running when its download ends, and a start of its own right after
a batch's opens its own; completion windows whose pages draw in the reverse order leave the newest in front, none
of them with the keyboard.

desktop_batch.e2e.py JORV PAGES_DIR"""
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop_test import (  # noqa: E402
    STARTUP, Session, descendants, page_with, script_args, seed_store, start_nginx, until, web_processes, windows)

JORV, PAGES = script_args(2)
session = Session("batch")
tmp = session.tmp
BATCH = 20
QUICK = 4


def titled(prefix):
    """The mapped windows whose title starts with `prefix`, from the top one down (xwininfo's order)."""
    return [w for w in windows() if w[1].startswith(prefix)]


def opened(kind):
    """The labels of the windows of `kind` the program opened, in their order."""
    with open(session.log_path, errors="replace") as f:
        return re.findall(r"window (" + kind + r"-\d+) opened", f.read())


def quiet(kind, seconds):
    """True once no window of `kind` has opened for `seconds`."""
    count = len(opened(kind))
    time.sleep(seconds)
    return len(opened(kind)) == count


class DesktopBatch(unittest.TestCase):

    def start(self, name, records, more, setup, **nginx):
        """nginx with the records' files and `more` ({name: bytes}), the records in a data folder of this case, the
        program on the tests' page with `setup`."""
        site = os.path.join(tmp, name, "site")
        os.makedirs(site)
        for file, size in [(r["fileName"], r.pop("bytes")) for r in records] + list(more.items()):
            with open(os.path.join(site, file), "wb") as f:
                f.write(os.urandom(size))
        server, port = start_nginx(site, os.path.join(tmp, name, "nginx"), **nginx)
        session.env["XDG_DATA_HOME"] = os.path.join(tmp, name, "data")
        data_dir = os.path.join(session.env["XDG_DATA_HOME"], "com.jorv.app")
        for r in records:
            r.update(url=f"http://127.0.0.1:{port}/{r['fileName']}", saveDir=session.downloads, status="stopped",
                     maxConnections=1)
        seed_store(data_dir, records)
        os.makedirs(session.downloads, exist_ok=True)
        page = page_with(PAGES, os.path.join(tmp, name, "page"), setup)
        proc, log = session.start([JORV, "--pages", page])
        self.addCleanup(session.end, proc, log, server)
        return proc, port

    def test_1_twenty_started_at_once_share_a_window_and_a_web_process(self):
        records = [{"id": i, "fileName": f"slow-{i}.bin", "bytes": 4 << 20} for i in range(1, BATCH + 1)]
        steps = [{"call": "start_downloads", "args": {"ids": [r["id"] for r in records]}}]
        proc, port = self.start("many", records, {"alone.bin": 4 << 20}, {"steps": steps},
                                locations="location / { limit_rate 32k; }")
        until("the main window's start", lambda: titled("Jorv start_downloads:ok"), timeout=STARTUP, show=windows)
        until("the progress window", lambda: titled("Jorv progress-"), timeout=60, show=windows)
        until("no more progress windows opening", lambda: quiet("progress", 4), timeout=120)
        with self.subTest("one progress window for the twenty"):
            self.assertEqual(len(opened("progress")), 1, opened("progress"))
        with self.subTest("at most three web processes"):
            self.assertLessEqual(len(web_processes(proc.pid)), 3, descendants(proc.pid))

        # One started alone afterwards opens its progress window, in the same web process.
        self.assertEqual(subprocess.run([JORV, "--add", f"http://127.0.0.1:{port}/alone.bin", "--silent"],
                                        env=session.env, timeout=60).returncode, 0)
        label = f"progress-{BATCH + 1}"
        until("the lone download's progress window", lambda: titled(f"Jorv {label}"), timeout=60, show=windows)
        with self.subTest("a download started alone gets its progress window"):
            self.assertEqual(opened("progress")[1:], [label])
        with self.subTest("still at most three web processes"):
            self.assertLessEqual(len(web_processes(proc.pid)), 3, descendants(proc.pid))

    def test_2_a_batch_window_passes_on_and_a_start_of_its_own_opens_its_own(self):
        # The first of the batch is the smallest: it ends long before the others.
        records = [{"id": 1, "fileName": "small.bin", "bytes": 600_000}] + [
            {"id": i, "fileName": f"big-{i}.bin", "bytes": 32 << 20} for i in (2, 3, 4)]
        # Two actions one right after the other: the second is no member of the first's batch.
        steps = [{"call": "start_downloads", "args": {"ids": [1, 2, 3]}},
                 {"call": "start_downloads", "args": {"ids": [4]}}]
        self.start("passes", records, {}, {"steps": steps}, locations="location / { limit_rate 200k; }")
        until("the first one's completion", lambda: titled("Jorv complete-1"), timeout=STARTUP, show=windows)
        until("the batch's window passed to the next one running", lambda: "progress-2" in opened("progress"),
              timeout=60, show=lambda: opened("progress"))
        until("its window", lambda: titled("Jorv progress-2"), timeout=60, show=windows)
        shown = opened("progress")
        with self.subTest("the batch's window and the lone start's, then the next one's"):
            self.assertEqual((sorted(shown[:2]), shown[2:]), (["progress-1", "progress-4"], ["progress-2"]))
        with self.subTest("the first one's window closed"):
            self.assertFalse(titled("Jorv progress-1"), windows())

    def test_3_the_newest_completion_window_is_in_front(self):
        # The larger the file the later it completes; the earlier its completion, the later its page draws.
        records = [{"id": i, "fileName": f"quick-{i}.bin", "bytes": i * 200_000} for i in range(1, QUICK + 1)]
        steps = [{"call": "start_downloads", "args": {"ids": [r["id"] for r in records]}}]
        late = {f"complete-{i}": (QUICK - i) * 700 for i in range(1, QUICK + 1)}
        self.start("done", records, {}, {"steps": steps, "readyAfter": late},
                   locations="location / { limit_rate 400k; }")
        until("the completion windows", lambda: len(titled("Jorv complete-")) == QUICK, timeout=STARTUP,
              show=windows)
        until("their pages", lambda: all(session.log_has(f'page ready {{"label":"{label}"') for label in late),
              timeout=30)
        order = opened("complete")
        stack = [w[1].split()[-1] for w in titled("Jorv complete-")]
        with self.subTest("the last completion's window is on top"):
            self.assertEqual(stack[0], order[-1], (order, stack))
        focused = subprocess.run(["xdotool", "getwindowfocus", "getwindowname"], capture_output=True,
                                 text=True).stdout.strip()
        # A window that opens because a download ended leaves the keyboard where the user has it.
        with self.subTest("no completion window took the keyboard"):
            self.assertFalse(focused.startswith("Jorv complete-"), focused)


if __name__ == "__main__":
    session.main()
