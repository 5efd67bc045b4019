# shellcheck shell=bash
# Helpers for scripts/test and .ci/run: phase times, the compiler cache's figures per build, and running
# the suites without a network.

# phase_begin; ...; phase_end NAME prints "phase NAME: N s".
phase_begin() { phase_started=$SECONDS; }
phase_end() { echo "phase $1: $((SECONDS - phase_started)) s"; }

# job_count prints how many jobs a build or a test run may use: JORV_JOBS when set (a machine shared
# with other work), else every CPU. A value that is no positive number stops the script before it builds.
job_count() {
  local n=${JORV_JOBS:-}
  if [ -z "$n" ]; then
    nproc
  elif [[ $n =~ ^[1-9][0-9]*$ ]]; then
    echo "$n"
  else
    echo "JORV_JOBS must be a positive number of jobs, not '$n'" >&2
    return 1
  fi
}

# disk_free WHEN prints "disk WHEN: N GiB free" for the tree's file system: a run that fills the disk
# fails in ways that name something else, and these lines show how near it came.
disk_free() { echo "disk $1: $(df -BG --output=avail . | tail -n 1 | tr -dc 0-9) GiB free"; }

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
