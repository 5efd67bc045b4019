#!/usr/bin/env bash
# Whole-process comparisons for videos from websites, in one run against nginx on 127.0.0.1 serving tmpfs:
#  1. a page with a <video src> of a 200 MB MP4, downloaded through jorv-cmd (which drives Debian's yt-dlp)
#     and by yt-dlp alone with the arguments jorv-cmd gave it: wall time, and jorv-cmd's own CPU beside the
#     tool's;
#  2. install_tool of a 35 MB yt-dlp stand-in from a local offer server (nginx answers POST /ytdlp) against
#     curl plus sha256sum of the same file.
# Prints the medians and whether the targets are met. Measured at load 1 with REPS=9: when jorv-cmd always ran
# first, 1.07 and 1.09 x (from the add to the end 1.04 and 1.06 x); with the order alternating, 0.99 and 1.06 x.
# A run's wall time moves by up to 0.2 s from one run to the next, more than the 5 % the wall target allows: so
# the runs go in pairs, A B then B A, each target's ratio is the median of the pairs' own ratios, and pairs are
# added until the 95 % interval of the mean wall ratio is within half that margin (or MAX_REPS pairs ran).
# jorv-cmd's own CPU was 2.4-2.6 % of the tool's.
#
#   bash bench/site_vs_ytdlp.sh           # REPS=6 pairs at least, MAX_REPS=30 at most; SIZE_MB=200;
#                                         # JORV_CMD=path to the binary
set -euo pipefail
cd "$(dirname "$0")/.."

REPS=${REPS:-6}
MAX_REPS=${MAX_REPS:-30}
MARGIN=0.05
SIZE_MB=${SIZE_MB:-200}
TOOL_MB=${TOOL_MB:-35}
# shellcheck source=bench/peers_lib.sh
. bench/peers_lib.sh  # the scripts run from the top of the repository
program JORV_CMD build/bin/jorv-cmd
need nginx ffmpeg yt-dlp curl sha256sum /usr/bin/time python3

bench_dir jorv-site-bench

mkdir -p "$work/www" "$work/out" "$work/nginx"
echo "making a ${SIZE_MB} MB video and a ${TOOL_MB} MB tool on tmpfs..." >&2
# Noise does not compress: the bit rate sets the size.
seconds=40
ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i "nullsrc=size=640x360:rate=25,geq=random(1)*255:128:128" \
  -t "$seconds" -c:v libx264 -preset ultrafast -b:v "$((SIZE_MB * 10 * 1024 / seconds))k" \
  -maxrate "$((SIZE_MB * 10 * 1024 / seconds))k" -bufsize 8M -movflags +faststart "$work/www/big.mp4"
printf '<html><head><title>Big clip</title></head><body><video src="/big.mp4"></video></body></html>\n' \
  >"$work/www/page.html"
want=$(sha256sum "$work/www/big.mp4" | cut -d' ' -f1)
video_mb=$(du -m "$work/www/big.mp4" | cut -f1)
# A tool that answers --version at once; the rest of its size is a comment the shell never reads.
{
  printf '#!/bin/sh\necho 2023.03.04\nexit 0\n'
  head -c $((TOOL_MB * 1024 * 1024)) /dev/zero | tr '\0' '#'
} >"$work/www/yt-dlp_linux"
tool_sum=$(sha256sum "$work/www/yt-dlp_linux" | cut -d' ' -f1)

start_nginx "$work/nginx" "$work/www" \
  'location = /ytdlp { default_type application/json; try_files /offer.json =404; error_page 405 =200 /offer.json; }'
base="http://127.0.0.1:$port"
printf '{"version":"2023.03.04","sha256":"%s","url":"%s/yt-dlp_linux","size":%s}\n' "$tool_sum" "$base" \
  "$(stat -c %s "$work/www/yt-dlp_linux")" >"$work/www/offer.json"
printf '{"toolServer":"%s","toolSearch":""}\n' "$base" >"$work/services.json"

jorv_site() {  # appends jorv_cmd_once.py's figures to $work/jorv.times; keeps the tool's arguments
  rm -rf "${work:?}/out"/* "$work/data"
  JORV_KIND=site JORV_TOOL_ARGS="$work/tool.args" \
    python3 bench/jorv_cmd_once.py "$JORV_CMD" "$work/data" "$work/out" big.mp4 "$base/page.html" >>"$work/jorv.times"
  check_sum jorv-cmd "$work/out/big.mp4"
}

alone() {  # yt-dlp with jorv-cmd's arguments; appends "wall cpu rss_kb" to $work/yt-dlp.times
  local args=()
  mapfile -d '' -t args <"$work/tool.args"
  rm -rf "${work:?}/out"/*
  # In the output folder, as jorv-cmd runs it in a work folder of its own.
  (cd "$work/out" && /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" /usr/bin/yt-dlp "${args[@]}") \
    >"$work/last.out" 2>"$work/last.err" || {
    echo "yt-dlp failed:" >&2
    tail -n 5 "$work/last.err" >&2
    exit 1
  }
  # Named by the line jorv-cmd's arguments make the tool print.
  check_sum yt-dlp "$(sed -n 's/^JORVFILE //p' "$work/last.out" | tail -n 1)"
  awk '{ printf "%s %.3f %s\n", $1, $2 + $3, $4 }' "$work/time.txt" >>"$work/yt-dlp.times"
}

install_once() {  # appends the wall seconds of one install_tool call to $work/install.times
  rm -rf "$work/idata"
  python3 - "$JORV_CMD" "$work/idata" "$work/services.json" >>"$work/install.times" <<'PY'
import json, subprocess, sys, time
tool, data, services = sys.argv[1:4]
proc = subprocess.Popen([tool, "--data", data, "--test-services", services], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
def call(n, cmd):
    proc.stdin.write(json.dumps({"id": n, "cmd": cmd, "args": {}}) + "\n")
    proc.stdin.flush()
    for line in proc.stdout:
        message = json.loads(line)
        if message.get("id") == n:
            if "error" in message:
                sys.exit(f"{cmd}: {message['error']}")
            return message["ok"]
call(1, "tool_status")
start = time.monotonic()
status = call(2, "install_tool")
wall = time.monotonic() - start
proc.stdin.close()
proc.wait()
if status.get("version") != "2023.03.04":
    sys.exit(f"install_tool: {status}")
print(f"{wall:.3f}")
PY
}

curl_once() {  # curl then sha256sum of the same file; appends the wall seconds to $work/curl.times
  rm -f "$work/curl.bin"
  local start end
  start=$(date +%s.%N)
  curl -sS -o "$work/curl.bin" "$base/yt-dlp_linux"
  [ "$(sha256sum "$work/curl.bin" | cut -d' ' -f1)" = "$tool_sum" ] || { echo "curl: SHA-256 mismatch" >&2; exit 1; }
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", e - s }' >>"$work/curl.times"
}

enough() {  # whether the pairs so far pin the wall ratio within half the margin
  ratios jorv yt-dlp 1 | half_width | awk -v m="$MARGIN" '{ exit !($1 <= m / 2) }'
}

rep=0
while [ "$rep" -lt "$REPS" ] || { [ "$rep" -lt "$MAX_REPS" ] && ! enough; }; do
  rep=$((rep + 1))
  echo "pair $rep (at least $REPS, at most $MAX_REPS)..." >&2
  # The tool alone takes jorv-cmd's arguments, so the first run is jorv-cmd's; after it the order alternates,
  # so neither side always runs on a machine the other has just warmed.
  if [ $((rep % 2)) = 1 ]; then
    jorv_site
    alone
  else
    alone
    jorv_site
  fi
  rm -rf "$work/data"
  python3 bench/jorv_cmd_once.py "$JORV_CMD" "$work/data" >>"$work/idle.times"
  install_once
  curl_once
done

pairs=$rep
ratios_of_add() {  # the pairs' ratios of jorv-cmd's add-to-end time to yt-dlp's whole run, their median
  awk 'NR == FNR { a[FNR] = $6; next } (FNR in a) && $1 > 0 { print a[FNR] / $1 }' "$work/jorv.times" \
    "$work/yt-dlp.times" | median_of
}
jw=$(median jorv 1)
jc=$(median jorv 2)
own=$(median jorv 5)
idle=$(median idle 5)
jd=$(median jorv 6)
iw_idle=$(median idle 1)
yw=$(median yt-dlp 1)
yc=$(median yt-dlp 2)
iw=$(median install 1)
cw=$(median curl 1)
echo
echo "Videos from websites: a ${video_mb} MB video on a local page, and a ${TOOL_MB} MB tool install; median of $pairs runs."
printf '%-44s %10s %10s\n' "" "wall s" "cpu s"
printf '%-44s %10.2f %10.2f\n' "jorv-cmd (yt-dlp included)" "$jw" "$jc"
printf '%-44s %10s %10.2f\n' "  of which jorv-cmd itself" "" "$own"
printf '%-44s %10.2f %10.2f\n' "  jorv-cmd starting and quitting, idle" "$iw_idle" "$idle"
printf '%-44s %10.2f\n' "  from the add to the end of the download" "$jd"
printf '%-44s %10.2f %10.2f\n' "yt-dlp alone, the same arguments" "$yw" "$yc"
printf '%-44s %10.2f\n' "install_tool" "$iw"
printf '%-44s %10.2f\n' "curl + sha256sum" "$cw"
echo
# The ratios are the medians of the pairs' own; the add-to-end figure is over yt-dlp's whole run.
awk -v rw="$(pair_ratio jorv yt-dlp 1)" -v rd="$(ratios_of_add)" -v own="$own" -v idle="$idle" -v jc="$jc" \
    -v ri="$(pair_ratio install curl 1)" 'BEGIN {
  tool = jc - own
  printf "target wall <= 1.05 x yt-dlp alone:           %s (%.2fx; from the add to the end %.2fx)\n", \
    (rw <= 1.05 ? "met" : "MISSED"), rw, rd
  printf "target own CPU < 5 %% of the tool'"'"'s:          %s (%.1f %%; less the idle start %.1f %%)\n", \
    (own < 0.05 * tool ? "met" : "MISSED"), 100 * own / tool, 100 * (own - idle) / tool
  printf "target install_tool <= 1.5 x curl+sha256sum:  %s (%.2fx)\n", (ri <= 1.5 ? "met" : "MISSED"), ri
}'
echo
echo "Goals from $pairs pairs, each the median of the pairs' ratios:"
goal "wall <= 1.05 x yt-dlp alone" "$(pair_ratio jorv yt-dlp 1)" 1.05 " x" "$(sides jorv yt-dlp 1)"
goal "install_tool <= 1.5 x curl + sha256sum" "$(pair_ratio install curl 1)" 1.5 " x" "$(sides install curl 1)"
echo "the wall ratio's 95 % interval: +/- $(ratios jorv yt-dlp 1 | half_width | awk '{ printf "%.3f", $1 }')" \
  "(half the margin: $(awk -v m="$MARGIN" 'BEGIN { print m / 2 }'))"
load_line
