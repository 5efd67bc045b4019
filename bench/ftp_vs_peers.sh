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
JORV_GET=${JORV_GET:-build/bin/jorv-get}
JORV_GET=$(realpath "$JORV_GET")
[ -x "$JORV_GET" ] || { echo "no jorv-get at $JORV_GET (build it first)" >&2; exit 1; }
for tool in vsftpd aria2c curl sha256sum /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d /dev/shm/jorv-ftp-bench.XXXXXX)
chmod 755 "$work"
ftpd_pid=
cleanup() {
  if [ -n "$ftpd_pid" ]; then
    kill "$ftpd_pid" 2>/dev/null || true
    wait "$ftpd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/pub" "$work/out" "$work/empty"
echo "making a ${SIZE_MB} MiB file on tmpfs..." >&2
head -c $((SIZE_MB * 1048576)) /dev/urandom >"$work/pub/big.bin"
chmod 644 "$work/pub/big.bin"
want=$(sha256sum "$work/pub/big.bin" | cut -d' ' -f1)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
write_enable=NO
connect_from_port_20=NO
pasv_enable=YES
port_enable=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$work/pub
ftp_username=ftp
nopriv_user=nobody
secure_chroot_dir=$work/empty
local_enable=NO
xferlog_enable=NO
max_per_ip=0
max_clients=0
EOF
vsftpd "$work/vsftpd.conf" >"$work/vsftpd.err" 2>&1 &
ftpd_pid=$!
# shellcheck source=bench/peers_lib.sh
. bench/peers_lib.sh  # the scripts run from the top of the repository
wait_port "$port"


url="ftp://127.0.0.1:$port/big.bin"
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
printf '%-22s %10s %10s %10s %12s %12s %12s\n' tool "wall s" "cpu s" "rss MB" "wall ratio" "cpu ratio" "rss ratio"
jw=$(median jorv-get 1)
jc=$(median jorv-get 2)
jr=$(median jorv-get 3)
for tool in jorv-get aria2c curl; do
  w=$(median "$tool" 1)
  c=$(median "$tool" 2)
  r=$(median "$tool" 3)
  case $tool in
    aria2c) name="aria2c -x8 -s8" ;;
    curl) name="curl (1 connection)" ;;
    *) name="jorv-get -c 8" ;;
  esac
  awk -v n="$name" -v w="$w" -v c="$c" -v r="$r" -v jw="$jw" -v jc="$jc" -v jr="$jr" 'BEGIN {
    printf "%-22s %10.2f %10.2f %10.1f %12.2f %12.2f %12.2f\n", n, w, c, r / 1024, jw / w, jc / c, jr / r }'
done
echo
awk -v jw="$jw" -v aw="$(median aria2c 1)" -v jc="$jc" -v ac="$(median aria2c 2)" 'BEGIN {
  printf "target wall <= aria2c: %s (%.2f s vs %.2f s)\n", (jw <= aw ? "met" : "MISSED"), jw, aw
  printf "target cpu <= aria2c:  %s (%.2f s vs %.2f s)\n", (jc <= ac ? "met" : "MISSED"), jc, ac
}'
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
