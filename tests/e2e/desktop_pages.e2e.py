#!/usr/bin/python3
"""The built-in front end in the real WebKitGTK windows on an Xvfb display (run through
tests/support/desktop-session --display): the main window with fifty downloads in its list, the progress
window of a running download, and File Info for an offered address confirmed with the Enter key. Each is
saved as a PNG in OUT_DIR.

desktop_pages.e2e.py JORV OUT_DIR"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import desktop_test  # noqa: E402
from desktop_test import check, failures, seed_store, start_nginx, until, window, windows  # noqa: E402

JORV, OUT = sys.argv[1:3]
if "JORV_SESSION_ROOT" not in os.environ:
    sys.exit("run this inside tests/support/desktop-session: the program writes into HOME and XDG_*")
tmp = tempfile.mkdtemp(prefix="jorv-pages-e2e-")


def found(name):
    return desktop_test.found(env["HOME"], name)


def complete(name, data):
    return desktop_test.complete(env["HOME"], name, len(data))


def sized(width, height):
    return next((w for w in windows() if (w[4], w[5]) == (width, height)), None)


def shot(win, name, least):
    """The window's own pixels, raised above the others, as OUT/name. Taken again for up to 15 s until the
    picture has `least` bytes: on a busy machine a page that reported it had drawn reaches the screen later."""
    import gi

    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk

    subprocess.run(["xdotool", "windowraise", win[0]], check=True)
    _, _, x, y, w, h = win
    path = os.path.join(OUT, name)
    deadline = time.time() + 15
    while True:
        time.sleep(1.5)  # let the raised window repaint
        root = Gdk.get_default_root_window()
        pixbuf = Gdk.pixbuf_get_from_window(root, max(x, 0), max(y, 0), w, h)
        if pixbuf is None or (pixbuf.get_width(), pixbuf.get_height()) != (w, h):
            break
        pixbuf.savev(path, "png", [], [])
        if os.path.getsize(path) > least or time.time() > deadline:
            break
    check(pixbuf is not None and (pixbuf.get_width(), pixbuf.get_height()) == (w, h), f"a picture of {win}")
    return path


env = dict(os.environ, JORV_LOG="debug")
data_dir = os.path.join(env["XDG_DATA_HOME"], "com.jorv.app")
downloads = os.path.join(env["HOME"], "Downloads")
os.makedirs(data_dir, exist_ok=True)
os.makedirs(downloads, exist_ok=True)
os.makedirs(OUT, exist_ok=True)

# ---- nginx: a fast file and a slow one (sent at 48 KiB/s a connection) ------------------------------------------
site = os.path.join(tmp, "site")
os.makedirs(os.path.join(site, "slow"))
quick = os.urandom(3 << 20)
slow = os.urandom(6 << 20)
with open(os.path.join(site, "report-2026.pdf"), "wb") as f:
    f.write(quick)
with open(os.path.join(site, "slow", "debian-live.iso"), "wb") as f:
    f.write(slow)
nginx, port = start_nginx(site, os.path.join(tmp, "nginx"), "location /slow/ { limit_rate 48k; }")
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
seed_store(data_dir, records)

log_path = os.path.join(tmp, "jorv.log")
log = open(log_path, "w")
jorv = subprocess.Popen([JORV], env=env, stdout=log, stderr=subprocess.STDOUT)


def reported_ready(label):
    """Whether a window whose label starts with `label` has told the program its page is drawn."""
    return f'page ready {{"label":"{label}' in open(log_path).read()


def second(*args):
    return subprocess.run([JORV, *args], env=env, timeout=20).returncode


try:
    # ---- 1: the main window with its list -------------------------------------------------------------
    main = until("the main window", lambda: window("Jorv"))
    check(main[4] >= 760 and main[5] >= 460, f"the main window has at least its least size: {main}")
    # On a busy machine a page can take longer than the 3 s after which the window is shown anyway.
    until("the main page to draw", lambda: reported_ready("main"), timeout=60)
    time.sleep(4)  # the list fills in after the page has drawn
    path = shot(window("Jorv"), "jorv-main-list.png", 20_000)
    check(os.path.getsize(path) > 20_000, f"the main window picture has content: {path}")

    # ---- 2: the progress window of a running download ------------------------------------------------
    check(second("--add", f"{base}/slow/debian-live.iso", "--silent") == 0, "a second launch adds the slow file")
    # The page titles the window with the download's progress; it has the progress window's size.
    until("the progress page to draw", lambda: reported_ready("progress-"), timeout=60)
    named = lambda: (w := sized(580, 440)) and "debian-live.iso" in w[1] and w  # noqa: E731
    until("the progress window named after the file", named, timeout=30, show=windows)
    running = sized(580, 440)
    # Taken while the download runs: the page titles the window with its percentage until it completes.
    check(running is not None and re.match(r"\d{1,2}% ", running[1]), f"the download is still running: {running}")
    path = shot(running, "jorv-progress.png", 10_000)
    check(os.path.getsize(path) > 10_000, f"the progress window picture has content: {path}")
    target = until("the slow file", lambda: complete("debian-live.iso", slow), timeout=60)
    with open(target, "rb") as f:
        check(f.read() == slow, "the slow download is the served file")
    until("the progress window to close on completion", lambda: sized(580, 440) is None, timeout=15)

    # ---- 3: File Info for an offered address, confirmed with Enter ------------------------------------
    check(second("--add", f"{base}/report-2026.pdf") == 0, "a second launch offers the address")
    info = until("the File Info window", lambda: window("Download File Info"))
    check((info[4], info[5]) == (560, 230), f"the File Info window has its size: {info}")
    until("the File Info page to draw", lambda: reported_ready("fileinfo-"), timeout=60)
    time.sleep(3)  # the offer's probe fills in the size
    check(found("report-2026.pdf") is None, "nothing is downloaded before the offer is confirmed")
    path = shot(window("Download File Info"), "jorv-file-info.png", 5_000)
    check(os.path.getsize(path) > 5_000, f"the File Info picture has content: {path}")
    subprocess.run(["xdotool", "windowfocus", "--sync", info[0]], check=True)
    subprocess.run(["xdotool", "key", "--window", info[0], "Return"], check=True)
    target = until("the confirmed file", lambda: complete("report-2026.pdf", quick), timeout=30, show=windows)
    with open(target, "rb") as f:
        check(f.read() == quick, "Enter in File Info downloads the offered file")
    until("File Info to close", lambda: window("Download File Info") is None, timeout=15)

    check(all(reported_ready(label) for label in ("main", "progress-", "fileinfo-")),
          "every window's page reported it had drawn")
    jorv.send_signal(signal.SIGTERM)
    check(jorv.wait(timeout=15) == 0, "SIGTERM ends the program with 0")
finally:
    if jorv.poll() is None:
        jorv.kill()
        jorv.wait()
    nginx.terminate()
    nginx.wait()
    if failures or sys.exc_info()[0]:
        print("".join(line for line in open(log_path) if "dbus" not in line)[-6000:])
    shutil.rmtree(tmp, ignore_errors=True)

print("failures:", failures)
sys.exit(1 if failures else 0)
