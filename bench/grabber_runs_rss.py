#!/usr/bin/env python3
"""Six capped grabber runs (100,000 files each) through jorv-cmd against nginx on 127.0.0.1: jorv-cmd's
resident memory after each run has ended and the older ones were spilled.

    grabber_runs_rss.py JORV_CMD          # prints "run N: rss_mb" lines, then the growth over the six

Measured in two tries: 38 MB after the first run, 58 and 74 MB after the sixth. While runs kept their files
as records and a spill gave none of their memory back, six such runs were seen holding 349 -> 915 MB.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

LINKS = 100_010


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mb(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def main():
    tool = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="jorv-grabber-rss-")
    try:
        site = os.path.join(tmp, "site")
        os.makedirs(site)
        with open(os.path.join(site, "many.html"), "w", encoding="ascii") as page:
            for i in range(LINKS):
                page.write(f'<a href="/albums/summer/photo-{i}.pdf">f</a>\n')
        port = free_port()
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w", encoding="ascii") as c:
            c.write(f"daemon off; master_process off; pid {tmp}/nginx.pid; error_log {tmp}/error.log;\n"
                    "events {}\nhttp { access_log off; types { text/html html; }\n"
                    f"  server {{ listen 127.0.0.1:{port}; root {site}; }} }}\n")
        nginx = subprocess.Popen(["nginx", "-p", tmp, "-c", conf])
        time.sleep(0.5)
        env = dict(os.environ, HOME=tmp, XDG_DATA_HOME=os.path.join(tmp, "xdg"))
        proc = subprocess.Popen([tool, "--data", os.path.join(tmp, "data")], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        answers = {}
        ready = threading.Condition()

        def read():
            for line in proc.stdout:
                message = json.loads(line)
                if "id" in message and ("ok" in message or "error" in message):
                    with ready:
                        answers[message["id"]] = message
                        ready.notify_all()

        threading.Thread(target=read, daemon=True).start()
        next_id = [0]

        def call(cmd, args):
            next_id[0] += 1
            proc.stdin.write(json.dumps({"id": next_id[0], "cmd": cmd, "args": args}) + "\n")
            proc.stdin.flush()
            with ready:
                ready.wait_for(lambda: next_id[0] in answers, timeout=60)
                return answers.pop(next_id[0])

        project = {"startUrl": f"http://127.0.0.1:{port}/many.html", "depth": 1, "sameSiteOnly": True,
                   "fileTypes": ["pdf"], "includePatterns": [], "excludePatterns": [], "otherSitesDepth": 0,
                   "minSizeKb": 0, "maxSizeKb": 0, "maxPages": 0, "concurrency": 4, "user": None,
                   "password": None, "cookies": None}
        figures = []
        for run in range(1, 7):
            run_id = call("grabber_start", {"project": project})["ok"]
            while not (state := call("grabber_state", {"id": run_id, "limit": 0})["ok"])["done"]:
                time.sleep(0.2)
            call("grabber_stop", {"id": run_id})
            time.sleep(1.0)
            figures.append(rss_mb(proc.pid))
            print(f"run {run}: {state['filesTotal']} files, {figures[-1]:.0f} MB", flush=True)
        print(f"growth over six runs: {figures[-1] - figures[0]:.0f} MB")
        proc.stdin.close()
        proc.wait(timeout=30)
        nginx.terminate()
        nginx.wait(timeout=10)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
