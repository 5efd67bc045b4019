#!/usr/bin/python3
"""The self-test in the real WebKitGTK window on an Xvfb display (run through tests/support/desktop-session
--display) against jorv-selftest-server: the full run writes selftest.json with every step passed (its window
saved as a PNG in OUT_DIR) and closes the windows it made the program open; the `whendone` variant ends the
program through its countdown with status 0; the `play` variant opens the player window of its download; a
refused folder ends the run with its text before anything is written; the folder is the value as it is.

desktop_selftest.e2e.py JORV SELFTEST_SERVER OUT_DIR"""
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop_test import Session, script_args, snap, until, window, windows  # noqa: E402

JORV, SERVER, OUT = script_args(3)
session = Session("selftest")
tmp, data_dir = session.tmp, session.data_dir
st_dir = os.path.join(tmp, "st")


def read(path):
    with open(path) as f:
        return f.read()


class DesktopSelftest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(OUT, exist_ok=True)
        cls.site = subprocess.Popen([SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        # ffmpeg makes the streams before the port is printed.
        line = cls.site.stdout.readline()
        m = re.match(r"port (\d+)", line)
        if not m:
            raise AssertionError(f"the self-test site said {line!r}")
        cls.base = f"http://127.0.0.1:{m.group(1)}"

    @classmethod
    def tearDownClass(cls):
        cls.site.stdin.close()
        cls.site.wait(timeout=30)
        cls.site.stdout.close()
        shutil.rmtree(tmp, ignore_errors=True)

    def run_jorv(self, value, log_name):
        env = dict(session.env, JORV_SELFTEST=value)
        self.log_path = os.path.join(tmp, log_name)
        log = open(self.log_path, "w")
        self.addCleanup(log.close)
        proc = subprocess.Popen([JORV], env=env, stdout=log, stderr=subprocess.STDOUT)

        def stop():
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()

        self.addCleanup(stop)
        return proc, stop

    def log_tail(self):
        with open(self.log_path, errors="replace") as f:
            return "\n".join(f.read().splitlines()[-40:])

    def test_1_the_full_run_passes_every_step(self):
        report_path = os.path.join(data_dir, "selftest.json")
        proc, stop = self.run_jorv(f"base={self.base}&dir={st_dir}", "full.log")
        # The first start of a fresh session can take long on a loaded machine; a program that ended is
        # told at once, with what it wrote.
        win = until("the self-test window", lambda: proc.poll() is not None or window("Jorv self-test"),
                    timeout=180, show=self.log_tail)
        self.assertIsNone(proc.poll(), f"the program ended with {proc.returncode}: {self.log_tail()}")
        until("selftest.json", lambda: os.path.exists(report_path), timeout=480)
        # The windows of the offers the run makes may lie over it.
        win = window("Jorv self-test") or win
        subprocess.run(["xdotool", "windowraise", win[0]], check=True)
        time.sleep(1)
        snap(OUT, win, "jorv-selftest-window.png")
        with open(report_path) as f:
            report = json.load(f)
        failed = [f"{r['name']}: {r['detail']}" for r in report["results"] if not r["ok"]]
        self.assertEqual(failed, [], "failed steps:\n" + "\n".join(failed))
        self.assertEqual(report["passed"], len(report["results"]))
        # The windows the program opened for the run's downloads, offers and lists are closed with it; left,
        # they said their download or list was gone.
        left = lambda: [w[1] for w in windows() if w[1] not in ("Jorv self-test", "Jorv")]  # noqa: E731
        until("the run's windows to close", lambda: not left(), timeout=15, show=left)
        stop()

    def test_2_whendone_ends_the_program_through_its_countdown(self):
        proc, _ = self.run_jorv(f"base={self.base}&dir={st_dir}&only=whendone", "whendone.log")
        until("the program to end", lambda: proc.poll() is not None, timeout=120)
        self.assertEqual(proc.returncode, 0)
        self.assertTrue(os.path.exists(os.path.join(st_dir, "st-exit.bin")))

    def test_4_a_refused_folder_stops_the_run_before_anything_is_written(self):
        report_path = os.path.join(data_dir, "selftest.json")
        shared = os.path.join(tmp, "shared")
        os.makedirs(shared)
        os.chmod(shared, 0o777)
        real = os.path.join(tmp, "real")
        os.makedirs(real)
        os.symlink(real, os.path.join(tmp, "link"))
        for what, folder in (("a folder others may write to", shared), ("a symbolic link", f"{tmp}/link"),
                             ("a relative path", "relative/st"), ("an empty item", "")):
            with self.subTest(what):
                if os.path.exists(report_path):
                    os.remove(report_path)
                _, stop = self.run_jorv(f"base={self.base}&dir={folder}", "refused.log")
                until("selftest.json", lambda: os.path.exists(report_path), timeout=60)
                with open(report_path) as f:
                    report = json.load(f)
                self.assertEqual([(r["name"], r["ok"], r["detail"]) for r in report["results"]],
                                 [("self-test folder", False, f"refused self-test folder {folder}")])
                stop()
                self.assertEqual((os.listdir(shared), os.listdir(real)), ([], []))
                self.assertEqual(os.stat(shared).st_mode & 0o777, 0o777)
        self.assertFalse(os.path.exists("relative"))

    def test_5_the_folder_is_the_value_as_it_is(self):
        # The page read "+" as a space and "%20" as one, and wrote elsewhere than the program had checked.
        folder = os.path.join(tmp, "a+b%20c")
        proc, _ = self.run_jorv(f"base={self.base}&dir={folder}&only=whendone", "raw.log")
        until("the program to end", lambda: proc.poll() is not None, timeout=120)
        self.assertEqual(sorted(os.listdir(folder)), ["st-exit.bin"])
        self.assertEqual([n for n in os.listdir(tmp) if n.startswith("a ")], [])

    def test_3_play_opens_the_player(self):
        url = f"{self.base}/media/src.mp4"
        log = os.path.join(tmp, "play.log")
        _, stop = self.run_jorv(f"base={self.base}&dir={st_dir}&only=play&url={url}&name=st-play.mp4", "play.log")
        until("the player window", lambda: re.search(r"window player-\d+ opened", read(log)), timeout=60)
        until("the player's page", lambda: 'page ready {"label":"player-' in read(log), timeout=60)
        stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
