#!/usr/bin/env bash
# What the undo costs an update: next 14.1.4 -> 14.2.0 (npm) applied by an
# update that keeps its undo (the default), by the same update with
# --no-undo, and by an update built with another build of the project (the
# one before the undo: its builder and engine), in the same rounds,
# interleaved; medians, their ratios, and the room the undo folder takes.
#
#   bench/undo_bench.sh --base DIR [--work DIR] [--bin DIR] [--rounds N]
#
# --base is the other build's binaries folder (parvane-build and
# parvane-engine). Every run starts from a copy of the old tree written out
# by `sync`, untimed. Not a test: it needs npm (with the network) once.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
work="${TMPDIR:-/tmp}/parvane-undo-bench"
bin="$top/build/bin"
base=""
rounds=5
while [ $# -gt 0 ]; do
  case "$1" in
    --base) base="$(realpath "$2")"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "undo_bench: unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -n "$base" ] || { echo "undo_bench: --base DIR is needed" >&2; exit 2; }
mkdir -p "$work/pkgs" "$work/trees" "$work/out"

fetch() {
  local dir="$work/trees/next-$1" tgz
  if [ ! -d "$dir" ]; then
    tgz="$(cd "$work/pkgs" && npm pack --silent "next@$1" | tail -1)"
    mkdir -p "$dir.tmp"
    tar -xzf "$work/pkgs/$tgz" -C "$dir.tmp" --strip-components=1
    mv "$dir.tmp" "$dir"
  fi
  echo "$dir"
}
old="$(fetch 14.1.4)"
new="$(fetch 14.2.0)"
out="$work/out"
[ -s "$out/ours" ] || "$bin/parvane-build" -q -f "$old" "$new" -o "$out/ours"
[ -s "$out/base" ] || "$base/parvane-build" -q -f --engine "$base/parvane-engine" "$old" "$new" -o "$out/base"

now() { date +%s.%N; }
scratch="$work/scratch"
declare -A times=()
room=""
for ((r = 0; r < rounds; r++)); do
  for t in undo no-undo base; do
    rm -rf "$scratch"
    cp -a "$old" "$scratch"
    sync
    t0=$(now)
    case "$t" in
      undo) (cd "$scratch" && "$out/ours" >/dev/null 2>"$out/undo.log") ;;
      no-undo) (cd "$scratch" && "$out/ours" --no-undo >/dev/null 2>&1) ;;
      base) (cd "$scratch" && "$out/base" >/dev/null 2>&1) ;;
    esac
    t1=$(now)
    times[$t]+="$(echo "$t1 - $t0" | bc) "
    if [ "$t" = undo ]; then
      room="$(tr -d '\r' <"$out/undo.log" | sed -n 's/^Kept For Undo \.* *//p' | tr -d ' ')"
      folder="$(du -sk "$scratch/_PARVANE.UND" | cut -f1)"
    fi
  done
done
rm -rf "$scratch"

median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
declare -A med=()
for t in undo no-undo base; do med[$t]="$(echo "${times[$t]}" | median)"; done
ratio() { echo "scale=3; $1 / ${med[base]}" | bc; }
echo "next 14.1.4 -> 14.2.0, median of $rounds rounds, $(nproc) cores shared"
printf '%-10s %8s s  %s\n' "base" "${med[base]}" "1.000"
printf '%-10s %8s s  %s\n' "undo" "${med[undo]}" "$(ratio "${med[undo]}")"
printf '%-10s %8s s  %s\n' "no-undo" "${med[no-undo]}" "$(ratio "${med[no-undo]}")"
echo "room the undo takes: ${room} (the closing report), ${folder} KiB on the disk (du of the folder)"
