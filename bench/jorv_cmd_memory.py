#!/usr/bin/env python3
"""Memory jorv-cmd holds per stored download as a browser captures it, on a store's first open and a reopen.

    jorv_cmd_memory.py JORV_CMD MANAGER_BENCH [COUNT]

MANAGER_BENCH seeds COUNT downloads (default 100,000) once; each run copies that folder, starts jorv-cmd on
an empty folder, on the copy (its first open) and on the copy again (a reopen), and reads each one's
resident memory once it stops moving after its first answer. Prints the medians of 3 above the empty
store's, with each goal's verdict.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

GOAL_KIB = 2.1


def rss_kb(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def settled_kb(tool, data):
    """jorv-cmd's resident memory once two reads a quarter second apart are within 1%, 10 s at most."""
    env = dict(os.environ, HOME=os.path.dirname(os.path.abspath(data)))
    proc = subprocess.Popen([tool, "--data", data], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, env=env)
    proc.stdin.write(json.dumps({"id": 1, "cmd": "get_settings", "args": {}}) + "\n")
    proc.stdin.flush()
    while json.loads(proc.stdout.readline()).get("id") != 1:
        pass
    last = rss_kb(proc.pid)
    for _ in range(40):
        time.sleep(0.25)
        now = rss_kb(proc.pid)
        if abs(now - last) <= last / 100:
            break
        last = now
    proc.stdin.close()
    proc.wait()
    return now


def verdict(met):
    return "met" if met else "missed"


def main():
    tool, seeder = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 100_000
    with tempfile.TemporaryDirectory(prefix="jorv-memory-") as work:
        seed, empty, copy = (os.path.join(work, name) for name in ("seed", "empty", "copy"))
        subprocess.run([seeder, "--seed-browser", seed, str(count)], check=True)
        os.makedirs(os.path.join(empty, "data"))
        base, first, again = [], [], []
        for _ in range(3):
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(seed, copy)
            base.append(settled_kb(tool, os.path.join(empty, "data")))
            first.append(settled_kb(tool, os.path.join(copy, "data")))
            again.append(settled_kb(tool, os.path.join(copy, "data")))
    empty_kb = statistics.median(base)
    first_kib = (statistics.median(first) - empty_kb) / count
    again_kib = (statistics.median(again) - empty_kb) / count
    print(f"load average at the end: {os.getloadavg()[0]:.2f}")
    print(f"jorv-cmd first open <= {GOAL_KIB} KiB: {first_kib:.3f} KiB a download at {count}, above an empty "
          f"store's {empty_kb / 1024:.1f} MB: {verdict(first_kib <= GOAL_KIB)}")
    print(f"jorv-cmd reopen <= {GOAL_KIB} KiB: {again_kib:.3f} KiB a download: {verdict(again_kib <= GOAL_KIB)}")
    # Within 1%: the medians of equal starts differ by up to half of that from run to run.
    print(f"jorv-cmd first open <= reopen: {first_kib:.3f} KiB against {again_kib:.3f} KiB (within 1%): "
          f"{verdict(first_kib <= again_kib * 1.01)}")


if __name__ == "__main__":
    main()
