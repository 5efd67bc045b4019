#!/usr/bin/python3
"""The main window in the real WebKitGTK window on an Xvfb display, with 1,000, 10,000, 50,000 and 100,000
stored downloads of which 100 run (from a local nginx at 32 KiB/s each, so every quarter-second tick changes
all of them): the CPU time WebKit's web processes spend per tick, read from /proc over the measured seconds.
This is what the page's own script costs plus WebKit's style, layout and paint, which a browser's profile of
the page (bench/mainwindow_bench.mjs) does not show. Goal: at most 8 ms per tick at every list size.

Measured at 10,000 rows, three pairs of runs against the earlier pages (load average 19-47): 13.1-13.5 ms
per tick before the cells had a fixed size and strict containment and rows out of sight skipped ticks,
11.1-11.3 ms after. With the rows' ticks not written at all the figure was about half, so the rest goes to
the event itself and the page's script.

On a quiet machine (load average below 1, five CPUs of its own) the same pages take 16-19 ms per tick at
1,000 rows: a loaded machine had made the figures above smaller, not larger. Taken apart there with pages that
leave out one part each (15-30 s runs, about +-1 ms from run to run): with the page's handler of the change
event doing nothing 4.5-5.3 ms (the event's delivery and a window at rest); with the store taking the change
but nothing written into the rows 7.7 ms; the status bar's one changed figure then 3.3 ms more; the rows'
figures the rest, about 6 ms. With 5 downloads running instead of 100, 9 ms in all, with 20 13 ms: each
running row in sight costs about 0.25 ms, and a tick that writes anything at all about 4 ms before that,
whatever it writes. Not it: accessibility (no bus, same figure), the two-coloured bar label, the rows' own
layers, strict containment of the status bar (0.5 ms). The event as a string the page parses as JSON instead of
a script with the payload in it saved 0.3-0.8 ms of the at-rest figure. A bare WebKitGTK page that changes one
text per tick costs 3.4 ms, and 21 rows of two texts 5.9 ms (bench/webkit_floor.py, printed as a reference in
every run): of the 8 ms goal that much is WebKit's before this page's event, store, bars and status bar. An event
of one download to a handler doing nothing costs 2.1 ms a tick, where a bare page given a tiny script at each
tick costs 0.8 ms: the next place to look is what an event costs the page before its handler.

What the event's payload costs (1,000 rows, 20 s runs, load average 3-5, so about 4 ms above the quiet figures):
the program calling the page with a body that does nothing at all, the payload of 100 downloads still passed,
3.75 ms per tick; with a body that only parses it, 5.4 ms; the whole page 20.6 ms. Of the 8 ms goal the
payload's delivery and parse alone take 5.4 ms, against 0.8 ms for a tiny script: each running download's
record (about 600 bytes, most of it fields a tick does not change) is the cost, and sending a tick as the
fields it changed is the way below the goal; the page's handler, store and drawing make up the rest. With the
status bar's total rate drawn on its own instead of the whole bar (40 s runs, alternating, load 1.2-4.6): 18.9
and 23.6 ms before, 19.9 and 21.1 ms after; 20 s runs 20.4 and 15.3 before, 16.5 and 21.3 after. Runs of the
same pages differ by up to 6 ms there, more than any one change of the page moves, so a change smaller than
that needs many alternating runs to show.

The third reference line is the floor of this goal: a bare page that gets the program's tick event of 100
downloads as the shell sends it and writes 21 rows of two texts from it, with no store, bars or status bar. On a
quiet machine (load 0.1) it took 9.0-9.7 ms per tick, and 7.4 ms with an event of 10 downloads: above or at the
8 ms goal before any of this page's own work. The event's format (every changed download's whole list view, the
same as the list's answer) decides the first part of that, WebKit's drawing of the rows in sight the rest.
Taken apart again on that quiet machine (1,000 rows, pages that leave out one part each, two or three runs of
each, load 0.1-0.8): the whole page 17.7-19.5 ms; the handler doing nothing 5.8; the store taking the change but
no row written 10.0-10.6; the rows' time-left and rate texts left out 11.5-12.2; the bars left out 14.4 and 18.2;
the status bar's total rate left out 16.5-17.0. The cells' digits without tabular-nums: 18.5-19.9, no gain.

With the floor measured, the page's figure at 1,000 and 100,000 rows over the bare page's of the same run
(the event of 100 downloads writing 21 rows). Goal: at most 1.5 x.

Then STARTED downloads (20 by default) resumed together at a start with the default settings, each of which
would open a progress window of its own: how many web processes the program runs and the memory they hold
(their anonymous resident memory, from /proc/PID/smaps_rollup), and how many progress windows opened. Goal: at
most 3 web processes.

Run inside a throw-away desktop session:
  tests/support/desktop-session --display -- python3 bench/mainwindow_desktop_bench.py build/bin/jorv
    [--rows 1000,10000,50000,100000] [--seconds 20] [--pages DIST] [--started 20 (0: not measured)]
    [--no-floor (leave out the bare WebKitGTK page's figures, bench/webkit_floor.py)]"""
import argparse
import contextlib
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from desktop_test import Session, no_prompts, serve_files, until, web_processes, window  # noqa: E402

RUNNING = 100
TICK_SECONDS = 0.25
GOAL_MS = 8.0
# The page against the bare page that takes the same event and writes the same rows, in the same run.
BARE_RATIO_GOAL = 1.5
BARE_RATIO_ROWS = (1000, 100000)
WEB_PROCESSES_GOAL = 3
CLOCK_TICK = os.sysconf("SC_CLK_TCK")

parser = argparse.ArgumentParser()
parser.add_argument("jorv")
parser.add_argument("--rows", default="1000,10000,50000,100000")
parser.add_argument("--seconds", type=float, default=20)
parser.add_argument("--pages", help="another build of the front end (a test build's switch), to compare with")
parser.add_argument("--started", type=int, default=20, help="downloads started at once for the web process count")
parser.add_argument("--no-floor", dest="floor", action="store_false",
                    help="leave out the bare WebKitGTK page's figures (bench/webkit_floor.py)")
args = parser.parse_args()
SIZES = [int(n) for n in args.rows.split(",") if int(n) > 0]


def seed(data_dir, save_dir, port, total, running=RUNNING, progress_windows=False):
    """`total` stored downloads of about 900 bytes each; the first `running` of them resumed at the start, with
    the progress windows off unless `progress_windows`."""
    os.makedirs(data_dir, exist_ok=True)
    db = sqlite3.connect(os.path.join(data_dir, "jorv.db"))
    db.executescript("CREATE TABLE IF NOT EXISTS downloads (id INTEGER PRIMARY KEY, data TEXT NOT NULL);"
                     "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);")

    def record(i):
        done = i > running
        page = f"http://127.0.0.1:{port}/gallery/album-{i % 40}/index.html?view=grid&sort=date"
        return {
            "id": i, "url": f"http://127.0.0.1:{port}/file.bin?n={i}&signature={i * 40503:040x}",
            "fileName": f"IMG_{20260000 + i}_holiday_album_{i % 40}_original.bin", "saveDir": save_dir,
            "size": 64 << 20 if done else None, "downloaded": 64 << 20 if done else 0,
            "status": "completed" if done else "stopped", "resumable": True, "maxConnections": 1,
            "category": "general" if i % 5 else "video",
            "description": f"Photo {i} of album {i % 40}, full size as uploaded", "referer": page, "pageUrl": page,
            "cookies": f"sid={i * 92821:026d}; theme=dark; lang=en-GB",
            "userAgent": "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0",
            "kind": "http", "mime": "application/octet-stream", "etag": f'W/"{i * 2246822519:x}"',
            "lastModified": "Mon, 01 Dec 2025 08:00:00 GMT", "addedAt": 1_765_000_000_000 + i * 60_000,
            "lastTryAt": 1_765_000_000_000 + i * 60_000 + 2000,
            "completedAt": 1_765_000_000_000 + i * 60_000 + 4000 if done else None,
            "completion": {"showCompleteDialog": False, "action": "none", "force": False},
        }

    db.executemany("INSERT INTO downloads VALUES (?, ?)",
                   ((i, json.dumps(record(i))) for i in range(1, total + 1)))
    now_ms = int(time.time() * 1000)
    settings = {"ui": no_prompts(now_ms)}
    if not progress_windows:
        settings["showProgressDialog"] = False
    kv = [("settings", json.dumps(settings)),
          ("restart_resume", json.dumps({"downloads": list(range(1, running + 1)), "queues": []}))]
    db.executemany("INSERT OR REPLACE INTO kv VALUES (?, ?)", kv)
    db.commit()
    db.close()


def cpu_seconds(pid):
    """User and system CPU time of the process so far, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICK


def running_in_log(log_path):
    with open(log_path, errors="replace") as f:
        return "restart: resumed" in f.read()


@contextlib.contextmanager
def started_program(session, name, total, **seeding):
    """The program on `total` seeded downloads of a local nginx's file at 32 KiB/s, once its main page is
    drawn and the downloads resumed; ended and its data removed afterwards."""
    data_dir = session.data_dir
    save_dir = os.path.join(session.env["HOME"], "Downloads")
    os.makedirs(save_dir, exist_ok=True)
    work = os.path.join(session.tmp, name)
    os.makedirs(work)
    nginx, port = serve_files(work, {"file.bin": bytes(64 << 20)}, "limit_rate 32k;")
    jorv = log = None
    try:
        seed(data_dir, save_dir, port, total, **seeding)
        jorv, log = session.start([args.jorv, *(["--pages", args.pages] if args.pages else [])])
        until("the main window", lambda: window("Jorv"), timeout=120)
        until("the main page to draw", lambda: session.log_has('page ready {"label":"main'), timeout=120)
        until("the downloads resumed", lambda: running_in_log(session.log_path), timeout=60)
        yield jorv
    finally:
        if jorv is not None:
            session.end(jorv, log)
        nginx.terminate()
        nginx.wait()
        subprocess.run(["rm", "-rf", data_dir, save_dir, work])


def measure(session, total):
    with started_program(session, f"run-{total}", total) as jorv:
        # The whole list reaches the page in stretches after its first screen, and the page's first seconds
        # compile its scripts: measured once that is over (a page at rest then spends nothing at all).
        time.sleep(20 if total >= 50_000 else 10)
        pids = web_processes(jorv.pid)
        if not pids:
            raise AssertionError("no web process below the program")
        load = os.getloadavg()[0]
        before = {pid: cpu_seconds(pid) for pid in pids}
        began = time.monotonic()
        time.sleep(args.seconds)
        after = {pid: cpu_seconds(pid) for pid in pids}
        elapsed = time.monotonic() - began
        spent = sum(after[p] - before[p] for p in pids if after[p] is not None and before[p] is not None)
        ticks = elapsed / TICK_SECONDS
        return {"total": total, "ms": spent * 1000 / ticks, "cpu": spent, "ticks": ticks, "webs": len(pids),
                "load": (load + os.getloadavg()[0]) / 2}


def anonymous_kib(pid):
    """The process's anonymous resident memory in KiB, or 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Anonymous:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def progress_windows(log_path):
    with open(log_path, errors="replace") as f:
        return len(re.findall(r"window progress-\d+ opened", f.read()))


def measure_started(session, count):
    """`count` downloads resumed together at the start, progress windows on as by default: the web processes
    once no more progress windows open, and their memory."""
    with started_program(session, "started", count, running=count, progress_windows=True) as jorv:
        seen = -1
        while seen != progress_windows(session.log_path):
            seen = progress_windows(session.log_path)
            time.sleep(4)
        # The windows' pages draw and settle before their memory is read.
        time.sleep(5)
        pids = web_processes(jorv.pid)
        return {"started": count, "webs": len(pids), "windows": seen,
                "web_mib": sum(anonymous_kib(p) for p in pids) / 1024, "jorv_mib": anonymous_kib(jorv.pid) / 1024,
                "load": os.getloadavg()[0]}


def floor(rows, event=0):
    """bench/webkit_floor.py's line: what WebKitGTK spends per tick on a bare page changing `rows` rows, from an
    event of `event` downloads as the program sends it when that is set."""
    run = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "webkit_floor.py"), str(rows), str(args.seconds),
                          str(event)],
                         capture_output=True, text=True, timeout=args.seconds + 120)
    lines = [line for line in run.stdout.splitlines() if line.startswith("bare")]
    return lines[0] if lines else f"bare WebKitGTK page, {rows} rows: not measured ({run.stderr.strip()[-200:]})"


def ms_of(floor_line):
    """The figure of a floor line, or None when it was not measured."""
    found = re.search(r"([0-9.]+) ms per tick", floor_line)
    return float(found.group(1)) if found else None


def bare_ratios(results, bare_ms):
    """One goal line for each of BARE_RATIO_ROWS measured: the page's figure over the bare page's."""
    for r in results:
        if r["total"] not in BARE_RATIO_ROWS:
            continue
        what = f"goal: page / bare page (same run) at {r['total']} rows <= {BARE_RATIO_GOAL:.1f} x:"
        if not bare_ms:
            print(f"{what} not measured (the bare page's figure is missing)")
            continue
        ratio = r["ms"] / bare_ms
        verdict = "met" if ratio <= BARE_RATIO_GOAL else "missed"
        print(f"{what} {ratio:.2f} x {verdict} (page {r['ms']:.2f} ms, bare page {bare_ms:.2f} ms, "
              f"load {r['load']:.2f})")


def main():
    session = Session("mainwindow-bench")
    floors = [floor(1), floor(21), floor(21, RUNNING)] if args.floor else []
    bare_ms = ms_of(floors[2]) if floors else None
    results = [measure(session, total) for total in SIZES]
    started = measure_started(session, args.started) if args.started > 0 else None
    # The program's log stays only when a measurement failed.
    shutil.rmtree(session.tmp, ignore_errors=True)
    for line in floors:
        print(f"reference: {line}")
    print(f"{RUNNING} downloads running; web process CPU per {TICK_SECONDS * 1000:.0f} ms tick "
          f"over {args.seconds:.0f} s")
    print("rows     web processes  CPU s   ticks  ms/tick  load")
    for r in results:
        print(f"{r['total']:<8} {r['webs']:<14} {r['cpu']:<7.2f} {r['ticks']:<6.0f} {r['ms']:<8.2f} {r['load']:.2f}")
    for r in results:
        verdict = "met" if r["ms"] <= GOAL_MS else "missed"
        print(f"goal: web process CPU per tick at {r['total']} rows with {RUNNING} running <= {GOAL_MS:.0f} ms: "
              f"{r['ms']:.2f} ms {verdict}")
    if args.floor:
        bare_ratios(results, bare_ms)
    if started:
        print(f"{started['started']} started at once, progress windows on: {started['windows']} progress window(s), "
              f"{started['webs']} web processes holding {started['web_mib']:.0f} MiB of anonymous memory, "
              f"the program {started['jorv_mib']:.0f} MiB, load {started['load']:.2f}")
        verdict = "met" if started["webs"] <= WEB_PROCESSES_GOAL else "missed"
        print(f"goal: web processes with {started['started']} started at once <= {WEB_PROCESSES_GOAL}: "
              f"{started['webs']} {verdict}")


if __name__ == "__main__":
    main()
