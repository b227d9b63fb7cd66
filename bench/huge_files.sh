#!/usr/bin/env bash
# Huge files (not part of CI): an update that patches a file of 4 GiB - 1
# bytes in place and one of 2 GiB + 1000 bytes with its bytes shifted, and
# adds a file that fills the package stream to 4 GiB - 1, the largest stream
# position the format has (see make_huge_package.cpp). The installation and
# the expected result are sparse files, so only the engine's output takes
# real space: about 10 GiB, plus a copy of nothing much.
#
# The package comes from a generator with the package writer, not from the
# builder, so that the package can fill the stream; bench/huge_build.sh runs
# the builder on a file of 4 GiB - 1.
#
#   bench/huge_files.sh [WORKDIR]      (default BUILD/huge-files)
#
# PARVANE_BIN_DIR picks the build (default build/bin); the script builds
# parvane-engine and make_huge_package there. It prints the time of each step
# and exits non-zero when a result differs.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
bin="${PARVANE_BIN_DIR:-$top/build/bin}"
build="$(dirname "$bin")"
work="${1:-$build/huge-files}"

cmake --build "$build" --target parvane-engine make_huge_package -j8 >/dev/null
rm -rf "$work"
mkdir -p "$work"

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f s", b - a }'; }
fail() { echo "FAILED: $*" >&2; exit 1; }

echo "== Generating the installation, the expected result and the update"
t=$(now)
"$bin/make_huge_package" "$bin/parvane-engine" "$work"
echo "   $(since "$t"); update file $(stat -c %s "$work/UPDATE") bytes"

cp -a --sparse=always "$work/old" "$work/install"
echo "== Applying the update (first run)"
t=$(now)
status=0
(cd "$work/install" && "$work/UPDATE" 2>"$work/run1.txt") || status=$?
first="$(since "$t")"
echo "   exit status $status in $first"
[ "$status" -eq 0 ] || fail "exit status $status"
grep -a -q -E "Files Updated \.+ 00000002" "$work/run1.txt" || fail "not two files updated: $(tr -d '\r' <"$work/run1.txt")"
grep -a -q -E "Files Added \.+ 00000001" "$work/run1.txt" || fail "not one file added"

written=$(( $(stat -c %s "$work/install/BIG1.DAT") + $(stat -c %s "$work/install/BIG2.DAT") + $(stat -c %s "$work/install/ADDED.BIN") ))
echo "   $written bytes written: $(awk -v b="$written" -v s="${first% s}" 'BEGIN { printf "%.0f MB/s", b / s / 1e6 }')"

echo "== Comparing with the expected result"
t=$(now)
for f in BIG1.DAT BIG2.DAT ADDED.BIN; do
  cmp "$work/install/$f" "$work/expected/$f" || fail "$f differs"
  printf "   %-10s %11s bytes, equal\n" "$f" "$(stat -c %s "$work/install/$f")"
done
extra="$(cd "$work/install" && ls -A | grep -v -x -e BIG1.DAT -e BIG2.DAT -e ADDED.BIN || true)"
[ -z "$extra" ] || fail "files left behind: $extra"
echo "   $(since "$t")"

echo "== Second run: both patched files up to date (the add is written again)"
t=$(now)
status=0
(cd "$work/install" && "$work/UPDATE" 2>"$work/run2.txt") || status=$?
second="$(since "$t")"
[ "$status" -eq 0 ] || fail "second run: exit status $status"
grep -a -q -E "Files Up To Date \.+ 00000002" "$work/run2.txt" || fail "second run: not two files up to date"
echo "   exit status $status in $second"

echo "== Done: first run $first, second run $second"
rm -rf "$work"
