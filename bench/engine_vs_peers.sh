#!/usr/bin/env bash
# Whole-process comparison of jorv-get with the download tools people use instead (aria2c, axel, curl),
# side by side in one run: nginx on 127.0.0.1 serving a 1 GiB file from tmpfs, downloads into tmpfs.
#   (a) unthrottled, 8 connections
#   (b) nginx limit_rate 20m per connection, 16 connections
# Prints the median wall time, CPU time (user+sys) and peak RSS of each tool, the ratios of jorv-get to
# each peer, and checks every output's SHA-256.
#
#   bash bench/engine_vs_peers.sh            # REPS=3 runs per tool and case; JORV_GET=path to the binary
set -euo pipefail
cd "$(dirname "$0")/.."

REPS=${REPS:-3}
SIZE_MB=${SIZE_MB:-1024}
JORV_GET=${JORV_GET:-build/bin/jorv-get}
JORV_GET=$(realpath "$JORV_GET")
[ -x "$JORV_GET" ] || { echo "no jorv-get at $JORV_GET (build it first)" >&2; exit 1; }
for tool in nginx aria2c axel curl sha256sum /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d /dev/shm/jorv-bench.XXXXXX)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/out" "$work/nginx"
echo "making a ${SIZE_MB} MiB file on tmpfs..." >&2
head -c $((SIZE_MB * 1048576)) /dev/urandom >"$work/www/big.bin"
want=$(sha256sum "$work/www/big.bin" | cut -d' ' -f1)

# shellcheck source=bench/peers_lib.sh
. bench/peers_lib.sh  # the scripts run from the top of the repository
start_nginx "$work/nginx" "$work/www" "location /limited/ { alias $work/www/; limit_rate 20m; }"


case_run() {  # label path connections
  local label=$1 path=$2 n=$3
  local url="http://127.0.0.1:$port$path"
  for rep in $(seq "$REPS"); do
    echo "case $label, run $rep of $REPS..." >&2
    run "$label-jorv-get" "$work/out/f.bin" "$JORV_GET" -c "$n" --state "$work/out/.state" -o "$work/out/f.bin" "$url"
    run "$label-aria2c" "$work/out/f.bin" aria2c -q -x"$n" -s"$n" --allow-overwrite=true --auto-file-renaming=false \
      -d "$work/out" -o f.bin "$url"
    run "$label-axel" "$work/out/f.bin" axel -n "$n" -o "$work/out/f.bin" "$url"
    run "$label-curl" "$work/out/f.bin" curl -s -o "$work/out/f.bin" "$url"
  done
}

case_run a /big.bin 8
case_run b /limited/big.bin 16

report() {  # label description connections
  local label=$1
  echo
  echo "($1) $2"
  printf '%-22s %10s %10s %10s %12s %12s %12s\n' tool "wall s" "cpu s" "rss MB" "wall ratio" "cpu ratio" "rss ratio"
  local jw jc jr
  jw=$(median "$label-jorv-get" 1)
  jc=$(median "$label-jorv-get" 2)
  jr=$(median "$label-jorv-get" 3)
  for tool in jorv-get aria2c axel curl; do
    local w c r name
    w=$(median "$label-$tool" 1)
    c=$(median "$label-$tool" 2)
    r=$(median "$label-$tool" 3)
    case $tool in
      aria2c) name="aria2c -x$3 -s$3" ;;
      axel) name="axel -n $3" ;;
      curl) name="curl (1 connection)" ;;
      *) name="jorv-get -c $3" ;;
    esac
    awk -v n="$name" -v w="$w" -v c="$c" -v r="$r" -v jw="$jw" -v jc="$jc" -v jr="$jr" 'BEGIN {
      printf "%-22s %10.2f %10.2f %10.1f %12.2f %12.2f %12.2f\n", n, w, c, r / 1024, jw / w, jc / c, jr / r }'
  done
}

echo
echo "jorv-get against its peers: ${SIZE_MB} MiB from nginx on 127.0.0.1 (tmpfs to tmpfs), median of $REPS runs;"
echo "ratios are jorv-get / tool (below 1: jorv-get is faster, cheaper or smaller). Every output's SHA-256 matched."
report a "unthrottled, 8 connections" 8
report b "limit_rate 20m per connection, 16 connections" 16

echo
awk -v jw="$(median a-jorv-get 1)" -v aw="$(median a-aria2c 1)" -v jc="$(median a-jorv-get 2)" \
    -v ac="$(median a-aria2c 2)" -v jr="$(median a-jorv-get 3)" -v bw="$(median b-jorv-get 1)" \
    -v baw="$(median b-aria2c 1)" -v br="$(median b-jorv-get 3)" 'BEGIN {
  printf "target (a) wall <= aria2c:        %s (%.2f s vs %.2f s)\n", (jw <= aw ? "met" : "MISSED"), jw, aw
  printf "target (a) cpu <= aria2c:         %s (%.2f s vs %.2f s)\n", (jc <= ac ? "met" : "MISSED"), jc, ac
  printf "target (a) peak RSS <= 32 MB:     %s (%.1f MB)\n", (jr <= 32768 ? "met" : "MISSED"), jr / 1024
  printf "target (b) wall <= 1.6 x aria2c:  %s (%.2f x)\n", (bw <= 1.6 * baw ? "met" : "MISSED"), bw / baw
  printf "target (a) cpu <= 0.8 x aria2c:   %s (%.2f x)\n", (jc <= 0.8 * ac ? "met" : "MISSED"), jc / ac
  printf "target (a) peak RSS <= 24 MB:     %s (%.1f MB)\n", (jr <= 24576 ? "met" : "MISSED"), jr / 1024
  printf "target (b) peak RSS <= 36 MB:     %s (%.1f MB)\n", (br <= 36864 ? "met" : "MISSED"), br / 1024
}'
