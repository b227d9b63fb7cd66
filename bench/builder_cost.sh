#!/usr/bin/env bash
# What a change of the builder costs on trees of one owner and no extended
# attributes, against another build of parvane-build, in one run: the update
# file of next 14.2.3 -> 14.2.4 built by each (bytes), and the apply time of
# next 14.1.4 -> 14.2.0 built by each and run by its own engine in a copy of
# the old tree (flushes included; the copy made and written out untimed),
# the rounds interleaved, the medians and their ratio reported.
#
#   bench/builder_cost.sh --other DIR [--work DIR] [--bin DIR] [--rounds N]
#
# DIR holds the other parvane-build and parvane-engine (a build of another
# commit). Default --rounds 7. Releases are fetched with `npm pack`. Not a
# test: it needs npm with the network.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
work="${TMPDIR:-/tmp}/parvane-builder-cost"
bin="$top/build/bin"
other=""
rounds=7
while [ $# -gt 0 ]; do
  case "$1" in
    --other) other="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "builder_cost: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$other" ] || { echo "builder_cost: give --other DIR" >&2; exit 2; }
for b in "$bin" "$other"; do
  [ -x "$b/parvane-build" ] && [ -x "$b/parvane-engine" ] || { echo "builder_cost: $b lacks parvane-build or parvane-engine" >&2; exit 1; }
done
mkdir -p "$work/pkgs" "$work/trees" "$work/out"

fetch() {
  local name="$1" version="$2" dir="$work/trees/$1-$2" tgz
  if [ ! -d "$dir" ]; then
    tgz="$(cd "$work/pkgs" && npm pack --silent "$name@$version" | tail -1)"
    mkdir -p "$dir.tmp"
    tar -xzf "$work/pkgs/$tgz" -C "$dir.tmp" --strip-components=1
    mv "$dir.tmp" "$dir"
  fi
  echo "$dir"
}
median() { sort -n | awk '{a[NR]=$1} END {printf "%.3f", (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

small_old="$(fetch next 14.2.3)"; small_new="$(fetch next 14.2.4)"
big_old="$(fetch next 14.1.4)"; big_new="$(fetch next 14.2.0)"
declare -A size=() times=()
for who in ours other; do
  b="$bin"; [ "$who" = other ] && b="$other"
  TZ=UTC "$b/parvane-build" --quiet --force --engine "$b/parvane-engine" "$small_old" "$small_new" -o "$work/out/small-$who"
  TZ=UTC "$b/parvane-build" --quiet --force --engine "$b/parvane-engine" "$big_old" "$big_new" -o "$work/out/big-$who"
  size[$who]=$(stat -c %s "$work/out/small-$who")
done
scratch="$work/out/scratch"
for ((r = 0; r < rounds; r++)); do
  for who in ours other; do
    rm -rf "$scratch"
    cp -a "$big_old" "$scratch"
    sync
    t0=$(date +%s.%N)
    (cd "$scratch" && "$work/out/big-$who" >/dev/null 2>&1) || { echo "builder_cost: the $who update failed" >&2; exit 1; }
    t1=$(date +%s.%N)
    times[$who]+="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }') "
  done
done
rm -rf "$scratch"
med_ours=$(echo "${times[ours]}" | tr ' ' '\n' | grep . | median)
med_other=$(echo "${times[other]}" | tr ' ' '\n' | grep . | median)
echo "next 14.2.3 -> 14.2.4 update file: ours ${size[ours]} B, other ${size[other]} B ($(awk -v a="${size[ours]}" -v b="${size[other]}" 'BEGIN { printf "%+.3f%%", (a / b - 1) * 100 }'))"
for c in small big; do
  cmp -s "$work/out/$c-ours" "$work/out/$c-other" && echo "($c: the two updates are the same bytes)"
done
echo "next 14.1.4 -> 14.2.0 apply, median of $rounds: ours $med_ours s, other $med_other s ($(awk -v a="$med_ours" -v b="$med_other" 'BEGIN { printf "%+.1f%%", (a / b - 1) * 100 }'))"
