#!/usr/bin/env python3
"""Many slow downloads at once, the receiver's CPU measured from the outside (for engine_vs_peers.sh).

    slow_many.py jorv JORV_CMD DATA_DIR OUT_DIR URL N WARM WINDOW
    slow_many.py aria2c OUT_DIR URL N WARM WINDOW

Starts N downloads of URL (each its own address, "?n=I", and its own file in OUT_DIR, one connection each):
through jorv-cmd (one add_download call each) or one aria2c process (-j N). Once every download has been
added it waits WARM seconds, then measures the receiver over WINDOW seconds and stops it. Prints
"cores bytes_per_s threads switches_per_s": CPU seconds a second (every thread's run time, from
/proc/PID/task/*/schedstat), the bytes the downloads' files grew by a second, the threads it runs, and its
threads' context switches a second.
"""
import json
import os
import signal
import subprocess
import sys
import threading
import time


def tasks(pid):
    base = f"/proc/{pid}/task"
    return [f"{base}/{t}" for t in os.listdir(base)]


def read_first_field(path):
    try:
        with open(path, encoding="ascii") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


def switches(task):
    total = 0
    try:
        with open(f"{task}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def sample(pid, out_dir):
    """(run time in ns, context switches, threads, bytes on disk under out_dir) of the process now."""
    ts = tasks(pid)
    run_ns = sum(read_first_field(f"{t}/schedstat") for t in ts)
    return run_ns, sum(switches(t) for t in ts), len(ts), disk_bytes(out_dir)


def disk_bytes(folder):
    # The blocks the files hold, not their length: a part file is sized to the whole file at its start.
    total = 0
    for root, _, files in os.walk(folder):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_blocks * 512
            except OSError:
                pass
    return total


def measure(pid, out_dir, warm, window):
    time.sleep(warm)
    t0, first = time.monotonic(), sample(pid, out_dir)
    time.sleep(window)
    t1, last = time.monotonic(), sample(pid, out_dir)
    span = t1 - t0
    cores = (last[0] - first[0]) / 1e9 / span
    rate = (last[3] - first[3]) / span
    return f"{cores:.4f} {rate:.0f} {last[2]} {(last[1] - first[1]) / span:.0f}"


def drain(stream, answers, wanted):
    """Reads jorv-cmd's lines; counts the add calls' answers and sets `wanted` once all are in."""
    for line in stream:
        message = json.loads(line)
        if "id" not in message:
            continue
        if "error" in message:
            answers["error"] = message["error"]
            wanted.set()
        answers["n"] = answers.get("n", 0) + 1
        if answers["n"] == answers["want"]:
            wanted.set()


def run_jorv(tool, data, out_dir, url, n, warm, window):
    env = dict(os.environ, HOME=os.path.dirname(os.path.abspath(data)))
    proc = subprocess.Popen([tool, "--data", data], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, env=env)
    answers, added = {"want": n}, threading.Event()
    reader = threading.Thread(target=drain, args=(proc.stdout, answers, added), daemon=True)
    reader.start()
    for i in range(n):
        request = {"url": f"{url}?n={i}", "saveDir": out_dir, "fileName": f"s{i}.bin", "kind": "http",
                   "maxConnections": 1, "startNow": True}
        proc.stdin.write(json.dumps({"id": i + 1, "cmd": "add_download", "args": {"req": request}}) + "\n")
    proc.stdin.flush()
    if not added.wait(60) or "error" in answers:
        proc.kill()
        sys.exit(f"jorv-cmd: the downloads were not added: {answers.get('error', 'no answer')}")
    figures = measure(proc.pid, out_dir, warm, window)
    proc.kill()
    proc.wait()
    return figures


def run_aria2c(out_dir, url, n, warm, window):
    listing = os.path.join(out_dir, "..", "slow-uris.txt")
    with open(listing, "w", encoding="ascii") as f:
        f.writelines(f"{url}?n={i}\n  out=s{i}.bin\n" for i in range(n))
    proc = subprocess.Popen(["aria2c", "-q", "-j", str(n), "-x1", "-s1", "--file-allocation=none",
                             "--allow-overwrite=true", "--auto-file-renaming=false", "-d", out_dir, "-i", listing],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    figures = measure(proc.pid, out_dir, warm, window)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    return figures


def main():
    if sys.argv[1] == "jorv":
        tool, data, out_dir, url = sys.argv[2:6]
        n, warm, window = int(sys.argv[6]), float(sys.argv[7]), float(sys.argv[8])
        print(run_jorv(tool, data, out_dir, url, n, warm, window))
    else:
        out_dir, url = sys.argv[2:4]
        n, warm, window = int(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6])
        print(run_aria2c(out_dir, url, n, warm, window))


if __name__ == "__main__":
    main()
