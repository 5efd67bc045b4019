"""Helpers of the desktop tests (run through tests/support/desktop-session; their cases run under unittest):
what every script starts and ends with, waiting, a free port, the processes under the program and its web
processes, the display's windows, the test page with its switch, nginx and tinyproxy on 127.0.0.1 from the
templates beside this file, and downloads put in the store before the program starts."""
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SUPPORT = os.path.dirname(os.path.abspath(__file__))
# How long a program may take to start and draw its first window: most of a desktop test's time, since a loaded
# machine makes the start slower without making it wrong.
STARTUP = 200


def script_args(count):
    """The script's own `count` arguments, taken off sys.argv so that unittest reads only its own."""
    args = sys.argv[1:1 + count]
    del sys.argv[1:1 + count]
    return args


class Session:
    """The throw-away session a script runs in: the program writes into HOME and XDG_*, so a script refuses to
    run outside desktop-session. `tmp` is the script's own folder, removed at the end; the program's output goes
    to `log_path`."""

    def __init__(self, name):
        if "JORV_SESSION_ROOT" not in os.environ:
            sys.exit("run this inside tests/support/desktop-session: the program writes into HOME and XDG_*")
        self.tmp = tempfile.mkdtemp(prefix=f"jorv-{name}-e2e-")
        self.env = dict(os.environ, JORV_LOG="debug")
        self.data_dir = os.path.join(self.env["XDG_DATA_HOME"], "com.jorv.app")
        self.downloads = os.path.join(self.env["HOME"], "Downloads")
        self.log_path = os.path.join(self.tmp, "jorv.log")

    def log_has(self, text):
        with open(self.log_path) as f:
            return text in f.read()

    def start(self, command):
        """The program started with its output in the log: (process, the log's open file)."""
        log = open(self.log_path, "w")
        return subprocess.Popen(command, env=self.env, stdout=log, stderr=subprocess.STDOUT), log

    @staticmethod
    def end(proc, log, *servers):
        """Kills the program if it still runs, then ends the servers the case started."""
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        log.close()
        for server in servers:
            server.terminate()
            server.wait()

    def focused_main(self):
        """The main window's id once its page has drawn, raised and holding the keyboard."""
        # The program says when its page has drawn, however long a loaded machine takes to start it; the window
        # is shown then (or 3 s after it was made).
        until("the main page to draw", lambda: self.log_has('page ready {"label":"main'), timeout=STARTUP)
        wid = until("the main window", lambda: window("Jorv"))[0]
        xdotool("windowraise", wid)
        xdotool("windowfocus", "--sync", wid)
        return wid

    def main(self):
        """Runs the cases; on a failure the log's tail (without the bus's chatter) follows them."""
        result = unittest.main(verbosity=2, exit=False).result
        if not result.wasSuccessful() and os.path.exists(self.log_path):
            print("".join(line for line in open(self.log_path) if "dbus" not in line)[-6000:])
        shutil.rmtree(self.tmp, ignore_errors=True)
        sys.exit(0 if result.wasSuccessful() else 1)


def no_prompts(now_ms):
    """The settings' "ui" with the prompts that would cover the window put off."""
    return {"extensionPromptSnooze": now_ms + 7 * 86_400_000, "feedbackPrompt": "never", "statsPrompt": "never"}


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True)


class JsonHandler(http.server.BaseHTTPRequestHandler):
    """A test server's handler that answers with JSON and keeps its request log to itself."""

    def answer(self, code, value):
        body = json.dumps(value).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def until(what, fn, timeout=30, show=lambda: ""):
    """The first true value of fn(), polled; fails the case when none comes within `timeout` seconds."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = fn()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what} {show()}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def descendants(root):
    """The processes under `root`, as (pid, comm)."""
    parent, comm = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        close = stat.rfind(")")
        comm[int(entry)] = stat[stat.index("(") + 1:close]
        parent[int(entry)] = int(stat[close + 2:].split()[1])
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        for child, up in parent.items():
            if up == pid:
                out.append((child, comm[child]))
                todo.append(child)
    return out


def web_processes(root):
    """The pids of WebKit's web processes under the process `root`."""
    return [p for p, name in descendants(root) if name.startswith("WebKitWebProces")]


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


def page_with(page, folder, setup):
    """The tests' page (tests/fixtures/test-page) copied into `folder` with its switch, page.json, set to `setup`;
    the folder."""
    shutil.copytree(page, folder)
    with open(os.path.join(folder, "page.json"), "w") as f:
        json.dump(setup, f)
    return folder


def pages_with_finder(jorv, folder, names=(), texts=()):
    """The built pages beside the program `jorv` copied into `folder` with tests/support/finder.js loaded into
    them, looking for the accessible `names` and the button `texts` given; the folder, for --pages."""
    shutil.copytree(os.path.join(os.path.dirname(os.path.abspath(jorv)), "..", "frontend", "dist"), folder)
    shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "finder.js"), folder)
    with open(os.path.join(folder, "finder.json"), "w") as f:
        json.dump({"names": list(names), "texts": list(texts)}, f)
    index = os.path.join(folder, "index.html")
    with open(index) as f:
        html = f.read()
    with open(index, "w") as f:
        f.write(html.replace("</head>", '<script src="./finder.js"></script></head>', 1))
    return folder


def finder(log_path, label="main"):
    """What finder.js last said in the program's log for the window whose label starts with `label`:
    {"names": {name: [x, y]}, "step": …, "texts": […], "selected": […], "fitted": …}."""
    with open(log_path, errors="replace") as f:
        lines = re.findall(r"jorv-finder " + re.escape(label) + r"\S* (\{.*\})", f.read())
    empty = {"names": {}, "step": None, "texts": [], "selected": [], "fitted": None, "focus": None}
    return json.loads(lines[-1]) if lines else empty


def finders(log_path, prefix):
    """What finder.js last said for each window whose label starts with `prefix`, in the order the windows
    first spoke: {label: report}."""
    with open(log_path, errors="replace") as f:
        lines = re.findall(r"jorv-finder (" + re.escape(prefix) + r"\S*) (\{.*\})", f.read())
    return {label: json.loads(seen) for label, seen in dict(lines).items()}


def open_row_menu(log_path, wid, name, entry):
    """The list's row of the file `name` in the main window `wid`, found by its name, selected with a click and
    its menu opened on it, once the menu shows `entry` (finder.js looks for both names)."""
    seen = lambda: finder(log_path)  # noqa: E731
    x, y = until(f"the row of {name}", lambda: seen()["names"].get(name), timeout=30)
    xdotool("mousemove", "--window", wid, str(x), str(y))
    xdotool("click", "1")
    until(f"the row of {name} to be selected", lambda: seen()["selected"] == [name], timeout=10)
    xdotool("click", "3")
    until("the row's menu", lambda: entry in seen()["names"], timeout=10)


def serve_files(work, files, locations=""):
    """nginx on 127.0.0.1 serving `files` ({path under the root: bytes or text}) from work/site:
    (process, port)."""
    site = os.path.join(work, "site")
    for name, body in files.items():
        path = os.path.join(site, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb" if isinstance(body, bytes) else "w") as f:
            f.write(body)
    return start_nginx(site, os.path.join(work, "nginx"), locations)


def fill_template(name, **values):
    """A configuration template of tests/support with each @KEY@ replaced by its value."""
    with open(os.path.join(SUPPORT, name)) as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace(f"@{key}@", str(value))
    left = re.search(r"@[A-Z_]+@", text)
    if left:
        raise ValueError(f"{name}: {left.group(0)} is not filled")
    return text


def _answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def _launch(what, configure):
    """A server in the foreground on a free loopback port, as every launcher starts one: configure(port) writes
    its config and gives its command. (process, port) once it accepts connections."""
    port = free_port()
    proc = subprocess.Popen(configure(port), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    until(what, lambda: proc.poll() is not None or _answers(port), timeout=10)
    if proc.poll() is not None:
        raise AssertionError(f"{what} ended early with {proc.returncode}")
    return proc, port


def start_nginx(root, work, locations=""):
    """nginx in the foreground on a free loopback port serving `root`, its files in `work`: (process, port).
    `locations` is put into the server block as it is."""
    os.makedirs(work, exist_ok=True)
    conf = os.path.join(work, "nginx.conf")

    def configure(port):
        with open(conf, "w") as f:
            f.write(fill_template("nginx.conf.in", DIR=work, LISTEN=f"127.0.0.1:{port}", ROOT=root, HTTP="",
                                  SERVER=locations))
        return ["nginx", "-p", work + "/", "-c", conf, "-e", os.path.join(work, "error.log")]

    return _launch("nginx", configure)


def start_tinyproxy(work, user=None, password=""):
    """tinyproxy in the foreground on a free loopback port, its files in `work`, with a Basic login when a user
    is given: (process, port, its log's path)."""
    os.makedirs(work, exist_ok=True)
    # tinyproxy drops to nobody, who must reach its folder and log.
    os.chmod(work, 0o777)
    log = os.path.join(work, "tinyproxy.log")
    open(log, "w").close()
    os.chmod(log, 0o666)
    conf = os.path.join(work, "tinyproxy.conf")

    def configure(port):
        with open(conf, "w") as f:
            f.write(fill_template("tinyproxy.conf.in", PORT=port, DIR=work,
                                  LOGIN=f"BasicAuth {user} {password}" if user else ""))
        return ["tinyproxy", "-d", "-c", conf]

    proc, port = _launch("tinyproxy", configure)
    return proc, port, log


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


def start_https(work, handler):
    """An HTTPS server on 127.0.0.1 answering with `handler` (an http.server handler class), its certificate its own
    CA, made in `work`: (server, base address, CA file)."""
    cert, key = os.path.join(work, "https.pem"), os.path.join(work, "https.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"https://127.0.0.1:{server.server_address[1]}", cert


def changed_share(before, after):
    """The share of the bytes of two same-sized PNGs' pixels that differ."""
    import gi

    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf

    a, b = (GdkPixbuf.Pixbuf.new_from_file(p).get_pixels() for p in (before, after))
    if len(a) != len(b):
        return 1.0
    return sum(x != y for x, y in zip(a, b)) / len(a)


def pixels(win, repaint=None):
    """The window's pixels as the screen shows them: raised above the others first and given `repaint` seconds
    to draw again when that is set."""
    import gi

    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk

    if repaint is not None:
        xdotool("windowraise", win[0])
        time.sleep(repaint)
    _, _, x, y, w, h = win
    pixbuf = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), max(x, 0), max(y, 0), w, h)
    if pixbuf is None:
        raise AssertionError(f"no picture of {win}")
    return pixbuf


def snap(out, win, name, repaint=None):
    """pixels() saved as out/name; the path."""
    path = os.path.join(out, name)
    pixels(win, repaint).savev(path, "png", [], [])
    return path


def shot(out, win, name, least, unlike=None):
    """The window's own pixels, raised above the others, as out/name. Taken again for up to 20 s until the
    picture has `least` bytes and, given an earlier picture `unlike`, differs from it in a third of its pixels:
    on a busy machine what the page drew reaches the screen later."""
    xdotool("windowraise", win[0])
    deadline = time.time() + 20
    while True:
        time.sleep(1.5)  # let the raised window repaint
        path = snap(out, win, name)
        drawn = os.path.getsize(path) > least and (unlike is None or changed_share(unlike, path) > 0.3)
        if drawn or time.time() > deadline:
            return path


def read_kv(data_dir, key):
    """A key-value row of the program's database (read while it runs), or None."""
    db = sqlite3.connect(os.path.join(data_dir, "jorv.db"), timeout=5)
    try:
        row = db.execute("SELECT value FROM kv WHERE key = ?", (key,)).fetchone()
    finally:
        db.close()
    return row[0] if row else None


class Bridge:
    """The HTTP test bridge of `jorv --headless --http-bridge` whose bridge.json is in `data_dir`: commands sent as
    the main window sends them, and what the desktop would be told on /control, gathered in `reports`."""

    def __init__(self, data_dir):
        path = os.path.join(data_dir, "bridge.json")
        info = until("bridge.json", lambda: os.path.exists(path) and json.load(open(path)))
        self.port, self.token = info["port"], info["token"]
        self.reports = []
        threading.Thread(target=self._listen, daemon=True).start()

    def post(self, path, body):
        """(status, Content-Type, text) of the answer."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("POST", path, json.dumps(body), {"X-Jorv-Token": self.token, "X-Jorv-Label": "main",
                                                      "Content-Type": "application/json"})
        res = conn.getresponse()
        text = res.read().decode()
        conn.close()
        return res.status, res.getheader("Content-Type"), text

    def _listen(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port)
        conn.request("GET", "/control", headers={"X-Jorv-Token": self.token})
        for raw in conn.getresponse():
            line = raw.decode().strip()
            if line.startswith("data:"):
                self.reports.append(json.loads(line[5:]))

    def of(self, kind):
        return [r for r in self.reports if r.get("type") == kind]

    def opened(self, prefix):
        """The labels of the windows opened whose label starts with `prefix`."""
        return [r["label"] for r in self.of("open") if r.get("label", "").startswith(prefix)]
