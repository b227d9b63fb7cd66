#!/usr/bin/env bash
# Where the test command's time goes: runs the steps of tools/test.sh one by
# one on a fresh clone of the tree and prints, per step, the wall time and the
# CPU time (user + system of the step and everything it started), then the
# slowest tests of each preset.
#
#   bench/test_time.sh [--cpus LIST] [--jobs N] [--rev REV] [--keep] [PRESET...]
#
#   --cpus LIST  run every step under taskset -c LIST (0,1: a 2-core machine)
#   --jobs N     build and test with N jobs in place of the presets' own
#   --rev REV    the commit to clone (default HEAD): run two side by side,
#                each on CPUs of its own, to compare them on a loaded machine
#   --keep       leave the clone (its folder is printed) for a look afterwards
#   PRESET...    the presets to run, in order (default: ci asan clang-assert)
#
# The clone is of a committed tree, beside a link to ../shared, so
# that nothing of the working tree's builds is reused. On a loaded machine the
# wall time of a step depends on the neighbours; its CPU time much less. The
# estimate for a machine of C cores is max(wall, CPU / C) for a step that
# keeps the cores busy; the figures here say which steps do.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"

cpus=""
jobs=""
rev=HEAD
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) cpus="${2:?--cpus needs a list of CPUs}"; shift 2 ;;
    --jobs) jobs="${2:?--jobs needs a number}"; shift 2 ;;
    --rev) rev="${2:?--rev needs a commit}"; shift 2 ;;
    --keep) keep=1; shift ;;
    -*) echo "usage: bench/test_time.sh [--cpus LIST] [--jobs N] [--rev REV] [--keep] [PRESET...]" >&2; exit 2 ;;
    *) break ;;
  esac
done
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(ci asan clang-assert)

scratch="$(mktemp -d "${TMPDIR:-/tmp}/parvane-test-time.XXXXXX")"
[ "$keep" = 1 ] || trap 'rm -rf "$scratch"' EXIT
ln -s "$(cd "$top/../shared" && pwd)" "$scratch/shared"
git clone -q --no-checkout "$top" "$scratch/tree"
cd "$scratch/tree"
git checkout -q "$(git -C "$top" rev-parse --verify "$rev^{commit}")"

run=()
[ -z "$cpus" ] || run=(taskset -c "$cpus")
jobArgs=()
[ -z "$jobs" ] || jobArgs=(-j "$jobs")

declare -A dirs=([ci]=build [asan]=build-asan [clang-assert]=build-clang)
report="$scratch/report.txt"
: >"$report"

# step NAME COMMAND...: runs the command, its output in the step's log, and
# adds a line to the report: wall seconds, CPU seconds, CPU / wall.
step() {
  local name="$1"
  shift
  local times="$scratch/$name.time"
  if ! /usr/bin/time -f '%e %U %S' -o "$times" "${run[@]}" "$@" >"$scratch/$name.log" 2>&1; then
    echo "test_time: step $name failed; its log is $scratch/$name.log" >&2
    tail -n 30 "$scratch/$name.log" >&2
    keep=1
    trap - EXIT
    exit 1
  fi
  read -r wall user sys <"$times"
  awk -v n="$name" -v w="$wall" -v u="$user" -v s="$sys" \
    'BEGIN { c = u + s; printf "%-24s %8.1f %8.1f %6.2f\n", n, w, c, (w > 0 ? c / w : 0) }' >>"$report"
  tail -n 1 "$report"
}

echo "clone: $scratch/tree at $(git rev-parse --short HEAD)${cpus:+ (CPUs $cpus)}"
printf '%-24s %8s %8s %6s\n' step wall cpu cpu/wall | tee -a "$report"
for p in "${presets[@]}"; do
  step "setup+configure-$p" tools/setup.sh --configure "$p" "${dirs[$p]}" build test
done
for p in "${presets[@]}"; do
  step "configure-$p" cmake --preset "$p"
  step "build-$p" cmake --build --preset "$p" "${jobArgs[@]}"
  step "test-$p" ctest --preset "$p" "${jobArgs[@]}"
done
awk 'NR > 1 { w += $2; c += $3 } END { printf "%-24s %8.1f %8.1f\n", "total", w, c }' "$report"

# ctest keeps each test's time of the last run; under -j that is the time
# beside the other tests, not alone.
for p in "${presets[@]}"; do
  cost="${dirs[$p]}/Testing/Temporary/CTestCostData.txt"
  [ -f "$cost" ] || continue
  echo
  echo "slowest tests, $p ($(sed '/^---/q' "$cost" | grep -vc '^---') tests; seconds):"
  sed '/^---/q' "$cost" | grep -v '^---' | sort -k3 -g -r | head -n 10 | awk '{ printf "  %7.2f  %s\n", $3, $1 }'
done
[ "$keep" = 0 ] || echo "kept: $scratch"
