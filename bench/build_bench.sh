#!/usr/bin/env bash
# Build benchmark: the time and peak memory of parvane-build against an
# earlier parvane-build and HDiffPatch's directory diff, on real pairs, and
# the sizes of the updates the two builders write.
#
#   bench/build_bench.sh --before DIR [--bin DIR] [--work DIR] [--runs N] [--readme] [PAIR ...]
#
# --before DIR holds the parvane-build (and its parvane-engine) to compare
# with, for instance one built from main; --bin the one measured (default
# build/bin). A PAIR is "NAME OLD NEW" as one argument, an npm package, or
# "deb:NAME OLD NEW" for Debian's; the trees are fetched and unpacked into
# --work as bench/trees_bench.sh does (kept between runs). Without pairs:
# the ten pairs of bench/trees_bench.sh.
# Each round runs, for every pair, the earlier builder, this one and
# hdiffz -m -d -c-zstd-22-27 one after the other, so that the load of a
# shared machine falls on all three alike; the report gives the medians of
# --runs rounds (default 3) of wall time and peak memory (GNU time), the
# ratios of this builder to the earlier one and to HDiffPatch, and the size
# of each update without its engine. With --readme the table replaces the
# build section of bench/README.md. Not a test: it needs the network, npm or
# apt-get, and GNU time.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/readme_section.sh"
. "$here/peers.sh"
top="$(dirname "$here")"
work="${TMPDIR:-/tmp}/parvane-trees-bench"
bin="$top/build/bin"
before=""
runs=3
readme=0
pairs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --before) before="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --readme) readme=1; shift ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    *) pairs+=("$1"); shift ;;
  esac
done
[ -n "$before" ] || { echo "build_bench: --before DIR is needed" >&2; exit 1; }
if [ ${#pairs[@]} -eq 0 ]; then
  pairs=("typescript 5.4.4 5.4.5"
         "next 14.2.3 14.2.4"
         "next 14.1.4 14.2.0"
         "@esbuild/linux-x64 0.20.1 0.20.2"
         "vite 5.2.10 5.2.11"
         "@img/sharp-libvips-linux-x64 1.0.1 1.0.2"
         "@napi-rs/canvas-linux-x64-gnu 0.1.52 0.1.53"
         "deb:libc6 2.36-9+deb12u14 2.36-9+deb12u15"
         "deb:tzdata 2026b-0+deb12u1 2026f-0+deb12u1"
         "deb:openjdk-17-jre-headless 17.0.19+10-1~deb12u2 17.0.21.1+2-1~deb12u1")
fi
for b in "$before" "$bin"; do
  [ -x "$b/parvane-build" ] && [ -x "$b/parvane-engine" ] || { echo "build_bench: no parvane-build and parvane-engine in $b" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "build_bench: GNU time is needed" >&2; exit 1; }
mkdir -p "$work/pkgs" "$work/trees" "$work/out"

# gnu_time CMD...: runs it, prints "seconds peak_kb", or "- -" when it fails.
gnu_time() {
  if /usr/bin/time -f "%e %M" -o "$work/time.out" "$@" >/dev/null 2>&1; then cat "$work/time.out"; else echo "- -"; fi
}

median() { sort -n | awk '{a[NR]=$1} END {if (NR == 0 || a[1] == "-") print "-"; else print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }

# The update's size without the engine's image.
package_size() {
  local update="$1" engine="$2"
  echo $(( $(stat -c %s "$update") - $(stat -c %s "$engine") ))
}

declare -A times
names=()
olds=()
news=()
for pair in "${pairs[@]}"; do
  read -r name v1 v2 <<<"$pair"
  if [[ "$name" == deb:* ]]; then
    name="${name#deb:}"
    olds+=("$(fetch_deb "$name" "$v1" "$work")")
    news+=("$(fetch_deb "$name" "$v2" "$work")")
  else
    olds+=("$(fetch_npm "$name" "$v1" "$work")")
    news+=("$(fetch_npm "$name" "$v2" "$work")")
  fi
  names+=("$name $v1 → $v2")
done
for ((round = 1; round <= runs; round++)); do
  for k in "${!names[@]}"; do
    old="${olds[$k]}" new="${news[$k]}"
    echo "build_bench: round $round, ${names[$k]}" >&2
    times[$k,before,$round]="$(gnu_time "$before/parvane-build" --quiet --force "$old" "$new" -o "$work/out/before")"
    times[$k,after,$round]="$(gnu_time "$bin/parvane-build" --quiet --force "$old" "$new" -o "$work/out/after")"
    if [ -z "$hdiff_missing" ]; then
      rm -f "$work/out/hdiff"
      times[$k,hdiff,$round]="$(gnu_time "$hdiffz" -m -d -c-zstd-22-27 -f "$old" "$new" "$work/out/hdiff")"
    else
      times[$k,hdiff,$round]="- -"
    fi
    times[$k,size,before]="$(package_size "$work/out/before" "$before/parvane-engine")"
    times[$k,size,after]="$(package_size "$work/out/after" "$bin/parvane-engine")"
  done
done

stat_of() {  # pair tool field(1 seconds, 2 KB): the median over the rounds
  local k="$1" tool="$2" field="$3" r
  for ((r = 1; r <= runs; r++)); do echo "${times[$k,$tool,$r]}" | awk -v f="$field" '{print $f}'; done | median
}
mb() { awk -v k="$1" 'BEGIN { if (k == "-") print "-"; else printf "%.0f MB", k / 1024 }'; }

report="Measured by \`bench/build_bench.sh\` on $(date -u +%F), $(nproc) cores, $(uname -sr); medians of
$runs interleaved rounds (each round: the earlier builder, this one, HDiffPatch, pair after pair).
Sizes: the update without the engine, in bytes.${hdiff_missing:+ HDiffPatch skipped: $hdiff_missing.}

| Pair | Before: time, peak | After: time, peak | After / before: time, peak | HDiffPatch: time, peak | Before / HDiffPatch: time, peak | After / HDiffPatch: time, peak | Size before | Size after |
|---|---|---|---|---|---|---|---|---|"
for k in "${!names[@]}"; do
  bs="$(stat_of "$k" before 1)" bk="$(stat_of "$k" before 2)"
  as="$(stat_of "$k" after 1)" ak="$(stat_of "$k" after 2)"
  hs="$(stat_of "$k" hdiff 1)" hk="$(stat_of "$k" hdiff 2)"
  report+="
| ${names[$k]} | $bs s, $(mb "$bk") | $as s, $(mb "$ak") | $(ratio "$as" "$bs"), $(ratio "$ak" "$bk") | $hs s, $(mb "$hk") | $(ratio "$bs" "$hs"), $(ratio "$bk" "$hk") | $(ratio "$as" "$hs"), $(ratio "$ak" "$hk") | ${times[$k,size,before]} | ${times[$k,size,after]} |"
done
echo "$report"
[ "$readme" = 1 ] && readme_section "$here/README.md" "build benchmark" "## Build: against the builder before and HDiffPatch

$report"
exit 0
