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
command -v nginx >/dev/null && command -v curl >/dev/null || { echo "needs nginx and curl" >&2; exit 1; }

dir=$(mktemp -d /dev/shm/jorv-bench.XXXXXX)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

head -c $((size_mb * 1024 * 1024)) /dev/urandom > "$dir/file.bin"
want=$(sha256sum "$dir/file.bin" | cut -d' ' -f1)

# shellcheck source=bench/peers_lib.sh
. "$here/bench/peers_lib.sh"
start_nginx "$dir/nginx" "$dir"
url="http://127.0.0.1:$port/file.bin"

# Both must deliver the very bytes served.
"$fetch" -o "$dir/jorv.out" "$url" > /dev/null
curl -s -o "$dir/curl.out" "$url"
for f in jorv curl; do
  got=$(sha256sum "$dir/$f.out" | cut -d' ' -f1)
  [ "$got" = "$want" ] || { echo "$f: SHA-256 mismatch" >&2; exit 1; }
  rm "$dir/$f.out"
done

# Rounds alternate the two programs so that both see the same load on the machine.
for _ in $(seq "$rounds"); do
  /usr/bin/time -a -o "$dir/curl.times" -f "%e %U %S" curl -s -o /dev/null "$url"
  /usr/bin/time -a -o "$dir/jorv.times" -f "%e %U %S" "$fetch" -o /dev/null "$url" > /dev/null
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
best() { sort -n | head -1; }
# $1: times file, $2: median or best
wall() { awk '{ print $1 }' "$1" | $2; }
cpu() { awk '{ print $2 + $3 }' "$1" | $2; }

printf '%s MiB from nginx on loopback (tmpfs), %s rounds each, SHA-256 checked\n' "$size_mb" "$rounds"
for stat in median best; do
  cw=$(wall "$dir/curl.times" $stat); cc=$(cpu "$dir/curl.times" $stat)
  jw=$(wall "$dir/jorv.times" $stat); jc=$(cpu "$dir/jorv.times" $stat)
  printf '%-6s  curl: wall %5.2f s cpu %5.2f s   jorv-fetch: wall %5.2f s cpu %5.2f s   ' $stat "$cw" "$cc" "$jw" "$jc"
  awk -v jw="$jw" -v cw="$cw" -v jc="$jc" -v cc="$cc" 'BEGIN {
    printf "ratio wall %.2f cpu %.2f (target 1.30)\n", jw / cw, jc / cc }'
done
