#!/usr/bin/env python3
"""One stream download through jorv-cmd, timed from the outside (for streams_vs_peers.sh).

    jorv_cmd_once.py JORV_CMD DATA_DIR OUT_DIR NAME URL   # add the HLS download, wait for its end, quit
    jorv_cmd_once.py JORV_CMD DATA_DIR                    # start, answer one call, quit (the idle figure)

Prints "wall cpu rss_kb own_kb": wall seconds from start to exit, CPU seconds (user + system, the children
it waited for included), the peak RSS of the largest process among it and its children (as /usr/bin/time
gives it), and jorv-cmd's own peak RSS just before it was told to quit.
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
            "kind": "hls",
            "maxConnections": 6,
            "startNow": True,
        }
        call = {"id": 1, "cmd": "add_download", "args": {"req": request}}
    else:
        call = {"id": 1, "cmd": "list_downloads", "args": {}}
    proc.stdin.write(json.dumps(call) + "\n")
    proc.stdin.flush()
    wanted = None
    for line in proc.stdout:
        message = json.loads(line)
        if message.get("id") == 1:
            if "error" in message:
                sys.exit(f"jorv-cmd: {message['error']}")
            if len(sys.argv) <= 3:
                break
            wanted = message["ok"]
            continue
        if wanted is not None:
            item = finished(line, wanted)
            if item:
                if item["status"] != "completed":
                    sys.exit(f"jorv-cmd: the download {item['status']}: {item.get('error')}")
                break
    own = own_peak_kb(proc.pid)
    proc.stdin.close()
    for _ in proc.stdout:
        pass
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = status
    wall = time.monotonic() - start
    if status != 0:
        sys.exit(f"jorv-cmd ended with status {status}")
    cpu = usage.ru_utime + usage.ru_stime
    print(f"{wall:.3f} {cpu:.3f} {usage.ru_maxrss} {own}")


if __name__ == "__main__":
    main()
