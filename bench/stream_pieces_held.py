#!/usr/bin/env python3
"""What a stream download holds per piece, measured through jorv-cmd: HLS playlists of 100,000, 250,000 and
500,000 pieces from a local server whose pieces never answer, so the download stays in its fetch loop with
its whole plan, its play description and its queue of pieces to fetch.

    stream_pieces_held.py JORV_CMD [PIECES ...]

For each size a fresh jorv-cmd is asked for nothing but its list, then given the stream; once the first
piece is asked for (the plan is read and the fetch has begun) and a second later, gdb makes it call
malloc_trim(0) and malloc_info(). Printed per size: the heap in use over the idle figure and the resident
memory after the trim, each per piece; then the growth from the smallest to the largest size per piece,
which leaves out what does not grow with the pieces, with "met" or "missed" against the goal of at most
160 bytes held per piece.

Measured on 15 cores: 455 bytes a piece while the play description was kept beside the plan (twice, each
piece naming its file) and the queue held 48 bytes a piece; 135 bytes a piece since (100,000: 16.4 MB,
250,000: 35.7 MB, 500,000: 70.5 MB of heap in use), most of it the plan's own pieces.
"""
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

GOAL = 160
SIZES = (100_000, 250_000, 500_000)


class Site(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, pieces):
        self.playlist = make_playlist(pieces)
        self.asked = threading.Event()
        self.stop = threading.Event()
        super().__init__(("127.0.0.1", 0), Handler)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/seg/"):
            # A piece never answers: the download keeps everything it holds for the fetch.
            self.server.asked.set()
            self.server.stop.wait()
            return
        body = self.server.playlist
        self.send_response(200)
        self.send_header("Content-Type", "application/vnd.apple.mpegurl")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def make_playlist(pieces):
    lines = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:4", "#EXT-X-MEDIA-SEQUENCE:0"]
    for i in range(pieces):
        lines.append("#EXTINF:4.000,")
        lines.append(f"seg/{i}.ts")
    lines.append("#EXT-X-ENDLIST")
    return ("\n".join(lines) + "\n").encode("ascii")


def rss_kb(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def heap_in_use(pid, folder):
    """Bytes glibc's allocator hands out in the process now, after malloc_trim(0), by its malloc_info."""
    report = os.path.join(folder, f"malloc-{pid}-{time.monotonic_ns()}.xml")
    subprocess.run(
        ["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "call (int) malloc_trim(0)",
         "-ex", f'set $f = (void *) fopen("{report}", "w")', "-ex", "call (int) malloc_info(0, $f)",
         "-ex", "call (int) fclose($f)"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=120)
    with open(report, encoding="ascii") as f:
        xml = f.read()
    # The last totals are those of every arena together.
    tail = xml[xml.rfind("</heap>"):]

    def total(kind):
        found = re.search(rf'<total type="{kind}" count="\d+" size="(\d+)"/>', tail)
        return int(found.group(1)) if found else 0

    current = re.search(r'<system type="current" size="(\d+)"/>', tail)
    return int(current.group(1)) - total("fast") - total("rest") + total("mmap")


class Cmd:
    def __init__(self, tool, folder):
        env = dict(os.environ, HOME=folder, XDG_DATA_HOME=os.path.join(folder, "xdg"))
        self.proc = subprocess.Popen([tool, "--data", os.path.join(folder, "data")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        self.answers = {}
        self.failed = None
        self.ready = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            message = json.loads(line)
            with self.ready:
                if "id" in message:
                    self.answers[message["id"]] = message
                if message.get("event") == "downloads-changed":
                    for item in message["payload"]["items"]:
                        if item["status"] == "failed":
                            self.failed = item.get("error")
                self.ready.notify_all()

    def call(self, number, cmd, args):
        self.proc.stdin.write(json.dumps({"id": number, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        with self.ready:
            self.ready.wait_for(lambda: number in self.answers, timeout=120)
        answer = self.answers.get(number)
        if not answer or "error" in answer:
            sys.exit(f"jorv-cmd: {cmd}: {answer}")
        return answer["ok"]

    def quit(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def measure(tool, pieces):
    folder = tempfile.mkdtemp(prefix="jorv-stream-held-")
    site = Site(pieces)
    threading.Thread(target=site.serve_forever, daemon=True).start()
    cmd = Cmd(tool, folder)
    try:
        cmd.call(1, "list_downloads", {})
        time.sleep(1)
        idle_heap = heap_in_use(cmd.proc.pid, folder)
        idle_rss = rss_kb(cmd.proc.pid)
        request = {"url": f"http://127.0.0.1:{site.server_address[1]}/s.m3u8", "saveDir": folder,
                   "fileName": "s.ts", "kind": "hls", "maxConnections": 6, "startNow": True}
        cmd.call(2, "add_download", {"req": request})
        if not site.asked.wait(300) or cmd.failed:
            sys.exit(f"jorv-cmd: the stream's pieces were never asked for ({cmd.failed})")
        time.sleep(1)
        heap = heap_in_use(cmd.proc.pid, folder)
        rss = rss_kb(cmd.proc.pid)
        return heap - idle_heap, (rss - idle_rss) * 1024
    finally:
        site.stop.set()
        cmd.quit()
        site.shutdown()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    tool = sys.argv[1]
    sizes = [int(n) for n in sys.argv[2:]] or list(SIZES)
    held = {}
    for pieces in sizes:
        heap, rss = measure(tool, pieces)
        held[pieces] = heap
        print(f"{pieces} pieces: heap in use {heap / 1e6:.1f} MB ({heap / pieces:.0f} bytes a piece), "
              f"resident after trim {rss / 1e6:.1f} MB ({rss / pieces:.0f} bytes a piece)", flush=True)
    small, large = min(held), max(held)
    if large > small:
        per_piece = (held[large] - held[small]) / (large - small)
        verdict = "met" if per_piece <= GOAL else "missed"
        print(f"held per piece ({small} -> {large}): {per_piece:.0f} bytes, goal <= {GOAL}: {verdict}")


if __name__ == "__main__":
    main()
