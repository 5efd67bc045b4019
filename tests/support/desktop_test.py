"""Helpers of the desktop tests (run through tests/support/desktop-session): results, waiting, a free port,
the display's windows, nginx serving a folder, and downloads put in the store before the program starts."""
import json
import os
import re
import socket
import sqlite3
import subprocess
import time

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
    """The mapped window with exactly this title, or None."""
    return next((w for w in windows() if w[1] == title), None)


def found(home, name):
    """Where a download of that name was saved under `home` (its category may give it a folder), or None."""
    for folder, _, files in os.walk(home):
        if name in files:
            return os.path.join(folder, name)
    return None


def complete(home, name, size):
    """The path of a download of that name that has all its `size` bytes, or None."""
    path = found(home, name)
    return path if path and os.path.getsize(path) == size else None


def start_nginx(root, work, locations=""):
    """nginx in the foreground on a free loopback port serving `root`, its files in `work`: (process, port).
    `locations` is put into the server block as it is."""
    os.makedirs(work, exist_ok=True)
    port = free_port()
    with open(os.path.join(work, "nginx.conf"), "w") as f:
        f.write(f"""daemon off; master_process off; worker_processes 1; pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {work}/body; proxy_temp_path {work}/proxy; fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi; scgi_temp_path {work}/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port}; root {root};
    {locations}
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", work + "/", "-c", os.path.join(work, "nginx.conf"), "-e",
                             os.path.join(work, "error.log")])
    until("nginx", lambda: _answers(port), timeout=10)
    return proc, port


def _answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def seed_store(data_dir, records=(), kv=()):
    """Writes download records (dicts with an "id") and key-value rows into the program's database before it
    starts."""
    os.makedirs(data_dir, exist_ok=True)
    db = sqlite3.connect(os.path.join(data_dir, "jorv.db"))
    db.executescript("CREATE TABLE IF NOT EXISTS downloads (id INTEGER PRIMARY KEY, data TEXT NOT NULL);"
                     "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);")
    for r in records:
        db.execute("INSERT INTO downloads VALUES (?, ?)", (r["id"], json.dumps(r)))
    for key, value in kv:
        db.execute("INSERT OR REPLACE INTO kv VALUES (?, ?)", (key, value))
    db.commit()
    db.close()


def read_kv(data_dir, key):
    """A key-value row of the program's database (read while it runs), or None."""
    db = sqlite3.connect(os.path.join(data_dir, "jorv.db"), timeout=5)
    try:
        row = db.execute("SELECT value FROM kv WHERE key = ?", (key,)).fetchone()
    finally:
        db.close()
    return row[0] if row else None
