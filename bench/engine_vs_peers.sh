#!/usr/bin/env bash
# Whole-process comparison of jorv-get with the download tools people use instead (aria2c, axel, curl),
# side by side in one run: nginx on 127.0.0.1 serving a 1 GiB file from tmpfs, downloads into tmpfs.
#   (a) unthrottled, 8 connections; and cp of the file from tmpfs to tmpfs, the floor of any receiver of it:
#       one copy into one file, whose writes the kernel takes one at a time (the inode's lock)
#   (b) nginx limit_rate 20m per connection, 16 connections
#   (c) one stream to /dev/null: jorv-fetch against curl
#   (d) FTP from vsftpd, 8 connections: jorv-get against aria2c
#   (e) 100 downloads at once, nginx limit_rate 32k each: the engine in jorv-cmd against one aria2c -j 100,
#       each one's CPU measured from outside over a window while the bytes trickle (bench/slow_many.py)
#   (f) HTTPS from nginx with a certificate of a CA the bench makes (jorv-get --ca, a switch of the test
#       builds), jorv-get with 1 and with 8 connections, and curl (1 connection) for reference
#   (g) SMALL_N files of 32 KiB started at once: the engine in jorv-cmd (as many add_download calls with
#       startNow) against one curl -Z and one aria2c with all of them at once: wall, CPU and the memory
#       each running download takes (bench/small_many.py)
# Prints the median wall time, CPU time (user+sys) and peak RSS of each tool, the ratios of jorv-get to
# each peer, and checks every output's SHA-256 (the streams to /dev/null in a checked run of each first).
# The runs of a case take turns, one of each tool a round, and each goal is the median of the rounds' own
# ratios, so that a change of the machine's load between rounds cancels out. Case (a) runs more rounds of
# jorv-get and cp, up to A_MAX_REPS, while the 95 % interval of their ratio still holds a goal's limit.
#
#   bash bench/engine_vs_peers.sh            # REPS=3 runs per tool and case; A_MAX_REPS=15; SIZE_MB=1024;
#                                            # CASES=abcde (the cases to run; f and g only when named);
#                                            # SLOW_N=100 downloads in (e), SMALL_N=300 in (g),
#                                            # SLOW_WARM=5 s before and SLOW_WINDOW=10 s of measuring;
#                                            # JORV_GET, JORV_FETCH, JORV_CMD=paths to the binaries;
#                                            # GET_ARGS=more arguments of every jorv-get run (none)
#   CASES=af REPS=9 B_GET=other/build/bin/jorv-get bash bench/engine_vs_peers.sh   # B_ARGS=B's own switches
# Given B_GET or B_ARGS, cases (a) and (f) also run a second jorv-get, B (B_GET, else JORV_GET, with B_ARGS in
# place of GET_ARGS), next to every jorv-get run, the two in turns (each round flips which goes first), and
# print the median of the pairs' ratios of B to jorv-get, wall and CPU.
set -euo pipefail
cd "$(dirname "$0")/.."

REPS=${REPS:-3}
A_MAX_REPS=${A_MAX_REPS:-15}
SIZE_MB=${SIZE_MB:-1024}
CASES=${CASES:-abcde}
read -r -a get_args <<<"${GET_ARGS:-}"
read -r -a b_args <<<"${B_ARGS:-}"
with_b=${B_GET:+1}${B_ARGS:+1}
SLOW_N=${SLOW_N:-100}
SLOW_WARM=${SLOW_WARM:-5}
SLOW_WINDOW=${SLOW_WINDOW:-10}
SMALL_N=${SMALL_N:-300}
# shellcheck source=bench/peers_lib.sh
. bench/peers_lib.sh  # the scripts run from the top of the repository
program JORV_GET build/bin/jorv-get
program JORV_FETCH build/bin/jorv-fetch
program JORV_CMD build/bin/jorv-cmd
[ -z "$with_b" ] || program B_GET "${B_GET:-$JORV_GET}"
need nginx vsftpd aria2c axel curl sha256sum /usr/bin/time python3

bench_dir jorv-bench
# vsftpd's anonymous user reads the file too.
chmod 755 "$work"
mkdir -p "$work/www" "$work/out" "$work/nginx"
echo "making a ${SIZE_MB} MiB file on tmpfs..." >&2
head -c $((SIZE_MB * 1048576)) /dev/urandom >"$work/www/big.bin"
chmod 644 "$work/www/big.bin"
head -c 32768 /dev/urandom >"$work/www/small.bin"
want=$(sha256sum "$work/www/big.bin" | cut -d' ' -f1)

start_nginx "$work/nginx" "$work/www" \
  "location /limited/ { alias $work/www/; limit_rate 20m; } location /slow/ { alias $work/www/; limit_rate 32k; }"
start_vsftpd "$work/ftp" "$work/www"

# used_connections NAME: the most connections the last jorv-get run had open at once (its report's
# "connections"), appended to $work/NAME.conns: the growth rule may stop below what -c allows.
used_connections() {
  python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).read().splitlines()[-1])["connections"])' \
    "$work/last.out" >>"$work/$1.conns"
}

# The connections jorv-get really used in NAME's runs, as "4" or "4-8".
connections_used() {
  sort -n "$work/$1.conns" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print (lo == hi ? lo : lo "-" hi) }'
}

# get_runs NAME ROUND URL CONNECTIONS [ARGS...]: one run of jorv-get into NAME, and with B one of B into NAME-b,
# B first in even rounds.
get_runs() {
  local name=$1 round=$2 url=$3 n=$4
  shift 4
  local order=(a)
  [ -z "$with_b" ] || { [ $((round % 2)) = 1 ] && order=(a b) || order=(b a); }
  for who in "${order[@]}"; do
    if [ "$who" = a ]; then
      run "$name" "$work/out/f.bin" "$JORV_GET" "${get_args[@]}" "$@" -c "$n" --state "$work/out/.state" \
        -o "$work/out/f.bin" "$url"
      used_connections "$name"
    else
      run "$name-b" "$work/out/f.bin" "$B_GET" "${b_args[@]}" "$@" -c "$n" --state "$work/out/.state" \
        -o "$work/out/f.bin" "$url"
    fi
  done
}

case_run() {  # label path connections
  local label=$1 path=$2 n=$3
  local url="http://127.0.0.1:$port$path"
  for rep in $(seq "$REPS"); do
    echo "case $label, run $rep of $REPS..." >&2
    if [ "$label" = a ]; then
      get_runs a-jorv-get "$rep" "$url" "$n"
    else
      run "$label-jorv-get" "$work/out/f.bin" "$JORV_GET" "${get_args[@]}" -c "$n" --state "$work/out/.state" \
        -o "$work/out/f.bin" "$url"
      used_connections "$label-jorv-get"
    fi
    run "$label-aria2c" "$work/out/f.bin" aria2c -q -x"$n" -s"$n" --allow-overwrite=true --auto-file-renaming=false \
      -d "$work/out" -o f.bin "$url"
    run "$label-axel" "$work/out/f.bin" axel -n "$n" -o "$work/out/f.bin" "$url"
    run "$label-curl" "$work/out/f.bin" curl -s -o "$work/out/f.bin" "$url"
    if [ "$label" = a ]; then run a-cp "$work/out/f.bin" cp "$work/www/big.bin" "$work/out/f.bin"; fi
  done
}

has() { [[ $CASES == *"$1"* ]]; }

# still_open A B COLUMN LIMIT: true while the 95 % interval of the paired ratios of A over B holds LIMIT, so
# that another round could still move the figure to either side of it.
still_open() {
  local r
  r=$(ratios "$1" "$2" "$3")
  awk -v h="$(half_width <<<"$r")" -v m="$(awk '{ s += $1 } END { print s / NR }' <<<"$r")" -v l="$4" \
    'BEGIN { exit !(m - h <= l && l <= m + h) }'
}

if has a; then
  case_run a /big.bin 8
  a_reps=$REPS
  while [ "$a_reps" -lt "$A_MAX_REPS" ] && { still_open a-jorv-get a-cp 1 1.1 || still_open a-jorv-get a-cp 2 1.25; }; do
    a_reps=$((a_reps + 1))
    echo "case a, jorv-get and cp, run $a_reps of at most $A_MAX_REPS (not yet clear of a goal's limit)..." >&2
    get_runs a-jorv-get "$a_reps" "http://127.0.0.1:$port/big.bin" 8
    run a-cp "$work/out/f.bin" cp "$work/www/big.bin" "$work/out/f.bin"
  done
fi
if has b; then case_run b /limited/big.bin 16; fi

if has c; then
  stream_url="http://127.0.0.1:$port/big.bin"
  # The bytes each delivers, checked once; the timed runs then write to /dev/null.
  run c-checked "$work/out/f.bin" "$JORV_FETCH" -o "$work/out/f.bin" "$stream_url"
  run c-checked "$work/out/f.bin" curl -s -o "$work/out/f.bin" "$stream_url"
  for rep in $(seq "$REPS"); do
    echo "case c, run $rep of $REPS..." >&2
    run c-jorv-fetch /dev/null "$JORV_FETCH" -o /dev/null "$stream_url"
    run c-curl /dev/null curl -s -o /dev/null "$stream_url"
  done
fi

if has d; then
  ftp_url="ftp://127.0.0.1:$ftp_port/big.bin"
  for rep in $(seq "$REPS"); do
    echo "case d, run $rep of $REPS..." >&2
    run d-jorv-get "$work/out/f.bin" "$JORV_GET" -c 8 --state "$work/out/.state" -o "$work/out/f.bin" "$ftp_url"
    used_connections d-jorv-get
    run d-aria2c "$work/out/f.bin" aria2c -q -x8 -s8 --allow-overwrite=true --auto-file-renaming=false \
      -d "$work/out" -o f.bin "$ftp_url"
  done
fi

if has f; then
  make_test_ca "$work/ca"
  http_port=$port
  start_nginx "$work/nginx-tls" "$work/www" \
    "ssl_certificate $work/ca/server.pem; ssl_certificate_key $work/ca/server.key;" ssl
  tls_url="https://127.0.0.1:$port/big.bin"
  port=$http_port
  said=$("$JORV_GET" --ca "$work/ca/ca.pem" 2>&1 || true)
  if [[ $said == *"unknown option --ca"* ]]; then
    echo "jorv-get has no --ca (a build without the test switches?)" >&2
    exit 1
  fi
  for rep in $(seq "$REPS"); do
    echo "case f, run $rep of $REPS..." >&2
    get_runs f1-jorv-get "$rep" "$tls_url" 1 --ca "$work/ca/ca.pem"
    get_runs f8-jorv-get "$rep" "$tls_url" 8 --ca "$work/ca/ca.pem"
    run f-curl "$work/out/f.bin" curl -s --cacert "$work/ca/ca.pem" -o "$work/out/f.bin" "$tls_url"
  done
fi

# slow_round TOOL: one measurement of case (e), its "cores bytes_per_s threads switches_per_s" appended to
# $work/e-TOOL.times (jorv-cmd or aria2c). Each download has the big file's address of its own, so nothing of it is ever whole.
slow_round() {
  local dir=$work/slow-$1
  rm -rf "$dir" && mkdir -p "$dir/out"
  local url="http://127.0.0.1:$port/slow/big.bin"
  if [ "$1" = jorv-cmd ]; then
    python3 bench/slow_many.py jorv "$JORV_CMD" "$dir/data" "$dir/out" "$url" "$SLOW_N" "$SLOW_WARM" \
      "$SLOW_WINDOW" >>"$work/e-jorv-cmd.times"
  else
    python3 bench/slow_many.py aria2c "$dir/out" "$url" "$SLOW_N" "$SLOW_WARM" "$SLOW_WINDOW" >>"$work/e-aria2c.times"
  fi
  rm -rf "$dir"
}

if has e; then
  for rep in $(seq "$REPS"); do
    echo "case e, run $rep of $REPS ($SLOW_N downloads at 32 KB/s, $SLOW_WINDOW s measured)..." >&2
    slow_round jorv-cmd
    slow_round aria2c
  done
fi

# small_round TOOL: one run of case (g), its "wall cpu per_download_kb" appended to $work/g-TOOL.times, every
# file checked.
small_round() {
  local dir=$work/small-$1
  rm -rf "$dir" && mkdir -p "$dir/out"
  local url="http://127.0.0.1:$port/small.bin"
  if [ "$1" = jorv-cmd ]; then
    python3 bench/small_many.py jorv "$JORV_CMD" "$dir/data" "$dir/out" "$url" "$SMALL_N" >>"$work/g-jorv-cmd.times"
  else
    python3 bench/small_many.py "$1" "$dir/out" "$url" "$SMALL_N" >>"$work/g-$1.times"
  fi
  local small_want f
  small_want=$(sha256sum "$work/www/small.bin" | cut -d' ' -f1)
  for f in $(seq 0 $((SMALL_N - 1))); do
    [ "$(sha256sum "$dir/out/s$f.bin" 2>/dev/null | cut -d' ' -f1)" = "$small_want" ] ||
      { echo "g-$1: s$f.bin is not the served file" >&2; exit 1; }
  done
  rm -rf "$dir"
}

if has g; then
  for rep in $(seq "$REPS"); do
    echo "case g, run $rep of $REPS ($SMALL_N files of 32 KiB at once)..." >&2
    # Each round flips who goes first.
    if [ $((rep % 2)) = 1 ]; then order=(jorv-cmd curl aria2c); else order=(aria2c curl jorv-cmd); fi
    for tool in "${order[@]}"; do small_round "$tool"; done
  done
fi

report() {  # label description connections tools...
  local label=$1 what=$2 n=$3
  shift 3
  echo
  echo "($label) $what"
  peer_header
  local tool name ours=$label-$1
  for tool in "$@"; do
    case $tool in
      aria2c) name="aria2c -x$n -s$n" ;;
      axel) name="axel -n $n" ;;
      curl) name="curl (1 connection)" ;;
      cp) name="cp (the floor)" ;;
      jorv-get) name="jorv-get -c $n (used $(connections_used "$label-jorv-get"))" ;;
      *) name="$tool -c $n" ;;
    esac
    [ "$tool" = jorv-fetch ] && name="jorv-fetch"
    peer_row "$label-$tool" "$name" "$ours"
  done
}

echo
echo "jorv-get against its peers: ${SIZE_MB} MiB from nginx on 127.0.0.1 (tmpfs to tmpfs), median of $REPS runs;"
echo "ratios are jorv-get / tool (below 1: jorv-get is faster, cheaper or smaller). Every output's SHA-256 matched."
if has a; then
  report a "unthrottled, up to 8 connections (jorv-get used $(connections_used a-jorv-get); $a_reps runs of it and cp)" \
    8 jorv-get aria2c axel curl cp
fi
if has b; then
  report b "limit_rate 20m per connection, up to 16 connections (jorv-get used $(connections_used b-jorv-get))" 16 \
    jorv-get aria2c axel curl
fi
if has c; then
  report c "one stream to /dev/null (jorv-fetch splices, curl copies: see bench/fetch_vs_curl.sh for files)" 1 \
    jorv-fetch curl
fi
if has d; then
  report d "FTP from vsftpd, up to 8 connections (jorv-get used $(connections_used d-jorv-get))" 8 jorv-get aria2c
fi
if has e; then
  echo
  echo "(e) $SLOW_N downloads at once, limit_rate 32k each, over ${SLOW_WINDOW} s after ${SLOW_WARM} s (medians of $REPS runs)"
  printf '%-22s %10s %12s %10s %14s\n' tool "cpu cores" "received/s" threads "switches/s"
  for tool in jorv-cmd aria2c; do
    awk -v n="$([ $tool = aria2c ] && echo "aria2c -j $SLOW_N" || echo $tool)" -v c="$(median e-$tool 1)" \
      -v r="$(median e-$tool 2)" -v t="$(median e-$tool 3)" -v s="$(median e-$tool 4)" 'BEGIN {
      printf "%-22s %10.4f %9.2f MB %10d %14.0f\n", n, c, r / 1048576, t, s }'
  done
fi
if has f; then
  echo
  echo "(f) HTTPS, nginx with the bench's own CA (tmpfs to tmpfs); ratios are the median of the rounds' own to curl's"
  printf '%-22s %10s %10s %10s %12s %12s\n' tool "wall s" "cpu s" "rss MB" "wall ratio" "cpu ratio"
  for times in f1-jorv-get f8-jorv-get f-curl; do
    case $times in
      f1-*) name="jorv-get -c 1" ;;
      f8-*) name="jorv-get -c 8 (used $(connections_used f8-jorv-get))" ;;
      *) name="curl (1 connection)" ;;
    esac
    awk -v n="$name" -v w="$(median "$times" 1)" -v c="$(median "$times" 2)" -v r="$(median "$times" 3)" \
      -v wr="$(pair_ratio "$times" f-curl 1)" -v cr="$(pair_ratio "$times" f-curl 2)" 'BEGIN {
      printf "%-22s %10.2f %10.2f %10.1f %12.2f %12.2f\n", n, w, c, r / 1024, wr, cr }'
  done
fi

if has g; then
  echo
  echo "(g) $SMALL_N files of 32 KiB at once (medians of $REPS runs; memory: a running download's, in KiB)"
  printf '%-22s %10s %10s %12s %12s %12s\n' tool "wall s" "cpu s" "KiB each" "wall ratio" "cpu ratio"
  for tool in jorv-cmd curl aria2c; do
    case $tool in
      curl) name="curl -Z (all at once)" ;;
      aria2c) name="aria2c -j $SMALL_N" ;;
      *) name=$tool ;;
    esac
    awk -v n="$name" -v w="$(median g-$tool 1)" -v c="$(median g-$tool 2)" -v r="$(median g-$tool 3)" \
      -v wr="$(pair_ratio g-jorv-cmd g-$tool 1)" -v cr="$(pair_ratio g-jorv-cmd g-$tool 2)" 'BEGIN {
      printf "%-22s %10.3f %10.3f %12.1f %12.2f %12.2f\n", n, w, c, r, wr, cr }'
  done
fi

# b_line TIMES WHAT: B's runs of TIMES against jorv-get's next to them.
b_line() {
  awk -v w="$(pair_ratio "$1-b" "$1" 1)" -v c="$(pair_ratio "$1-b" "$1" 2)" -v n="$(wc -l <"$work/$1-b.times")" \
    -v bw="$(median "$1-b" 1)" -v bc="$(median "$1-b" 2)" -v aw="$(median "$1" 1)" -v ac="$(median "$1" 2)" \
    -v what="$2" 'BEGIN {
    printf "  %-24s wall %.3f x, cpu %.3f x (%d pairs; B %.2f s, %.2f s cpu; jorv-get %.2f s, %.2f s cpu)\n",
      what ":", w, c, n, bw, bc, aw, ac }'
}

if [ -n "$with_b" ]; then
  echo
  echo "B ($B_GET ${B_ARGS:-}) against jorv-get ($JORV_GET ${GET_ARGS:-}), the medians of the pairs' ratios B / jorv-get:"
  if has a; then
    b_line a-jorv-get "(a) 8 connections"
    echo "  (a) B $(pair_ratio a-jorv-get-b a-cp 1 | awk '{ printf "%.2f x", $1 }') the floor's wall, $(pair_ratio \
      a-jorv-get-b a-cp 2 | awk '{ printf "%.2f x", $1 }') its cpu"
  fi
  if has f; then
    b_line f1-jorv-get "(f) HTTPS, 1 connection"
    b_line f8-jorv-get "(f) HTTPS, 8 connections"
  fi
fi

echo
echo "Today's goals, each the median of the rounds' ratios (jorv / peer):"
if has a; then
  goal "(a) wall <= 0.4 x aria2c" "$(pair_ratio a-jorv-get a-aria2c 1)" 0.4 " x" "$(sides a-jorv-get a-aria2c 1)"
  # What the wall goal leaves above the floor, in the same rounds.
  echo "  (a)'s floor, cp of the file: $(sides a-cp a-aria2c 1), $(pair_ratio a-cp a-aria2c 1 | awk '{
    printf "%.2f x", $1 }'); jorv-get $(pair_ratio a-jorv-get a-cp 1 | awk '{ printf "%.2f x", $1 }') the floor's wall"
  goal "(a) wall <= 1.1 x cp (the floor)" "$(pair_ratio a-jorv-get a-cp 1)" 1.1 " x" "$(sides a-jorv-get a-cp 1)"
  goal "(a) cpu <= 1.25 x cp (the floor)" "$(pair_ratio a-jorv-get a-cp 2)" 1.25 " x" "$(sides a-jorv-get a-cp 2)"
  goal "(a) cpu <= 0.5 x aria2c" "$(pair_ratio a-jorv-get a-aria2c 2)" 0.5 " x" "$(sides a-jorv-get a-aria2c 2)"
  goal "(a) peak RSS <= 20 MB" "$(awk -v r="$(median a-jorv-get 3)" 'BEGIN { print r / 1024 }')" 20 " MB" \
    "$(awk -v o="$(median a-jorv-get 3)" -v p="$(median a-aria2c 3)" 'BEGIN {
      printf "jorv-get %.1f MB, aria2c %.1f MB", o / 1024, p / 1024 }')"
fi
if has b; then
  goal "(b) wall <= 1.15 x aria2c" "$(pair_ratio b-jorv-get b-aria2c 1)" 1.15 " x" "$(sides b-jorv-get b-aria2c 1)"
fi
if has c; then
  goal "(c) wall <= 1.1 x curl (on a quiet machine)" "$(pair_ratio c-jorv-fetch c-curl 1)" 1.1 " x" \
    "$(sides c-jorv-fetch c-curl 1)"
  goal "(c) cpu <= 1.0 x curl" "$(pair_ratio c-jorv-fetch c-curl 2)" 1.0 " x" "$(sides c-jorv-fetch c-curl 2)"
fi
if has d; then
  goal "(d) cpu <= 0.7 x aria2c" "$(pair_ratio d-jorv-get d-aria2c 2)" 0.7 " x" "$(sides d-jorv-get d-aria2c 2)"
  goal "(d) wall <= aria2c" "$(pair_ratio d-jorv-get d-aria2c 1)" 1.0 " x" "$(sides d-jorv-get d-aria2c 1)"
fi
if has e; then
  e_sides=$(awk -v o="$(median e-jorv-cmd 1)" -v p="$(median e-aria2c 1)" 'BEGIN {
    printf "jorv-cmd %.4f cores, aria2c %.4f cores", o, p }')
  goal "(e) cpu <= 3 x aria2c ($SLOW_N at 32 KB/s)" "$(pair_ratio e-jorv-cmd e-aria2c 1)" 3 " x" "$e_sides"
  goal "(e) cpu <= 2 x aria2c ($SLOW_N at 32 KB/s)" "$(pair_ratio e-jorv-cmd e-aria2c 1)" 2 " x" "$e_sides"
  goal "(e) cpu <= 1 x aria2c (the moonshot)" "$(pair_ratio e-jorv-cmd e-aria2c 1)" 1 " x" "$e_sides"
fi
if has g; then
  g_sides() {
    awk -v o="$(median g-jorv-cmd "$1")" -v p="$(median g-curl "$1")" -v u="$2" 'BEGIN {
      printf "jorv-cmd %.3f %s, curl -Z %.3f %s", o, u, p, u }'
  }
  goal "(g) wall <= 1.2 x curl -Z ($SMALL_N of 32 KiB)" "$(pair_ratio g-jorv-cmd g-curl 1)" 1.2 " x" "$(g_sides 1 s)"
  goal "(g) cpu <= 2 x curl -Z ($SMALL_N of 32 KiB)" "$(pair_ratio g-jorv-cmd g-curl 2)" 2 " x" "$(g_sides 2 s)"
  goal "(g) memory <= 64 KiB a running download" "$(median g-jorv-cmd 3)" 64 " KiB" "$(g_sides 3 KiB)"
fi
load_line
