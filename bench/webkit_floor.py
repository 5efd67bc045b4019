#!/usr/bin/python3
"""What WebKitGTK itself costs per quarter-second tick on this display, as the program runs it (compositing
off): a bare web view in a window of the main window's size whose page changes ROWS rows of two short texts at
each tick (0: changes nothing), and the CPU its web process spends per tick, read from /proc over SECONDS.
bench/mainwindow_desktop_bench.py prints it beside its own figures: the part of them no page can save.

Measured on a quiet machine (five CPUs of its own, Xvfb, WebKitGTK 2.50): 0.25 ms per tick changing nothing,
3.4 ms changing one text, 3.9 ms for 5 rows, 5.9 ms for 21 rows (the main window's rows in sight). Compositing
on with a software GL: 27 ms for one text.

With EVENT downloads, the page does not change its texts on a timer of its own: the tick comes from outside, as
the program sends it (bench/mainwindow_desktop_bench.py), an event of EVENT downloads' list views as one string
argument of a fixed function that parses it as JSON, and the handler writes the first ROWS of them into the rows.
That is the least a page can spend on a tick of the main window as its event is made. Measured on a quiet
machine (load 0.2): a tiny script at each tick 1.2 ms; the fixed function with a short argument 2.2 ms, with
10 downloads' views (7 KB) 3.0 ms, with 100 (72 KB) 4.8 ms parsed and 4.2 ms not; the views of 100 as the
literal of a script 4.3 ms. With 21 rows of two texts written from the event: 9.0-9.7 ms for 100 downloads, 7.4 ms
for 10, against 6.3 ms for the same rows changed by the page's own timer.

Run inside a throw-away desktop session:
  tests/support/desktop-session --display -- /usr/bin/python3 bench/webkit_floor.py [ROWS] [SECONDS] [EVENT]"""
import json
import os
import sys
import time

os.environ.setdefault("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from desktop_test import web_processes  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 20
EVENT = int(sys.argv[3]) if len(sys.argv) > 3 else 0
TICK_SECONDS = 0.25
PAGE = """<!doctype html><html><body style="font: 13px sans-serif; margin: 0"><div id="list"></div><script>
const list = document.getElementById('list');
const texts = [];
for (let i = 0; i < %d; i++) {
  const row = document.createElement('div');
  row.style.cssText = 'display: flex; height: 28px';
  for (let c = 0; c < 3; c++) {
    const cell = document.createElement('div');
    cell.style.cssText = 'width: 130px; overflow: hidden';
    cell.textContent = 'x';
    row.appendChild(cell);
    if (c) texts.push(cell.firstChild);
  }
  list.appendChild(row);
}
let tick = 0;
if (%s) {
  window.__jorvEvent = (name, delta) => {
    for (let i = 0; i < texts.length; i++) {
      const item = delta.items[(i >> 1) %% delta.items.length];
      texts[i].data = i & 1 ? (item.speed / 1024).toFixed(2) + ' KB/s' : (item.downloaded / 1048576).toFixed(2) + ' MB';
    }
  };
} else {
  setInterval(() => {
    tick++;
    for (const t of texts) t.data = ((tick * 1.37) %% 1000).toFixed(2) + ' KB/s';
  }, %d);
}
</script></body></html>""" % (ROWS, "true" if EVENT else "false", TICK_SECONDS * 1000)

# A running download's list view as the program writes it, about 700 bytes.
VIEW = {"id": 0, "url": "http://127.0.0.1:8080/file.bin?n=1&signature=" + "0" * 40, "finalUrl": None,
        "fileName": "IMG_20260001_holiday_album_1_original.bin", "saveDir": "/home/user/Downloads/Programs",
        "savePath": "/home/user/Downloads/Programs/file (1).bin", "size": 64 << 20, "downloaded": 0,
        "status": "downloading", "error": None, "speed": 0, "eta": 1919, "resumable": True, "connections": 1,
        "maxConnections": 1, "category": "programs", "queueId": None,
        "description": "Photo 1 of album 1, full size as uploaded",
        "referer": "http://127.0.0.1:8080/gallery/album-1/index.html?view=grid&sort=date", "kind": "http",
        "mime": "application/octet-stream", "addedAt": 1765000060000, "lastTryAt": 1765000062000,
        "completedAt": None, "speedLimit": None, "stage": None}


def send_event(view, tick):
    """One downloads-changed event, sent as the program's shell sends it."""
    items = [dict(VIEW, id=i + 1, downloaded=tick * 8192 + i, speed=32768 + (tick * 7 + i) % 4096)
             for i in range(EVENT)]
    payload = json.dumps({"items": items, "removed": []}, separators=(",", ":"))
    args = GLib.VariantBuilder.new(GLib.VariantType.new("a{sv}"))
    args.add_value(GLib.Variant("{sv}", ("n", GLib.Variant("s", "downloads-changed"))))
    args.add_value(GLib.Variant("{sv}", ("p", GLib.Variant("s", payload))))
    body = "if (window.__jorvEvent) window.__jorvEvent(n, JSON.parse(p));"
    view.call_async_javascript_function(body, -1, args.end(), None, None, None, None, None)


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


def main():
    window = Gtk.Window()
    window.set_default_size(1180, 736)
    view = WebKit2.WebView()
    window.add(view)
    view.load_html(PAGE, "about:blank")
    window.show_all()
    state = {"tick": 0}

    def tick():
        state["tick"] += 1
        send_event(view, state["tick"])
        return True

    if EVENT:
        GLib.timeout_add(int(TICK_SECONDS * 1000), tick)

    def begin():
        state["pids"] = web_processes(os.getpid())
        state["cpu"] = cpu_seconds(state["pids"])
        state["at"] = time.monotonic()
        GLib.timeout_add(int(SECONDS * 1000), end)
        return False

    def end():
        spent = cpu_seconds(state["pids"]) - state["cpu"]
        ticks = (time.monotonic() - state["at"]) / TICK_SECONDS
        source = f" from an event of {EVENT} downloads" if EVENT else ""
        print(f"bare WebKitGTK page, {ROWS} rows of two texts changed per tick{source}: "
              f"{spent * 1000 / ticks:.2f} ms per tick")
        Gtk.main_quit()
        return False

    # The page's first seconds compile and lay it out: measured after them.
    GLib.timeout_add(5000, begin)
    Gtk.main()


if __name__ == "__main__":
    main()
