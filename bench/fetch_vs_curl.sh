#!/usr/bin/env bash
# Fetches a 1 GiB file from nginx on 127.0.0.1 (served from tmpfs) to /dev/null with jorv-fetch and with
# curl, in the same run, and prints the median wall and CPU (user + system) times and their ratios.
#
#   bench/fetch_vs_curl.sh [path/to/jorv-fetch]     (default: build/bin/jorv-fetch)
#   ROUNDS=9 SIZE_MB=1024 bench/fetch_vs_curl.sh
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
fetch=${1:-$here/build/bin/jorv-fetch}
rounds=${ROUNDS:-7}
size_mb=${SIZE_MB:-1024}
[ -x "$fetch" ] || { echo "no jorv-fetch at $fetch (build the jorv-fetch target first)" >&2; exit 1; }
if ! command -v nginx >/dev/null || ! command -v curl >/dev/null; then echo "needs nginx and curl" >&2; exit 1; fi

# shellcheck source=bench/peers_lib.sh
. "$here/bench/peers_lib.sh"
bench_dir jorv-bench
dir=$work
mkdir -p "$work/out"
head -c $((size_mb * 1024 * 1024)) /dev/urandom > "$dir/file.bin"
want=$(sha256sum "$dir/file.bin" | cut -d' ' -f1)
start_nginx "$dir/nginx" "$dir"
url="http://127.0.0.1:$port/file.bin"

# Both must deliver the very bytes served.
run jorv-fetch-checked "$work/out/f.bin" "$fetch" -o "$work/out/f.bin" "$url"
run curl-checked "$work/out/f.bin" curl -s -o "$work/out/f.bin" "$url"

# Rounds alternate the two programs so that both see the same load on the machine.
for _ in $(seq "$rounds"); do
  run curl /dev/null curl -s -o /dev/null "$url"
  run jorv-fetch /dev/null "$fetch" -o /dev/null "$url"
done

best() { sort -g | head -1; }
# $1: times file, $2: median_of or best
wall() { awk '{ print $1 }' "$1" | $2; }
cpu() { awk '{ print $2 }' "$1" | $2; }

printf '%s MiB from nginx on loopback (tmpfs), %s rounds each, SHA-256 checked\n' "$size_mb" "$rounds"
for stat in median_of best; do
  cw=$(wall "$dir/curl.times" $stat); cc=$(cpu "$dir/curl.times" $stat)
  jw=$(wall "$dir/jorv-fetch.times" $stat); jc=$(cpu "$dir/jorv-fetch.times" $stat)
  printf '%-6s  curl: wall %5.2f s cpu %5.2f s   jorv-fetch: wall %5.2f s cpu %5.2f s   ' "${stat%_of}" "$cw" "$cc" "$jw" "$jc"
  awk -v jw="$jw" -v cw="$cw" -v jc="$jc" -v cc="$cc" 'BEGIN {
    printf "ratio wall %.2f cpu %.2f (target 1.30)\n", jw / cw, jc / cc }'
done
echo "Today's goals, each the median of the rounds' ratios (jorv-fetch / curl):"
goal "wall <= 1.1 x curl (on a quiet machine)" "$(pair_ratio jorv-fetch curl 1)" 1.1 " x" "$(sides jorv-fetch curl 1)"
goal "cpu <= 1.0 x curl" "$(pair_ratio jorv-fetch curl 2)" 1.0 " x" "$(sides jorv-fetch curl 2)"
load_line
