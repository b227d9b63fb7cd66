#!/usr/bin/env bash
# Releases benchmark: updates from several earlier releases to one, built in
# one run of parvane-build (--from for each) against one run per release.
#
#   bench/releases_bench.sh [--work DIR] [--bin DIR] [--runs N] [NAME NEW OLD...]
#
# Without arguments: next 14.2.4 from 14.2.0, 14.2.1, 14.2.2 and 14.2.3.
# Releases are fetched with `npm pack` into DIR/pkgs (kept between runs, and
# shared with the trees benchmark). Each round times, back to back:
#   single   one parvane-build run per old release, one after the other;
#   -j 1     one run with every old release, one update at a time (the new
#            tree scanned once);
#   -j N     the same run with the default jobs (the number of processors);
# and checks that the updates of both runs equal the single runs' byte for
# byte. It prints the median wall time of --runs rounds (default 5). Not a
# test: it needs the network and npm.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
work="${TMPDIR:-/tmp}/parvane-trees-bench"
bin="$top/build/bin"
runs=5
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --work) work="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) args+=("$1"); shift ;;
  esac
done
[ ${#args[@]} -gt 0 ] || args=(next 14.2.4 14.2.0 14.2.1 14.2.2 14.2.3)
[ ${#args[@]} -ge 3 ] || { echo "releases_bench: give NAME NEW OLD..." >&2; exit 2; }
name="${args[0]}" newVersion="${args[1]}" olds=("${args[@]:2}")
"$top/tools/setup.sh" build bench
command -v npm >/dev/null || { echo "releases_bench: npm is needed" >&2; exit 1; }
build="$bin/parvane-build"
[ -x "$build" ] && [ -x "$bin/parvane-engine" ] || { echo "releases_bench: build parvane-build and parvane-engine first (--bin DIR)" >&2; exit 1; }
mkdir -p "$work/pkgs" "$work/trees"

# fetch VERSION: unpacks the release into DIR/releases/NAME/VERSION, so that
# the directories' last names are the versions.
fetch() {
  local dir="$work/releases/$(echo "$name" | tr -d '@' | tr '/' '-')/$1"
  if [ ! -d "$dir" ]; then
    local tgz
    tgz="$(cd "$work/pkgs" && npm pack --silent "$name@$1" | tail -1)"
    mkdir -p "$dir.tmp"
    tar -xzf "$work/pkgs/$tgz" -C "$dir.tmp" --strip-components=1
    mv "$dir.tmp" "$dir"
  fi
  echo "$dir"
}

newDir="$(fetch "$newVersion")"
oldDirs=() from=()
for v in "${olds[@]}"; do
  d="$(fetch "$v")"
  oldDirs+=("$d")
  from+=(--from "$d")
done
out="$work/releases-out"
rm -rf "$out"
mkdir -p "$out/single"

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]}'; }

singles=() one=() many=()
for ((k = 0; k < runs; k++)); do
  t=$(now)
  for i in "${!olds[@]}"; do
    "$build" -q -f "${oldDirs[$i]}" "$newDir" -o "$out/single/${olds[$i]}-to-$newVersion"
  done
  singles+=("$(since "$t")")
  t=$(now)
  "$build" -q -f -j 1 "${from[@]}" "$newDir" -o "$out/j1"
  one+=("$(since "$t")")
  t=$(now)
  "$build" -q -f "${from[@]}" "$newDir" -o "$out/jn"
  many+=("$(since "$t")")
  for v in "${olds[@]}"; do
    for run in j1 jn; do
      cmp -s "$out/single/$v-to-$newVersion" "$out/$run/$v-to-$newVersion" ||
        { echo "releases_bench: $run/$v-to-$newVersion differs from its single build" >&2; exit 1; }
    done
  done
done

s=$(median "${singles[@]}") a=$(median "${one[@]}") b=$(median "${many[@]}")
files=$(find "$newDir" -type f | wc -l)
bytes=$(du -sb "$newDir" | cut -f1)
echo "Releases: $name ${olds[*]} -> $newVersion; new tree $files files, $(awk -v b="$bytes" 'BEGIN { printf "%.2f MB", b / 1e6 }')"
echo "$(nproc) processors, median of $runs rounds, $(date +%Y-%m-%d)"
echo
echo "| Build | Wall time | Against one run per release |"
echo "|---|---|---|"
echo "| one run per release (${#olds[@]} runs) | $s s | 1.00 |"
echo "| one run, --jobs 1 | $a s | $(awk -v x="$s" -v y="$a" 'BEGIN { printf "%.2f", x / y }') x faster |"
echo "| one run, --jobs $(nproc) (default) | $b s | $(awk -v x="$s" -v y="$b" 'BEGIN { printf "%.2f", x / y }') x faster |"
echo
echo "Rounds (single, -j 1, -j N): ${singles[*]} / ${one[*]} / ${many[*]}"
