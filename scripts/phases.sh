# shellcheck shell=bash
# Helpers for scripts/test and .ci/run: phase times, the compiler cache's figures per build, and running
# the suites without a network.

# phase_begin; ...; phase_end NAME prints "phase NAME: N s".
phase_begin() { phase_started=$SECONDS; }
phase_end() { echo "phase $1: $((SECONDS - phase_started)) s"; }

# cache_begin; <build>; cache_end NAME prints the cache's hits and misses of that build.
cache_begin() { if command -v ccache >/dev/null; then ccache --zero-stats >/dev/null; fi; }
cache_end() {
  command -v ccache >/dev/null || return 0
  ccache --print-stats | awk -v name="$1" -F'\t' '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits += $2 }
    $1 == "cache_miss" { misses += $2 }
    END {
      total = hits + misses
      printf "ccache %s: %d hits, %d misses (%.0f%% hit)\n", name, hits, misses, total ? 100 * hits / total : 0
    }'
}

# offline CMD...: runs CMD in a network namespace of its own with only the loopback link up, so that a
# test that reaches for another address fails instead of reaching it. Needs root and unshare; elsewhere
# (or with JORV_OFFLINE=0) CMD runs as it is.
offline() {
  if [ "${JORV_OFFLINE:-1}" != 0 ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null &&
    command -v ip >/dev/null && unshare --net true 2>/dev/null; then
    unshare --net -- sh -c 'ip link set lo up && exec "$@"' offline "$@"
  else
    "$@"
  fi
}
