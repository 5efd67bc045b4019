# shellcheck shell=bash disable=SC2154
# Shared by the whole-program comparisons (engine_vs_peers.sh, ftp_vs_peers.sh, fetch_vs_curl.sh, site_vs_ytdlp.sh,
# streams_vs_peers.sh); sourced from the top of the repository. run and check_sum read $want, set by the caller.

# program VAR DEFAULT: the built program named by $VAR (else DEFAULT), made absolute, or the run ends.
program() {
  local path=${!1:-$2}
  path=$(realpath "$path")
  [ -x "$path" ] || { echo "no $(basename "$2") at $path (build it first)" >&2; exit 1; }
  printf -v "$1" %s "$path"
}

need() {  # tool...: each is on PATH, or the run ends
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
  done
}

# bench_dir PREFIX: $work, a folder of this run's own on tmpfs; removed at exit, after the servers given to
# stop_at_exit are stopped. Nothing of a bench is written elsewhere.
bench_dir() {
  work=$(mktemp -d "/dev/shm/$1.XXXXXX")
  bench_pids=()
  trap bench_cleanup EXIT
}

stop_at_exit() { bench_pids+=("$1"); }

bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {  # port: until something listens on 127.0.0.1:port, at most 5 s
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
}

# start_nginx DIR ROOT [SERVER_DIRECTIVES [LISTEN_FLAGS]]: nginx from the tests' template (tests/support/nginx.conf.in)
# on a free loopback port, its files in DIR, serving ROOT; LISTEN_FLAGS "ssl" for TLS (give the certificate in the
# directives); sets $port and $nginx_pid once it listens; stopped at exit.
start_nginx() {
  local dir=$1 root=$2 server=${3:-} flags=${4:-}
  mkdir -p "$dir"
  port=$(free_port)
  local esc='s/[|&\\]/\\&/g'
  sed -e "s|@DIR@|$(sed "$esc" <<<"$dir")|g" -e "s|@LISTEN@|127.0.0.1:$port${flags:+ $flags}|g" \
    -e "s|@ROOT@|$(sed "$esc" <<<"$root")|g" -e "s|@HTTP@||g" -e "s|@SERVER@|$(sed "$esc" <<<"$server")|g" \
    "$(dirname "${BASH_SOURCE[0]}")/../tests/support/nginx.conf.in" >"$dir/nginx.conf"
  nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" &
  nginx_pid=$!
  stop_at_exit "$nginx_pid"
  wait_port "$port"
}

# start_vsftpd DIR ROOT: anonymous vsftpd on a free loopback port serving ROOT (its files readable by all), its
# files in DIR; sets $ftp_port and $ftpd_pid once it listens; stopped at exit.
start_vsftpd() {
  local dir=$1 root=$2
  mkdir -p "$dir/empty"
  ftp_port=$(free_port)
  cat >"$dir/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$ftp_port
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
anon_root=$root
ftp_username=ftp
nopriv_user=nobody
secure_chroot_dir=$dir/empty
local_enable=NO
xferlog_enable=NO
max_per_ip=0
max_clients=0
CONF
  vsftpd "$dir/vsftpd.conf" >"$dir/vsftpd.err" 2>&1 &
  ftpd_pid=$!
  stop_at_exit "$ftpd_pid"
  wait_port "$ftp_port"
}

# make_test_ca DIR: a CA of the run's own and a certificate for 127.0.0.1 signed by it: DIR/ca.pem,
# DIR/server.pem, DIR/server.key.
make_test_ca() {
  local dir=$1
  mkdir -p "$dir"
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$dir/server.ext"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -days 2 -subj "/CN=Jorv Bench CA" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/server.key" -out "$dir/server.csr" \
    -subj /CN=127.0.0.1 2>/dev/null
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -out "$dir/server.pem" -days 2 -extfile "$dir/server.ext" 2>/dev/null
}

check_sum() {  # name file: the file holds the served bytes
  local got
  got=$(sha256sum "$2" | cut -d' ' -f1)
  [ "$got" = "$want" ] || { echo "$1: SHA-256 mismatch ($got)" >&2; exit 1; }
}

# run NAME OUTFILE COMMAND... : one timed run; appends "wall cpu rss_kb" to $work/NAME.times. OUTFILE /dev/null:
# the bytes go nowhere and are not checked (check them in a run of their own).
run() {
  local name=$1 out=$2
  shift 2
  local try
  for try in 1 2; do
    rm -rf "$work/out"/* "$work/out"/.[!.]* 2>/dev/null || true
    if /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >"$work/last.out" 2>"$work/last.err"; then
      break
    fi
    echo "$name failed (try $try):" >&2
    tail -n 5 "$work/last.err" "$work/last.out" >&2
    [ "$try" = 2 ] && exit 1
  done
  [ "$out" = /dev/null ] || check_sum "$name" "$out"
  awk '{ printf "%s %.3f %s\n", $1, $2 + $3, $4 }' "$work/time.txt" >>"$work/$name.times"
}

median_of() {  # the median of the numbers on stdin, one a line
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

median() {  # NAME COLUMN: the median of a column of $work/NAME.times
  awk -v c="$2" '{ print $c }' "$work/$1.times" | median_of
}

# ratios A B COLUMN: each run of A over the run of B made next to it (the i-th lines of $work/A.times and
# B.times), one a line. Paired so that a change of the machine's load between pairs cancels out.
ratios() {
  awk -v c="$3" 'NR == FNR { a[FNR] = $c; next } (FNR in a) && $c > 0 { print a[FNR] / $c }' \
    "$work/$1.times" "$work/$2.times"
}

pair_ratio() { ratios "$@" | median_of; }  # A B COLUMN: the median of the pairs' ratios

# half_width: two standard errors of the mean of the numbers on stdin, the half-width of its 95 % interval.
half_width() {
  awk '{ s += $1; q += $1 * $1; n++ } END {
    if (n < 2) { print 1e9; exit }
    m = s / n; v = (q - n * m * m) / (n - 1); if (v < 0) v = 0; print 2 * sqrt(v / n) }'
}

# goal WHAT FIGURE LIMIT UNIT SIDES: one line "goal WHAT: met|MISSED (FIGURE UNIT, limit LIMIT; SIDES)", SIDES
# naming both programs' own figures.
goal() {
  awk -v w="$1" -v f="$2" -v l="$3" -v u="$4" -v s="$5" 'BEGIN {
    printf "goal %-44s %-6s (%.2f%s, limit %.2f%s; %s)\n", w ":", (f <= l ? "met" : "MISSED"), f, u, l, u, s }'
}

# sides OURS PEER COLUMN [UNIT]: both medians of a column, named after their times (a case's "x-" left off).
sides() {
  awk -v o="$(median "$1" "$3")" -v p="$(median "$2" "$3")" -v a="${1#?-}" -v b="${2#?-}" -v u="${4:-s}" 'BEGIN {
    printf "%s %.2f %s, %s %.2f %s", a, o, u, b, p, u }'
}

peer_header() {
  printf '%-22s %10s %10s %10s %12s %12s %12s\n' tool "wall s" "cpu s" "rss MB" "wall ratio" "cpu ratio" "rss ratio"
}

# peer_row TIMES NAME OURS: the medians of $work/TIMES.times under NAME, and the ratios of OURS's medians to them.
peer_row() {
  local times=$1 name=$2
  awk -v n="$name" -v w="$(median "$times" 1)" -v c="$(median "$times" 2)" -v r="$(median "$times" 3)" \
    -v jw="$(median "$3" 1)" -v jc="$(median "$3" 2)" -v jr="$(median "$3" 3)" 'BEGIN {
    printf "%-22s %10.2f %10.2f %10.1f %12.2f %12.2f %12.2f\n", n, w, c, r / 1024, jw / w, jc / c, jr / r }'
}

load_line() { echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"; }
