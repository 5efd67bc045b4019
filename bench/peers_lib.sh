# Shared by the whole-program comparisons (engine_vs_peers.sh, ftp_vs_peers.sh, fetch_vs_curl.sh); sourced, with
# $work and $want set by the caller.

wait_port() {  # port: until something listens on 127.0.0.1:port, at most 5 s
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
}

# start_nginx DIR ROOT [SERVER_DIRECTIVES]: nginx from the tests' template (tests/support/nginx.conf.in) on a free
# loopback port, its files in DIR, serving ROOT; sets $port and $nginx_pid (the caller stops it) once it listens.
start_nginx() {
  local dir=$1 root=$2 server=${3:-}
  mkdir -p "$dir"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  local esc='s/[|&\\]/\\&/g'
  sed -e "s|@DIR@|$(sed "$esc" <<<"$dir")|g" -e "s|@LISTEN@|127.0.0.1:$port|g" \
    -e "s|@ROOT@|$(sed "$esc" <<<"$root")|g" -e "s|@HTTP@||g" -e "s|@SERVER@|$(sed "$esc" <<<"$server")|g" \
    "$(dirname "${BASH_SOURCE[0]}")/../tests/support/nginx.conf.in" >"$dir/nginx.conf"
  nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" &
  # shellcheck disable=SC2034  # the caller stops it
  nginx_pid=$!
  wait_port "$port"
}

# run NAME OUTFILE COMMAND... : one timed run; appends "wall cpu rss_kb" to $work/NAME.times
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
  local got
  got=$(sha256sum "$out" | cut -d' ' -f1)
  if [ "$got" != "$want" ]; then
    echo "$name: SHA-256 mismatch ($got)" >&2
    exit 1
  fi
  awk '{ printf "%s %.3f %s\n", $1, $2 + $3, $4 }' "$work/time.txt" >>"$work/$name.times"
}

median() {  # column of $work/NAME.times
  sort -n -k"$2" "$work/$1.times" | awk -v c="$2" '{ v[NR] = $c } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
