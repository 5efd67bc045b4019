#!/usr/bin/python3
"""What WebKitGTK itself costs per quarter-second tick on this display, as the program runs it (compositing
off): a bare web view in a window of the main window's size whose page changes ROWS rows of two short texts at
each tick (0: changes nothing), and the CPU its web process spends per tick, read from /proc over SECONDS.
bench/mainwindow_desktop_bench.py prints it beside its own figures: the part of them no page can save.

Measured on a quiet machine (five CPUs of its own, Xvfb, WebKitGTK 2.50): 0.25 ms per tick changing nothing,
3.4 ms changing one text, 3.9 ms for 5 rows, 5.9 ms for 21 rows (the main window's rows in sight). Compositing
on with a software GL: 27 ms for one text.

Run inside a throw-away desktop session:
  tests/support/desktop-session --display -- /usr/bin/python3 bench/webkit_floor.py [ROWS] [SECONDS]"""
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
setInterval(() => {
  tick++;
  for (const t of texts) t.data = ((tick * 1.37) %% 1000).toFixed(2) + ' KB/s';
}, %d);
</script></body></html>""" % (ROWS, TICK_SECONDS * 1000)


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
    state = {}

    def begin():
        state["pids"] = web_processes(os.getpid())
        state["cpu"] = cpu_seconds(state["pids"])
        state["at"] = time.monotonic()
        GLib.timeout_add(int(SECONDS * 1000), end)
        return False

    def end():
        spent = cpu_seconds(state["pids"]) - state["cpu"]
        ticks = (time.monotonic() - state["at"]) / TICK_SECONDS
        print(f"bare WebKitGTK page, {ROWS} rows of two texts changed per tick: {spent * 1000 / ticks:.2f} ms per tick")
        Gtk.main_quit()
        return False

    # The page's first seconds compile and lay it out: measured after them.
    GLib.timeout_add(5000, begin)
    Gtk.main()


if __name__ == "__main__":
    main()
