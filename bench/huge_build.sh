#!/usr/bin/env bash
# The builder on a huge file (not part of CI): a file of 4 GiB - 1 bytes with
# one byte changed, built into an update by parvane-build (delta entry, and
# the forward patch with --compat) and applied in a copy of the old tree.
# The trees are sparse files; the engine's output takes 4 GiB of real space.
# Prints the build's time and peak memory (GNU time) and the apply's, and
# exits non-zero when a result differs.
#
#   bench/huge_build.sh [WORKDIR]      (default BUILD/huge-build)
#
# PARVANE_BIN_DIR picks the build (default build/bin).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
bin="${PARVANE_BIN_DIR:-$top/build/bin}"
work="${1:-$(dirname "$bin")/huge-build}"
rm -rf "$work"
mkdir -p "$work/old" "$work/new"
truncate -s 4294967295 "$work/old/BIG"
cp --sparse=always "$work/old/BIG" "$work/new/BIG"
printf 'X' | dd of="$work/new/BIG" bs=1 seek=3000000000 conv=notrunc status=none
for form in delta compat; do
  opts=()
  [ "$form" = compat ] && opts=(--compat)
  /usr/bin/time -f "$form build: %e s, peak %M KB" "$bin/parvane-build" --quiet "${opts[@]}" \
    "$work/old" "$work/new" -o "$work/update-$form"
  echo "$form update file: $(stat -c %s "$work/update-$form") bytes"
  rm -rf "$work/inst"
  mkdir "$work/inst"
  cp --sparse=always "$work/old/BIG" "$work/inst/BIG"
  (cd "$work/inst" && /usr/bin/time -f "$form apply: %e s, peak %M KB" "$work/update-$form" >/dev/null)
  cmp "$work/inst/BIG" "$work/new/BIG"
  echo "$form: the result equals the new file"
done
rm -rf "$work"
