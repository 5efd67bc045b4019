#!/usr/bin/python3
"""The built-in front end in the real WebKitGTK windows on an Xvfb display (run through
tests/support/desktop-session --display): the main window with fifty downloads in its list, the progress
window of a running download, and File Info for an offered address confirmed with the Enter key. Each is
saved as a PNG in OUT_DIR.

desktop_pages.e2e.py JORV OUT_DIR"""
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

JORV, OUT = sys.argv[1:3]
if "JORV_SESSION_ROOT" not in os.environ:
    sys.exit("run this inside tests/support/desktop-session: the program writes into HOME and XDG_*")
tmp = tempfile.mkdtemp(prefix="jorv-pages-e2e-")
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def until(what, fn, timeout=30, show=lambda: ""):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = fn()
        if value:
            return value
        time.sleep(0.1)
    raise SystemExit(f"timed out waiting for {what} {show()}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def windows():
    """Mapped top-level windows of the display: (id, title, x, y, width, height)."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    found = []
    for m in re.finditer(r'^\s+(0x[0-9a-f]+) "(.*)": \(.*?\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)', out, re.M):
        wid = m.group(1)
        state = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        if "IsViewable" in state:
            found.append((wid, m.group(2), int(m.group(5)), int(m.group(6)), int(m.group(3)), int(m.group(4))))
    return found


def window(title):
    return next((w for w in windows() if w[1] == title), None)


def found(name):
    """Where a download of that name was saved under HOME (its category may give it a folder)."""
    for folder, _, files in os.walk(env["HOME"]):
        if name in files:
            return os.path.join(folder, name)
    return None


def complete(name, data):
    path = found(name)
    return path and os.path.getsize(path) == len(data) and path


def sized(width, height):
    return next((w for w in windows() if (w[4], w[5]) == (width, height)), None)


def shot(win, name):
    """The window's own pixels, raised above the others, as OUT/name."""
    import gi

    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk

    subprocess.run(["xdotool", "windowraise", win[0]], check=True)
    time.sleep(1.5)  # let the raised window repaint
    _, _, x, y, w, h = win
    root = Gdk.get_default_root_window()
    pixbuf = Gdk.pixbuf_get_from_window(root, max(x, 0), max(y, 0), w, h)
    check(pixbuf is not None and (pixbuf.get_width(), pixbuf.get_height()) == (w, h), f"a picture of {win}")
    path = os.path.join(OUT, name)
    pixbuf.savev(path, "png", [], [])
    return path


env = dict(os.environ, JORV_LOG="debug")
data_dir = os.path.join(env["XDG_DATA_HOME"], "com.jorv.app")
downloads = os.path.join(env["HOME"], "Downloads")
os.makedirs(data_dir, exist_ok=True)
os.makedirs(downloads, exist_ok=True)
os.makedirs(OUT, exist_ok=True)

# ---- nginx: a fast file and a slow one (sent at 48 KiB/s a connection) ------------------------------------------
site, web = os.path.join(tmp, "site"), os.path.join(tmp, "nginx")
os.makedirs(os.path.join(site, "slow"))
os.makedirs(web)
quick = os.urandom(3 << 20)
slow = os.urandom(6 << 20)
with open(os.path.join(site, "report-2026.pdf"), "wb") as f:
    f.write(quick)
with open(os.path.join(site, "slow", "debian-live.iso"), "wb") as f:
    f.write(slow)
port = free_port()
with open(os.path.join(web, "nginx.conf"), "w") as f:
    f.write(f"""daemon off; master_process off; worker_processes 1; pid {web}/nginx.pid;
error_log {web}/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {web}/body; proxy_temp_path {web}/proxy; fastcgi_temp_path {web}/fastcgi;
  uwsgi_temp_path {web}/uwsgi; scgi_temp_path {web}/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port}; root {site};
    location /slow/ {{ limit_rate 48k; }}
  }}
}}
""")
nginx = subprocess.Popen(["nginx", "-p", web + "/", "-c", os.path.join(web, "nginx.conf"), "-e",
                          os.path.join(web, "error.log")])
base = f"http://127.0.0.1:{port}"

# ---- fifty downloads already in the store: finished, stopped part-way and failed ---------------------
names = ["holiday-photos", "ubuntu-server", "podcast-episode", "lecture-notes", "game-patch", "font-pack",
         "dataset", "firmware", "album-track", "conference-talk"]
exts = ["zip", "iso", "mp3", "pdf", "exe", "ttf", "csv", "bin", "flac", "mp4"]
now_ms = int(time.time() * 1000)
db = sqlite3.connect(os.path.join(data_dir, "jorv.db"))
db.executescript("CREATE TABLE IF NOT EXISTS downloads (id INTEGER PRIMARY KEY, data TEXT NOT NULL);"
                 "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);")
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
    db.execute("INSERT INTO downloads VALUES (?, ?)", (i, json.dumps(record)))
db.commit()
db.close()

log_path = os.path.join(tmp, "jorv.log")
log = open(log_path, "w")
jorv = subprocess.Popen([JORV], env=env, stdout=log, stderr=subprocess.STDOUT)


def second(*args):
    return subprocess.run([JORV, *args], env=env, timeout=20).returncode


try:
    # ---- 1: the main window with its list -------------------------------------------------------------
    main = until("the main window", lambda: window("Jorv"))
    check(main[4] >= 760 and main[5] >= 460, f"the main window has at least its least size: {main}")
    time.sleep(4)  # the list fills in after the page has drawn
    path = shot(window("Jorv"), "jorv-main-list.png")
    check(os.path.getsize(path) > 20_000, f"the main window picture has content: {path}")

    # ---- 2: the progress window of a running download ------------------------------------------------
    check(second("--add", f"{base}/slow/debian-live.iso", "--silent") == 0, "a second launch adds the slow file")
    # The page titles the window with the download's progress; it has the progress window's size.
    progress = until("the progress window", lambda: sized(580, 440), show=windows)
    check("debian-live.iso" in progress[1], f"the progress window names the file: {progress}")
    time.sleep(5)  # a few seconds of progress in it
    path = shot(sized(580, 440), "jorv-progress.png")
    check(os.path.getsize(path) > 10_000, f"the progress window picture has content: {path}")
    check(not complete("debian-live.iso", slow), "the download was still running")
    target = until("the slow file", lambda: complete("debian-live.iso", slow), timeout=60)
    with open(target, "rb") as f:
        check(f.read() == slow, "the slow download is the served file")
    until("the progress window to close on completion", lambda: sized(580, 440) is None, timeout=15)

    # ---- 3: File Info for an offered address, confirmed with Enter ------------------------------------
    check(second("--add", f"{base}/report-2026.pdf") == 0, "a second launch offers the address")
    info = until("the File Info window", lambda: window("Download File Info"))
    check((info[4], info[5]) == (560, 230), f"the File Info window has its size: {info}")
    time.sleep(3)  # the offer's probe fills in the size
    check(found("report-2026.pdf") is None, "nothing is downloaded before the offer is confirmed")
    path = shot(window("Download File Info"), "jorv-file-info.png")
    check(os.path.getsize(path) > 5_000, f"the File Info picture has content: {path}")
    subprocess.run(["xdotool", "windowfocus", "--sync", info[0]], check=True)
    subprocess.run(["xdotool", "key", "--window", info[0], "Return"], check=True)
    target = until("the confirmed file", lambda: complete("report-2026.pdf", quick), timeout=30, show=windows)
    with open(target, "rb") as f:
        check(f.read() == quick, "Enter in File Info downloads the offered file")
    until("File Info to close", lambda: window("Download File Info") is None, timeout=15)

    log.flush()
    text = open(log_path).read()
    check("did not report ready" not in text, "every window's page reported it had drawn")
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
