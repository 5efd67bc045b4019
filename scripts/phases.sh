# shellcheck shell=bash
# Helpers for scripts/test and .ci/run: phase times, the compiler cache's figures per build, and running
# the suites without a network.

# phase_begin; ...; phase_end NAME prints "phase NAME: N s".
phase_begin() { phase_started=$SECONDS; }
phase_end() { echo "phase $1: $((SECONDS - phase_started)) s"; }

# cache_begin; <build>; cache_end NAME prints the cache's hits and misses of that build: from a log of this
# build's own compiles, so that other builds sharing the cache at the same time do not count.
cache_begin() {
  command -v ccache >/dev/null || return 0
  CCACHE_STATSLOG=$(mktemp "${TMPDIR:-/tmp}/jorv-ccache-stats.XXXXXX")
  export CCACHE_STATSLOG
}
cache_end() {
  command -v ccache >/dev/null && [ -n "${CCACHE_STATSLOG:-}" ] || return 0
  awk -v name="$1" '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits++ }
    $1 == "cache_miss" { misses++ }
    END {
      total = hits + misses
      printf "ccache %s: %d hits, %d misses (%.0f%% hit)\n", name, hits, misses, total ? 100 * hits / total : 0
    }' "$CCACHE_STATSLOG"
  rm -f "$CCACHE_STATSLOG"
  unset CCACHE_STATSLOG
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

# beside CMD...: runs CMD at the lowest priority (SCHED_IDLE where the kernel allows it, else nice 19), so
# that it takes only the CPU that the work beside it leaves.
beside() {
  if chrt --idle 0 true 2>/dev/null; then
    chrt --idle 0 "$@"
  else
    nice -n 19 "$@"
  fi
}

# beside_jobs: parallel jobs for a build beside the tests: every core, but about 2 GB of memory each, with
# 8 GB left to the tests.
beside_jobs() {
  local cores avail_kb jobs
  cores=$(nproc)
  avail_kb=$(awk '$1 == "MemAvailable:" { print $2 }' /proc/meminfo 2>/dev/null)
  jobs=$cores
  if [ -n "$avail_kb" ]; then
    local by_memory=$(((avail_kb / 1048576 - 8) / 2))
    [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
  fi
  [ "$jobs" -lt 1 ] && jobs=1
  echo "$jobs"
}
