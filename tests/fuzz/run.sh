#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer, assertions on, coverage of the whole tree: the
# "fuzz" preset of CMakePresets.json) and runs each for a
# given time, all of them at once.
#
#   tests/fuzz/run.sh [SECONDS] [WORKERS]      (default 600 seconds, 3 workers each)
#
# Environment: PARVANE_FUZZ_BUILD (build directory, default build-fuzz),
# PARVANE_FUZZ_TARGETS (default "fuzz_stream fuzz_round_trip fuzz_package
# fuzz_package_stream fuzz_package_extended fuzz_inspect fuzz_journal
# fuzz_engine_mark"),
# PARVANE_BUILDER (a parvane-build whose packages join the seeds; default
# build/bin/parvane-build when it is there).
#
# Everything a run keeps lies in BUILD/fuzz-run: corpus/TARGET (the grown
# corpora, kept across runs), seeds/, logs/TARGET.log, artifacts/ (inputs
# that failed: turn each into a regression input under
# tests/fuzz/regressions/, named TARGET--WHAT-IT-CAUGHT). Each target runs in
# a mount namespace of its own where every file system is read-only except
# the run directory and a private memory file system for the scratch
# directories, so a package that names a path outside its installation
# cannot change anything there.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
seconds="${1:-600}"
workers="${2:-3}"
build="${PARVANE_FUZZ_BUILD:-$top/build-fuzz}"
targets="${PARVANE_FUZZ_TARGETS:-fuzz_stream fuzz_round_trip fuzz_package fuzz_package_stream fuzz_package_extended fuzz_inspect fuzz_journal fuzz_engine_mark}"
builder="${PARVANE_BUILDER:-$top/build/bin/parvane-build}"
"$top/tools/setup.sh" build test fuzz

echo "== Building $targets in $build"
# The fuzz preset: clang with assertions on, the sanitizers, and coverage
# instrumentation for the whole tree.
(cd "$top" && cmake --preset fuzz -B "$build" >/dev/null)
cmake --build "$build" --target $targets make_seeds -j8 >/dev/null

run="$build/fuzz-run"
mkdir -p "$run/corpus" "$run/logs" "$run/artifacts" "$run/tmp"
rm -rf "$run/seeds" "$run/trees"
packages=()
if [ -x "$builder" ]; then
  # The builder's packages over the seed installation, in a few forms.
  "$build/bin/make_seeds" --trees "$run/trees"
  engine="$(dirname "$builder")/parvane-engine"
  variants=("" "--verify-first --title Seed" "--search-subdirs --backup-suffix .SAV --delete-backup" "--no-renames -1")
  i=0
  for v in "${variants[@]}"; do
    # shellcheck disable=SC2086
    if "$builder" -q $v --engine "$engine" "$run/trees/old" "$run/trees/new" -o "$run/trees/builder-$i.upd"; then
      packages+=("$run/trees/builder-$i.upd")
    fi
    i=$((i + 1))
  done
  if [ -d "$top/examples/old" ] && "$builder" -q --engine "$engine" "$top/examples/old" "$top/examples/new" -o "$run/trees/examples.upd"; then
    packages+=("$run/trees/examples.upd")
  fi
fi
"$build/bin/make_seeds" "$run/seeds" "${packages[@]}"

# Runs one target in its namespace.
sandboxed() {
  local target="$1" seeds="$2" maxlen="$3"
  local corpus="$run/corpus/$target"
  mkdir -p "$corpus"
  local fuzz=("$build/bin/$target" -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1
              -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -max_len="$maxlen"
              -print_final_stats=1 -artifact_prefix="$run/artifacts/$target-" "$corpus" "$seeds")
  if unshare -m true 2>/dev/null; then
    unshare -m bash -c '
      set -e
      run="$1"; shift
      mount --make-rprivate /
      mount --bind "$run" "$run"
      mount -t tmpfs -o size=4g tmpfs "$run/tmp"
      for m in $(awk "{print \$2}" /proc/self/mounts | sort -u); do
        case "$m" in "$run"|"$run"/*) continue ;; esac
        mount -o remount,bind,ro "$m" 2>/dev/null || true
      done
      cd "$run/tmp"
      TMPDIR="$run/tmp" exec "$@"' sandbox "$run" "${fuzz[@]}"
  else
    echo "$target: no mount namespace here; running without the read-only sandbox" >&2
    (cd "$run/tmp" && TMPDIR="$run/tmp" "${fuzz[@]}")
  fi
}

echo "== Running each target for $seconds s with $workers workers; logs in $run/logs"
pids=()
for t in $targets; do
  case "$t" in
    fuzz_stream) seeds="$run/seeds/stream"; maxlen=70000 ;;
    fuzz_round_trip) seeds="$run/seeds/round_trip"; maxlen=32777 ;;
    fuzz_package) seeds="$run/seeds/package"; maxlen=65536 ;;
    fuzz_package_stream|fuzz_package_extended) seeds="$run/seeds/package_stream"; maxlen=65536 ;;
    # Whole update files: the builder's carry the engine, about 100 KiB.
    fuzz_inspect) seeds="$run/seeds/inspect"; maxlen=262144 ;;
    fuzz_journal) seeds="$run/seeds/journal"; maxlen=8192 ;;
    fuzz_engine_mark) seeds="$run/seeds/engine_mark"; maxlen=262144 ;;
    *) echo "unknown target $t" >&2; exit 2 ;;
  esac
  sandboxed "$t" "$seeds" "$maxlen" >"$run/logs/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done

echo "== Results"
for t in $targets; do
  last="$(grep -E '^#[0-9]+: ' "$run/logs/$t.log" | tail -1 || true)"
  echo "$t: ${last:-no progress line}"
  grep -E 'stat::number_of_executed_units|^==[0-9]+==ERROR|fuzz_[a-z_]+: ' "$run/logs/$t.log" | sort | uniq -c | head -20 || true
done
found="$(find "$run/artifacts" -type f | wc -l)"
echo "artifacts (inputs that failed): $found in $run/artifacts"
exit $status
