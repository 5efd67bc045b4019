#!/usr/bin/env bash
# One stream of a 1 GiB file from nginx on 127.0.0.1 (served from tmpfs), with jorv-fetch and with curl in the
# same run, three cases:
#   (a) HTTP into a file on tmpfs: both programs write a real file, like for like;
#   (b) HTTP into /dev/null: jorv-fetch splices the socket into /dev/null, curl copies through its buffer, so
#       this is not like for like: its figures are shown, the goals are (a)'s and (c)'s;
#   (c) HTTPS into a file on tmpfs, from nginx with a certificate of a CA the bench makes (jorv-fetch --ca,
#       a switch of the test builds; curl --cacert).
# Prints each case's median wall and CPU (user + system) times and ratios, and the goals.
#
#   bench/fetch_vs_curl.sh [path/to/jorv-fetch]     (default: build/bin/jorv-fetch)
#   ROUNDS=9 SIZE_MB=1024 bench/fetch_vs_curl.sh
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
fetch=${1:-$here/build/bin/jorv-fetch}
rounds=${ROUNDS:-7}
size_mb=${SIZE_MB:-1024}
[ -x "$fetch" ] || { echo "no jorv-fetch at $fetch (build the jorv-fetch target first)" >&2; exit 1; }

# shellcheck source=bench/peers_lib.sh
. "$here/bench/peers_lib.sh"
need nginx curl openssl
bench_dir jorv-bench
dir=$work
mkdir -p "$work/out" "$work/www"
head -c $((size_mb * 1024 * 1024)) /dev/urandom > "$work/www/file.bin"
want=$(sha256sum "$work/www/file.bin" | cut -d' ' -f1)
start_nginx "$dir/nginx" "$work/www"
url="http://127.0.0.1:$port/file.bin"
make_test_ca "$dir/ca"
start_nginx "$dir/nginx-tls" "$work/www" \
  "ssl_certificate $dir/ca/server.pem; ssl_certificate_key $dir/ca/server.key;" ssl
tls_url="https://127.0.0.1:$port/file.bin"
if ! "$fetch" --ca "$dir/ca/ca.pem" -o /dev/null "$tls_url" >/dev/null 2>"$work/ca.err"; then
  echo "jorv-fetch cannot fetch over TLS here (a build without the test switches?):" >&2
  cat "$work/ca.err" >&2
  exit 1
fi
out="$work/out/f.bin"

# Rounds alternate the two programs so that both see the same load on the machine; every run into a file
# is checked against the served bytes.
for _ in $(seq "$rounds"); do
  run a-curl "$out" curl -s -o "$out" "$url"
  run a-jorv-fetch "$out" "$fetch" -o "$out" "$url"
  run b-curl /dev/null curl -s -o /dev/null "$url"
  run b-jorv-fetch /dev/null "$fetch" -o /dev/null "$url"
  run c-curl "$out" curl -s --cacert "$dir/ca/ca.pem" -o "$out" "$tls_url"
  run c-jorv-fetch "$out" "$fetch" --ca "$dir/ca/ca.pem" -o "$out" "$tls_url"
done

printf '%s MiB from nginx on loopback (tmpfs), one connection each, %s rounds, SHA-256 checked into files\n' \
  "$size_mb" "$rounds"
for c in a b c; do
  case $c in
    a) what="(a) HTTP into a file" ;;
    b) what="(b) HTTP into /dev/null (jorv-fetch splices, curl copies)" ;;
    c) what="(c) HTTPS into a file" ;;
  esac
  echo "$what"
  peer_header
  peer_row "$c-jorv-fetch" jorv-fetch "$c-jorv-fetch"
  peer_row "$c-curl" curl "$c-jorv-fetch"
done
echo "Today's goals, each the median of the rounds' ratios (jorv-fetch / curl):"
goal "(a) wall <= 1.1 x curl (on a quiet machine)" "$(pair_ratio a-jorv-fetch a-curl 1)" 1.1 " x" "$(sides a-jorv-fetch a-curl 1)"
goal "(a) cpu <= 1.0 x curl" "$(pair_ratio a-jorv-fetch a-curl 2)" 1.0 " x" "$(sides a-jorv-fetch a-curl 2)"
goal "(c) HTTPS wall <= 1.0 x curl" "$(pair_ratio c-jorv-fetch c-curl 1)" 1.0 " x" "$(sides c-jorv-fetch c-curl 1)"
goal "(c) HTTPS cpu <= 0.9 x curl" "$(pair_ratio c-jorv-fetch c-curl 2)" 0.9 " x" "$(sides c-jorv-fetch c-curl 2)"
awk -v w="$(pair_ratio b-jorv-fetch b-curl 1)" -v c="$(pair_ratio b-jorv-fetch b-curl 2)" 'BEGIN { printf "(b), for the record: wall %.2f x, cpu %.2f x curl\n", w, c }'
load_line
