#!/usr/bin/env bash
# Hard-link groups and allocation of a real pair of trees (a Debian root and
# its security upgrade, say), our update against rsync -aHAXS: an update is
# built from OLD to NEW, applied to a copy (cp -a) of OLD; rsync -aHAXS
# brings another copy of OLD to NEW. Both results are compared with NEW on
# the groups of names that share a file (as sets of names) and on the blocks
# their files take, and the report says how many groups each has and how
# many of NEW's groups it lacks.
#
#   bench/link_groups.sh [--work DIR] [--bin DIR] OLD NEW
#
# Device nodes are left out of the update (--skip-special). Run as root for
# a root file system's owners. Not a test: the trees are
# large and outside the project.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
work="${TMPDIR:-/tmp}/parvane-link-groups"
bin="$top/build/bin"
while [ $# -gt 2 ]; do
  case "$1" in
    --work) work="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || { sed -n '2,15p' "$0"; exit 2; }
old="$(cd "$1" && pwd)"
new="$(cd "$2" && pwd)"
for tool in rsync find sort; do
  command -v "$tool" >/dev/null || { echo "link_groups: $tool is needed" >&2; exit 1; }
done
rm -rf "$work"
mkdir -p "$work"

# The groups of a tree: each line the names of one file of more than one
# name, sorted.
groups() {
  (cd "$1" && find . -type f -links +1 -printf '%i %p\n') | LC_ALL=C sort -k1,1n -k2 |
    awk '$1 != last { if (line != "") print line; line = $2; last = $1; next } { line = line " " $2 } END { if (line != "") print line }' |
    LC_ALL=C sort
}
# The 512-byte blocks of a tree's files, each file once.
blocks() { (cd "$1" && find . -type f -printf '%i %b\n') | sort -u | awk '{ s += $2 } END { print s }'; }

"$bin/parvane-build" -q -f --skip-special "$old" "$new" -o "$work/update" 2> "$work/build.txt" || { cat "$work/build.txt"; exit 1; }
cp -a "$old" "$work/ours"
start=$(date +%s.%N)
(cd "$work/ours" && "$work/update" > /dev/null 2> "$work/apply.txt") || { echo "link_groups: the update failed (status $?)"; tail -20 "$work/apply.txt"; exit 1; }
applied=$(echo "$(date +%s.%N) - $start" | bc)
cp -a "$old" "$work/rsync"
start=$(date +%s.%N)
rsync -aHAXS --delete "$new/" "$work/rsync/"
synced=$(echo "$(date +%s.%N) - $start" | bc)

groups "$new" > "$work/groups-new.txt"
status=0
printf '%-8s %8s %14s %12s %10s\n' tree groups "lacks of NEW's" "512-B blocks" seconds
printf '%-8s %8s %14s %12s %10s\n' NEW "$(wc -l < "$work/groups-new.txt")" - "$(blocks "$new")" -
for who in ours rsync; do
  groups "$work/$who" > "$work/groups-$who.txt"
  lacks=$(LC_ALL=C comm -23 "$work/groups-new.txt" "$work/groups-$who.txt" | wc -l)
  [ "$lacks" -eq 0 ] || status=1
  printf '%-8s %8s %14s %12s %10.2f\n' "$who" "$(wc -l < "$work/groups-$who.txt")" "$lacks" "$(blocks "$work/$who")" \
    "$([ "$who" = ours ] && echo "$applied" || echo "$synced")"
done
echo "update file: $(stat -c %s "$work/update") bytes"
cmp -s "$work/groups-ours.txt" "$work/groups-rsync.txt" && echo "groups: ours and rsync's the same" ||
  { echo "groups: ours and rsync's differ:"; diff "$work/groups-ours.txt" "$work/groups-rsync.txt" | head -20; status=1; }
exit $status
