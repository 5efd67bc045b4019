#!/usr/bin/env bash
# Whole-process comparison for an HLS stream: jorv-cmd, Debian's yt-dlp (--concurrent-fragments 6) and
# ffmpeg -i URL -c copy fetch the same 300-piece stream (H.264 and AAC in MPEG-TS, one second a piece) from
# nginx on 127.0.0.1 serving tmpfs, into tmpfs, in one run. jorv-cmd fetches 6 pieces at once, as yt-dlp does.
# Prints the median wall time, CPU time (user+sys, children included) and peak RSS of each, checks every output
# with ffprobe (a video and an audio stream, the stream's duration), and jorv-cmd's own peak RSS above its idle
# figure.
#
#   bash bench/streams_vs_peers.sh           # REPS=3 runs each; JORV_CMD=path to the binary
set -euo pipefail
cd "$(dirname "$0")/.."

REPS=${REPS:-3}
PIECES=${PIECES:-300}
# shellcheck source=bench/peers_lib.sh
. bench/peers_lib.sh  # the scripts run from the top of the repository
program JORV_CMD build/bin/jorv-cmd
need nginx ffmpeg ffprobe yt-dlp /usr/bin/time python3

bench_dir jorv-streams-bench

mkdir -p "$work/www/s" "$work/out" "$work/nginx"
echo "making a ${PIECES}-piece HLS stream on tmpfs..." >&2
ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i "testsrc=size=1280x720:rate=25:duration=$PIECES" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$PIECES" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -keyint_min 25 -sc_threshold 0 -c:a aac -b:a 128k \
  -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename "$work/www/s/p%d.ts" "$work/www/s/index.m3u8"
pieces=$(grep -c '^p[0-9]*\.ts$' "$work/www/s/index.m3u8")
stream_mb=$(du -sm "$work/www/s" | cut -f1)

start_nginx "$work/nginx" "$work/www"
url="http://127.0.0.1:$port/s/index.m3u8"

check() {  # name file: a video and an audio stream, and the stream's length
  local name=$1 file=$2 kinds duration
  kinds=$(ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$file" | sort | tr '\n' ' ')
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$file")
  if [ "$kinds" != "audio video " ] || ! awk -v d="$duration" -v n="$PIECES" 'BEGIN { exit !(d > n - 1 && d < n + 1) }'; then
    echo "$name: the output is wrong (streams: $kinds; duration: $duration)" >&2
    exit 1
  fi
}

timed() {  # name file command...: one run under /usr/bin/time; appends "wall cpu rss_kb" to $work/NAME.times
  local name=$1 file=$2
  shift 2
  rm -rf "${work:?}/out"/*
  if ! /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >"$work/last.out" 2>"$work/last.err"; then
    echo "$name failed:" >&2
    tail -n 5 "$work/last.err" "$work/last.out" >&2
    exit 1
  fi
  check "$name" "$file"
  awk '{ printf "%s %.3f %s\n", $1, $2 + $3, $4 }' "$work/time.txt" >>"$work/$name.times"
}

jorv_once() {  # one jorv-cmd run on a fresh data folder; appends "wall cpu rss_kb own_kb" to $work/jorv.times
  rm -rf "${work:?}/out"/* "$work/data"
  python3 bench/jorv_cmd_once.py "$JORV_CMD" "$work/data" "$work/out" s.mp4 "$url" >>"$work/jorv.times"
  check jorv-cmd "$work/out/s.mp4"
}

for rep in $(seq "$REPS"); do
  echo "run $rep of $REPS..." >&2
  jorv_once
  timed yt-dlp "$work/out/y.mp4" yt-dlp --ignore-config --no-progress --concurrent-fragments 6 \
    --downloader m3u8:native -o "$work/out/y.%(ext)s" "$url"
  timed ffmpeg "$work/out/f.mp4" ffmpeg -hide_banner -nostdin -loglevel error -i "$url" -c copy "$work/out/f.mp4"
  rm -rf "$work/data"
  python3 bench/jorv_cmd_once.py "$JORV_CMD" "$work/data" >>"$work/idle.times"
done

echo
echo "jorv-cmd against its peers: an HLS stream of $pieces pieces ($stream_mb MB) from nginx on 127.0.0.1 (tmpfs to"
echo "tmpfs), median of $REPS runs; ratios are jorv-cmd / tool (below 1: jorv-cmd is faster, cheaper or smaller)."
echo "Every output was checked with ffprobe. Peak RSS is the largest process among the tool and its children."
printf '%-34s %10s %10s %10s %12s %12s %12s\n' tool "wall s" "cpu s" "rss MB" "wall ratio" "cpu ratio" "rss ratio"
jw=$(median jorv 1)
jc=$(median jorv 2)
jr=$(median jorv 3)
for tool in jorv yt-dlp ffmpeg; do
  case $tool in
    jorv) name="jorv-cmd (6 pieces at once)" ;;
    yt-dlp) name="yt-dlp --concurrent-fragments 6" ;;
    ffmpeg) name="ffmpeg -i URL -c copy" ;;
  esac
  awk -v n="$name" -v w="$(median "$tool" 1)" -v c="$(median "$tool" 2)" -v r="$(median "$tool" 3)" \
    -v jw="$jw" -v jc="$jc" -v jr="$jr" 'BEGIN {
    printf "%-34s %10.2f %10.2f %10.1f %12.2f %12.2f %12.2f\n", n, w, c, r / 1024, jw / w, jc / c, jr / r }'
done

echo
awk -v jw="$jw" -v yw="$(median yt-dlp 1)" -v jc="$jc" -v yc="$(median yt-dlp 2)" -v own="$(median jorv 4)" \
    -v idle="$(median idle 4)" 'BEGIN {
  printf "target wall <= yt-dlp:                       %s (%.2f s vs %.2f s)\n", (jw <= yw ? "met" : "MISSED"), jw, yw
  printf "target cpu <= yt-dlp:                        %s (%.2f s vs %.2f s)\n", (jc <= yc ? "met" : "MISSED"), jc, yc
  printf "target jorv-cmd peak RSS <= idle + 64 MB:    %s (%.1f MB, idle %.1f MB)\n", \
    (own - idle <= 65536 ? "met" : "MISSED"), own / 1024, idle / 1024
}'
