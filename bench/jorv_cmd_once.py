#!/usr/bin/env python3
"""One stream download through jorv-cmd, timed from the outside (for streams_vs_peers.sh).

    jorv_cmd_once.py JORV_CMD DATA_DIR OUT_DIR NAME URL   # add the HLS download, wait for its end, quit
    jorv_cmd_once.py JORV_CMD DATA_DIR                    # start, answer one call, quit (the idle figure)

Prints "wall cpu rss_kb own_kb own_cpu added_to_end": wall seconds from start to exit, CPU seconds (user +
system, the children it waited for included), the peak RSS of the largest process among it and its children
(as /usr/bin/time gives it), jorv-cmd's own peak RSS just before it was told to quit, its own CPU seconds
then (its children's left out), and the seconds from the add's answer to the download's end (0 without one).

JORV_KIND sets the download's kind (default "hls"); with JORV_TOOL_ARGS set, the arguments the site tool was
run with (read from /proc while it runs) are written to that file, each ended by a NUL.
"""
import json
import os
import subprocess
import sys
import time


def own_peak_kb(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def own_cpu(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tool_args(parent):
    """The arguments of the site tool jorv-cmd runs, read from /proc while it runs; None until it does."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as stat:
                if int(stat.read().rsplit(")", 1)[1].split()[1]) != parent:
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                args = cmdline.read().split(b"\0")[:-1]
        except (OSError, ValueError, IndexError):
            continue
        # The tool is a Python launcher: its script path comes after the interpreter. Matched by its whole name,
        # since its own arguments name folders that end in "yt-dlp" too.
        for i, arg in enumerate(args):
            if os.path.basename(arg) == b"yt-dlp":
                return [a.decode() for a in args[i + 1:]]
    return None


def finished(line, wanted_id):
    message = json.loads(line)
    if message.get("event") != "downloads-changed":
        return None
    for item in message["payload"]["items"]:
        if item["id"] == wanted_id and item["status"] in ("completed", "failed"):
            return item
    return None


def main():
    tool, data = sys.argv[1], sys.argv[2]
    env = dict(os.environ, HOME=os.path.dirname(os.path.abspath(data)))
    start = time.monotonic()
    proc = subprocess.Popen(
        [tool, "--data", data],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
        env=env,
    )
    if len(sys.argv) > 3:
        out_dir, name, url = sys.argv[3:6]
        request = {
            "url": url,
            "saveDir": out_dir,
            "fileName": name,
            "kind": os.environ.get("JORV_KIND", "hls"),
            "maxConnections": 6,
            "startNow": True,
        }
        call = {"id": 1, "cmd": "add_download", "args": {"req": request}}
    else:
        call = {"id": 1, "cmd": "list_downloads", "args": {}}
    proc.stdin.write(json.dumps(call) + "\n")
    proc.stdin.flush()
    wanted = None
    seen_args = None
    added = None
    downloading = 0.0
    for line in proc.stdout:
        if seen_args is None and os.environ.get("JORV_TOOL_ARGS"):
            seen_args = tool_args(proc.pid)
        message = json.loads(line)
        if message.get("id") == 1:
            if "error" in message:
                sys.exit(f"jorv-cmd: {message['error']}")
            if len(sys.argv) <= 3:
                break
            wanted = message["ok"]
            added = time.monotonic()
            continue
        if wanted is not None:
            item = finished(line, wanted)
            if item:
                if item["status"] != "completed":
                    sys.exit(f"jorv-cmd: the download {item['status']}: {item.get('error')}")
                downloading = time.monotonic() - added
                break
    if os.environ.get("JORV_TOOL_ARGS"):
        if seen_args is None:
            sys.exit("jorv-cmd: the site tool was never seen running")
        with open(os.environ["JORV_TOOL_ARGS"], "w", encoding="utf-8") as out:
            out.write("".join(a + "\0" for a in seen_args))
    own = own_peak_kb(proc.pid)
    cpu_of_its_own = own_cpu(proc.pid)
    proc.stdin.close()
    for _ in proc.stdout:
        pass
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = status
    wall = time.monotonic() - start
    if status != 0:
        sys.exit(f"jorv-cmd ended with status {status}")
    cpu = usage.ru_utime + usage.ru_stime
    print(f"{wall:.3f} {cpu:.3f} {usage.ru_maxrss} {own} {cpu_of_its_own:.3f} {downloading:.3f}")


if __name__ == "__main__":
    main()
