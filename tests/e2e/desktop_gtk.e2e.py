#!/usr/bin/python3
"""The desktop program on an Xvfb display in a throw-away session (run through
tests/support/desktop-session --display): the main window with the test page, a real download from nginx
reaching the page, a notification server and the sound player; a second --background launch; SIGTERM
through the quit; the frame kept over a restart; --background with no window.

desktop_gtk.e2e.py JORV PAGES_DIR SCREENSHOT"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11  # noqa: E402

JORV, PAGES, SHOT = sys.argv[1:4]
if "JORV_SESSION_ROOT" not in os.environ:
    sys.exit("run this inside tests/support/desktop-session: the program writes into HOME and XDG_*")
HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "support")
sys.path.insert(0, SUPPORT)
from desktop_test import check, failures, read_kv, seed_store, start_nginx, until, windows  # noqa: E402

tmp = tempfile.mkdtemp(prefix="jorv-gtk-e2e-")


def jorv_window():
    return next((w for w in windows() if w[1].startswith("Jorv")), None)


# ---- the session's desktop: a notification server and a recording sound player ----------------------
bin_dir = os.path.join(tmp, "bin")
os.makedirs(bin_dir)
played = os.path.join(tmp, "played")
with open(os.path.join(bin_dir, "pw-play"), "w") as f:
    f.write(f"#!/bin/sh\necho \"$@\" >> '{played}'\n")
os.chmod(os.path.join(bin_dir, "pw-play"), 0o755)
notes = os.path.join(tmp, "notifications.jsonl")
server = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "fake_notifications.py"), notes],
                          stdout=subprocess.PIPE, text=True)
check(server.stdout.readline().startswith("ready"), "the notification server is on the bus")

env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], JORV_LOG="debug")
data_dir = os.path.join(env["XDG_DATA_HOME"], "com.jorv.app")
downloads = os.path.join(env["HOME"], "Downloads")
os.makedirs(data_dir, exist_ok=True)
os.makedirs(downloads, exist_ok=True)

# ---- nginx with one file, and a stopped download of it in the store -----------------------------------
site = os.path.join(tmp, "site")
os.makedirs(site)
payload = os.urandom(1 << 20)
with open(os.path.join(site, "file.bin"), "wb") as f:
    f.write(payload)
nginx, port = start_nginx(site, os.path.join(tmp, "nginx"))
seed_store(data_dir, [{"id": 1, "url": f"http://127.0.0.1:{port}/file.bin", "fileName": "file.bin",
                       "saveDir": downloads, "status": "stopped"}])


def start(*args):
    return subprocess.Popen([JORV, "--pages", PAGES, *args], env=env)


def stop(proc, what):
    proc.send_signal(signal.SIGTERM)
    try:
        code = proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        code = "still running"
    check(code == 0, f"{what}: SIGTERM ends the program through its quit with 0 (got {code})")


try:
    # ---- first run: the main window, the download, the notification, the sound -----------------------
    jorv = start()
    win = until("the main window", jorv_window)
    check(True, f"the main window is shown: {win}")
    win = until("the completed download in the page",
                lambda: (lambda w: w if w and "1:completed" in w[1] else None)(jorv_window()))
    check(True, f"downloads-changed reached the page: title {win[1]!r}")
    with open(os.path.join(downloads, "file.bin"), "rb") as f:
        check(f.read() == payload, "the downloaded file is the served file")
    note = until("the notification", lambda: os.path.exists(notes) and open(notes).read().strip())
    note = json.loads(note.splitlines()[0])
    check("file.bin" in note["body"] or "file.bin" in note["summary"], f"the notification names the file: {note}")
    sound = until("the sound", lambda: os.path.exists(played) and open(played).read().strip())
    check(sound.endswith("complete.oga"), f"the completion sound is played: {sound}")
    os.makedirs(os.path.dirname(SHOT), exist_ok=True)
    subprocess.run(["/usr/bin/python3", os.path.join(SUPPORT, "screenshot.py"), SHOT], check=True)

    # A second launch in the background hands over and ends at once.
    began = time.monotonic()
    second = subprocess.run([JORV, "--background"], env=env, timeout=20)
    check(second.returncode == 0, f"a second --background exits with 0 ({time.monotonic() - began:.2f} s)")

    # A second launch with an address adds it to the running program, silently, where it is told.
    elsewhere = os.path.join(tmp, "elsewhere")
    os.makedirs(elsewhere)
    added = subprocess.run([JORV, "--add", f"http://127.0.0.1:{port}/file.bin", "--silent", "--dir", elsewhere],
                           env=env, timeout=20)
    check(added.returncode == 0, "a second launch with --add hands over and ends with 0")
    target = os.path.join(elsewhere, "file.bin")
    until("the download added by the second launch",
          lambda: os.path.exists(target) and os.path.getsize(target) == len(payload), timeout=15,
          show=lambda: (os.listdir(elsewhere), os.listdir(downloads)))
    with open(target, "rb") as f:
        check(f.read() == payload, "--add URL --silent --dir D downloads into D at once")

    # The user resizes the window; the frame is kept by the quit and used by the next start.
    display = Gdk.Display.get_default()
    foreign = GdkX11.X11Window.foreign_new_for_display(display, int(win[0], 16))
    foreign.resize(900, 640)
    display.flush()
    until("the resize", lambda: (lambda w: w and (w[4], w[5]) == (900, 640))(jorv_window()), timeout=10)
    stop(jorv, "first run")
    autostart = os.path.join(env["XDG_CONFIG_HOME"], "autostart", "com.jorv.app.desktop")
    text = open(autostart).read() if os.path.exists(autostart) else ""
    check(re.search(r"^Exec=\S*jorv --background$", text, re.M) is not None, f"the autostart entry: {text!r}")
    handler = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/jorv"], env=env,
                             capture_output=True, text=True).stdout.strip()
    check(handler == "com.jorv.app.desktop", f"jorv: links open the program: {handler!r}")
    row = read_kv(data_dir, "main_window_frame")
    check(row is not None and json.loads(row).get("width") == 900, f"the quit saved the frame: {row}")

    jorv = start()
    win = until("the main window again", jorv_window)
    check((win[4], win[5]) == (900, 640), f"the frame comes back after a restart: {win}")
    stop(jorv, "second run")

    # Started in the background: no window at all.
    jorv = start("--background")
    time.sleep(4)
    check(jorv.poll() is None and jorv_window() is None, f"--background shows no window: {windows()}")
    stop(jorv, "background run")
finally:
    for p in (server, nginx):
        p.terminate()
        p.wait()
    shutil.rmtree(tmp, ignore_errors=True)

print("failures:", failures)
sys.exit(1 if failures else 0)
