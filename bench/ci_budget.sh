#!/usr/bin/env bash
# CI's budget on a small machine: clones this tree's commit fresh and runs .ci/run on N CPUs (taskset, so
# that nproc is N), once cold (an empty compiler cache) and once warm (after a build of the same commit in
# another folder), then prints each phase's time side by side with the total.
#   bash bench/ci_budget.sh N [both|cold|warm]
# Budgets (seconds, override with COLD_BUDGET / WARM_BUDGET): cold 5400; warm 2700, or 900 from 8 CPUs on.
# Exits 1 when a run fails or passes its budget. Everything it writes is under one temporary folder, but for
# CI_BUDGET_WARM_CACHE=DIR: the warm run then uses that compiler cache (a developer's own, which already holds
# this commit's objects when it was built here) and the developer's clang-tidy cache instead of filling new ones.
# The cold run starts from an empty compiler cache and an empty clang-tidy cache. CI_BUDGET_FIRST_CPU=K runs on
# CPUs K to K+N-1 instead of 0 to N-1, so that two budgets can be measured side by side.
set -uo pipefail
cpus=${1:?usage: bench/ci_budget.sh N [both|cold|warm]}
mode=${2:-both}
repo=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$repo" rev-parse HEAD)
cold_budget=${COLD_BUDGET:-5400}
if ((cpus >= 8)); then warm_budget=${WARM_BUDGET:-900}; else warm_budget=${WARM_BUDGET:-2700}; fi
first=${CI_BUDGET_FIRST_CPU:-0}
last=$(($(nproc --all) - 1))
((cpus >= 1 && first >= 0 && first + cpus - 1 <= last)) || {
  echo "ci_budget: between 1 and $((last + 1 - first)) CPUs from CPU $first" >&2
  exit 2
}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/jorv-ci-budget.XXXXXX")
echo "ci_budget: commit $commit, $cpus CPUs ($first-$((first + cpus - 1))), in $work; load $(cut -d' ' -f1-3 /proc/loadavg)"

clone() {
  git clone -q "$repo" "$1" && git -C "$1" checkout -q "$commit"
}

# run NAME: a fresh clone's .ci/run on the CPUs, with the cache of $CCACHE_DIR; its log in $work/NAME.log.
run() {
  local name=$1 started=$SECONDS rc
  clone "$work/$name" || return 1
  (cd "$work/$name" && CI=true taskset -c "$first-$((first + cpus - 1))" bash .ci/run </dev/null >"$work/$name.log" 2>&1)
  rc=$?
  echo "$((SECONDS - started))" >"$work/$name.total"
  echo "$rc" >"$work/$name.rc"
  # .ci/run lists its phases again after its "----" line: that list, without its total.
  sed -n '/^----$/,/^phase total/p' "$work/$name.log" | grep -E '^(phase |ccache )' | grep -v '^phase total' >"$work/$name.phases"
  echo "ci_budget: $name run: exit $rc, $(cat "$work/$name.total") s"
}

status=0
if [ "$mode" != warm ]; then
  export CCACHE_DIR=$work/cache-cold JORV_TIDY_CACHE_DIR=$work/tidy-cold
  run cold
fi
if [ "$mode" != cold ]; then
  export CCACHE_DIR=${CI_BUDGET_WARM_CACHE:-$work/cache-warm}
  if [ -n "${CI_BUDGET_WARM_CACHE:-}" ]; then unset JORV_TIDY_CACHE_DIR; else export JORV_TIDY_CACHE_DIR=$work/tidy-warm; fi
  # The same commit built (and its units tidied) in another folder first, as a developer's build would be.
  clone "$work/prebuild" && (
    cd "$work/prebuild" && bash scripts/install-deps && cmake --preset default >/dev/null &&
      cmake --build --preset default -j "$(nproc)" &&
      cmake --preset clang -DJORV_WERROR=ON >/dev/null && cmake --build --preset clang -j "$(nproc)" --target programs &&
      cmake --preset asan >/dev/null && cmake --build --preset asan -j "$(nproc)" --target unit_tests &&
      { [ -n "${CI_BUDGET_WARM_CACHE:-}" ] || bash scripts/lint naming; }
  ) >"$work/prebuild.log" 2>&1 || echo "ci_budget: the build before the warm run failed ($work/prebuild.log)"
  rm -rf "$work/prebuild"
  run warm
fi

echo "---- phases (s), $cpus CPUs"
for name in cold warm; do
  [ -f "$work/$name.phases" ] || continue
  echo "[$name]"
  cat "$work/$name.phases"
done
for name in cold warm; do
  [ -f "$work/$name.total" ] || continue
  total=$(cat "$work/$name.total")
  rc=$(cat "$work/$name.rc")
  budget=$cold_budget
  [ "$name" = warm ] && budget=$warm_budget
  verdict=within
  if [ "$rc" != 0 ]; then verdict="FAILED (exit $rc)"; status=1; elif ((total > budget)); then
    verdict=OVER
    status=1
  fi
  echo "$name total: $total s (budget $budget s): $verdict"
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg); logs in $work"
exit $status
