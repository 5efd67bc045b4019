#!/usr/bin/env bash
# Whole-process comparison of jorv-get with aria2c and curl over FTP: vsftpd on 127.0.0.1 serving a
# 1 GiB file from tmpfs (anonymous), downloads into tmpfs; jorv-get -c 8 against aria2c -x8 -s8 and curl.
# Prints the median wall time, CPU time (user+sys) and peak RSS of each tool, the ratios of jorv-get to
# each peer, and checks every output's SHA-256.
#
#   bash bench/ftp_vs_peers.sh            # REPS=3 runs per tool; SIZE_MB=1024; JORV_GET=path to the binary
set -euo pipefail
cd "$(dirname "$0")/.."

REPS=${REPS:-3}
SIZE_MB=${SIZE_MB:-1024}
# shellcheck source=bench/peers_lib.sh
. bench/peers_lib.sh  # the scripts run from the top of the repository
program JORV_GET build/bin/jorv-get
need vsftpd aria2c curl sha256sum /usr/bin/time python3

bench_dir jorv-ftp-bench
chmod 755 "$work"
mkdir -p "$work/pub" "$work/out"
echo "making a ${SIZE_MB} MiB file on tmpfs..." >&2
head -c $((SIZE_MB * 1048576)) /dev/urandom >"$work/pub/big.bin"
chmod 644 "$work/pub/big.bin"
want=$(sha256sum "$work/pub/big.bin" | cut -d' ' -f1)
start_vsftpd "$work" "$work/pub"

url="ftp://127.0.0.1:$ftp_port/big.bin"
for rep in $(seq "$REPS"); do
  echo "run $rep of $REPS..." >&2
  run jorv-get "$work/out/f.bin" "$JORV_GET" -c 8 --state "$work/out/.state" -o "$work/out/f.bin" "$url"
  run aria2c "$work/out/f.bin" aria2c -q -x8 -s8 --allow-overwrite=true --auto-file-renaming=false \
    -d "$work/out" -o f.bin "$url"
  run curl "$work/out/f.bin" curl -s -o "$work/out/f.bin" "$url"
done

echo
echo "jorv-get against its peers over FTP: ${SIZE_MB} MiB from vsftpd on 127.0.0.1 (tmpfs to tmpfs), median of"
echo "$REPS runs; ratios are jorv-get / tool (below 1: jorv-get is faster, cheaper or smaller). SHA-256 matched."
peer_header
for tool in jorv-get aria2c curl; do
  case $tool in
    aria2c) name="aria2c -x8 -s8" ;;
    curl) name="curl (1 connection)" ;;
    *) name="jorv-get -c 8" ;;
  esac
  peer_row "$tool" "$name" jorv-get
done
echo
awk -v jw="$(median jorv-get 1)" -v aw="$(median aria2c 1)" -v jc="$(median jorv-get 2)" -v ac="$(median aria2c 2)" 'BEGIN {
  printf "target wall <= aria2c: %s (%.2f s vs %.2f s)\n", (jw <= aw ? "met" : "MISSED"), jw, aw
  printf "target cpu <= aria2c:  %s (%.2f s vs %.2f s)\n", (jc <= ac ? "met" : "MISSED"), jc, ac
}'
echo "Today's goals, each the median of the rounds' ratios (jorv-get / aria2c):"
goal "cpu <= 0.7 x aria2c" "$(pair_ratio jorv-get aria2c 2)" 0.7 " x" "$(sides jorv-get aria2c 2)"
goal "wall <= aria2c" "$(pair_ratio jorv-get aria2c 1)" 1.0 " x" "$(sides jorv-get aria2c 1)"
load_line
