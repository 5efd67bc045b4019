#!/usr/bin/env python3
"""Many small files started at once, each receiver timed from the outside (for engine_vs_peers.sh, case g).

    small_many.py jorv JORV_CMD DATA_DIR OUT_DIR URL N
    small_many.py curl OUT_DIR URL N
    small_many.py aria2c OUT_DIR URL N

Fetches N copies of URL (each its own address, "?n=I", and its own file sI.bin in OUT_DIR): through jorv-cmd
(N add_download calls with startNow written at once, the way a page's batch of adds reaches it), one
`curl -Z` with all N at once, or one aria2c -j N. Prints "wall cpu per_download_kb": seconds from the adds to
the last download's end (for jorv-cmd its downloads' own completedAt: the list hears of ends on its
250 ms flush, later than they are), the receiver's CPU seconds (user + system) until it was heard of, and
the memory the downloads took, each: for jorv-cmd its peak resident memory over the adds less what it held
just before them, over N; for the others their peak less that of the same program fetching one file, over
N - 1.

Measured with 300 (load average 24-33, 15 CPUs shared): curl -Z 0.10 s, 0.09 s CPU, 39 KiB a download;
aria2c 0.19 s, 0.19 s, 59 KiB; jorv-cmd 0.24 s, 0.50 s, 61 KiB. In alternating runs the answer's head read
into the reactor's scratch and a small body's bytes in a buffer of their own size took jorv-cmd from 0.29 s,
0.50 s CPU and 79 KiB to 0.27 s, 0.46 s and 65 KiB (medians of six pairs). perf over the adds (not the
start): the reactor thread is 8 % of the CPU; the store's statements 12 %, each add's save on the command
thread 9 %, the engine's start and end of each download on the blocking pool (first answer, checkpoint, clear
of segments, completion, the statistics file written at each completion) most of the rest, with malloc 12 %
and futex 10 % spread over all of them. Each download takes about 150 ms from its add to its end, most of it
waiting in turn for those steps, and the list hears of ends on its 250 ms flush.
"""
import json
import os
import subprocess
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_of(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def status_kb(pid, key):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def answer_of(proc, want_id):
    for line in proc.stdout:
        message = json.loads(line)
        if message.get("id") == want_id:
            if "error" in message:
                sys.exit(f"jorv-cmd: {message['error']}")
            return message["ok"]
    sys.exit("jorv-cmd ended before it answered")


def run_jorv(tool, data, out_dir, url, n):
    env = dict(os.environ, HOME=os.path.dirname(os.path.abspath(data)))
    proc = subprocess.Popen([tool, "--data", data], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, env=env)
    proc.stdin.write(json.dumps({"id": 0, "cmd": "list_downloads", "args": {}}) + "\n")
    proc.stdin.flush()
    answer_of(proc, 0)
    time.sleep(0.5)  # what starting leaves to settle
    with open(f"/proc/{proc.pid}/clear_refs", "w", encoding="ascii") as refs:
        refs.write("5")  # the peak from here on
    before_kb, cpu0 = status_kb(proc.pid, "VmRSS:"), cpu_of(proc.pid)
    t0 = time.time()
    calls = []
    for i in range(n):
        request = {"url": f"{url}?n={i}", "saveDir": out_dir, "fileName": f"s{i}.bin", "kind": "http",
                   "startNow": True}
        calls.append(json.dumps({"id": i + 1, "cmd": "add_download", "args": {"req": request}}) + "\n")
    proc.stdin.write("".join(calls))
    proc.stdin.flush()
    ids, done = set(), {}
    answers = 0
    for line in proc.stdout:
        message = json.loads(line)
        if "id" in message:
            if "error" in message:
                sys.exit(f"jorv-cmd: {message['error']}")
            ids.add(message["ok"])
            answers += 1
        elif message.get("event") == "downloads-changed":
            for item in message["payload"]["items"]:
                if item["status"] == "failed":
                    sys.exit(f"jorv-cmd: a download failed: {item.get('error')}")
                if item["status"] == "completed":
                    done[item["id"]] = item["completedAt"] / 1000
        if answers == n and ids <= done.keys():
            break
    t1 = max(done[i] for i in ids)
    cpu, peak_kb = cpu_of(proc.pid) - cpu0, status_kb(proc.pid, "VmHWM:")
    proc.stdin.close()
    for _ in proc.stdout:
        pass
    proc.wait()
    return t1 - t0, cpu, max(peak_kb - before_kb, 0) / n


def timed(args):
    start = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        sys.exit(f"{args[0]} ended with status {status}")
    return time.monotonic() - start, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def peer_args(tool, out_dir, url, n):
    listing = os.path.join(out_dir, "..", f"small-{tool}-{n}.txt")
    with open(listing, "w", encoding="ascii") as f:
        if tool == "curl":
            f.writelines(f'url = "{url}?n={i}"\noutput = "{out_dir}/s{i}.bin"\n' for i in range(n))
            return ["curl", "-s", "-Z", "--parallel-immediate", "--parallel-max", str(n), "-K", listing]
        f.writelines(f"{url}?n={i}\n  out=s{i}.bin\n" for i in range(n))
    return ["aria2c", "-q", "-j", str(n), "-x1", "-s1", "--file-allocation=none", "--allow-overwrite=true",
            "--auto-file-renaming=false", "-d", out_dir, "-i", listing]


def run_peer(tool, out_dir, url, n):
    _, _, one_kb = timed(peer_args(tool, out_dir, url, 1))
    wall, cpu, peak_kb = timed(peer_args(tool, out_dir, url, n))
    return wall, cpu, max(peak_kb - one_kb, 0) / max(n - 1, 1)


def main():
    if sys.argv[1] == "jorv":
        tool, data, out_dir, url = sys.argv[2:6]
        figures = run_jorv(tool, data, out_dir, url, int(sys.argv[6]))
    else:
        out_dir, url = sys.argv[2:4]
        figures = run_peer(sys.argv[1], out_dir, url, int(sys.argv[4]))
    print("{:.4f} {:.4f} {:.1f}".format(*figures))


if __name__ == "__main__":
    main()
