# shellcheck shell=bash disable=SC2154
# Shared by the whole-program comparisons (engine_vs_peers.sh, ftp_vs_peers.sh); sourced, with $work and
# $want set by the caller.

wait_port() {  # port: until something listens on 127.0.0.1:port, at most 5 s
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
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
