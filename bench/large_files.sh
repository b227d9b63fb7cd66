#!/usr/bin/env bash
# Files over 4 GiB (not part of CI): a 6 GiB file of pseudo-random bytes with
# 1 MiB changed in three places, and a 5 GiB file of pseudo-random bytes
# added. Each update is built by parvane-build and by the general delta tools
# beside it (xdelta3 with a 2 GiB source window, the largest it takes; zstd
# --patch-from with a 2 GiB window), in the same run, and applied; the result
# is compared with the new file. Prints, for every tool, the update's size,
# the build's and the apply's time and peak memory (GNU time), or why it
# could not.
#
#   bench/large_files.sh [WORKDIR]      (default BUILD/large-files)
#
# Takes about 30 GB of disk at its peak (old, new, one result, the added
# file); it removes everything when it ends. PARVANE_BIN_DIR picks the build
# (default build/bin). SKIP_ADD=1 leaves the 5 GiB add out.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
bin="${PARVANE_BIN_DIR:-$top/build/bin}"
work="${1:-$(dirname "$bin")/large-files}"
GiB=$((1 << 30))
MiB=$((1 << 20))

rm -rf "$work"
mkdir -p "$work/old" "$work/new" "$work/out"
trap 'rm -rf "$work"' EXIT

# count bytes of a keyed stream (AES-128-CTR over zeros): the same bytes in
# every run, incompressible, made at disk speed.
random_bytes() {
  head -c "$2" /dev/zero | openssl enc -aes-128-ctr -nosalt -K "$1" -iv 0 2>/dev/null
}

# timed LABEL CMD...: runs CMD, prints its wall time and peak memory, and
# returns its status.
timed() {
  local label="$1" status
  shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out/log" 2>&1
  status=$?
  read -r secs kb < <(tail -n 1 "$work/time") || { secs=?; kb=?; }
  printf '  %-34s %8s s  peak %8s KiB  status %s\n' "$label" "$secs" "$kb" "$status"
  [ "$status" -eq 0 ] || sed -n '1,3p' "$work/out/log" | sed 's/^/      /'
  return "$status"
}
size_of() { stat -c %s "$1" 2>/dev/null || echo -; }
same() { cmp -s "$1" "$2" && echo "result equals the new file" || echo "RESULT DIFFERS"; }

echo "== 6 GiB file, 1 MiB changed at 1 GiB, 3 GiB and 5.5 GiB"
random_bytes 00112233445566778899aabbccddeeff $((6 * GiB)) >"$work/old/BIG.IMG"
cp "$work/old/BIG.IMG" "$work/new/BIG.IMG"
for at in $((1 * GiB)) $((3 * GiB)) $((11 * GiB / 2)); do
  random_bytes ffeeddccbbaa99887766554433221100 "$MiB" |
    dd of="$work/new/BIG.IMG" bs=1M seek="$((at / MiB))" conv=notrunc status=none
done

if timed "parvane-build" "$bin/parvane-build" --quiet "$work/old" "$work/new" -o "$work/out/update"; then
  echo "  parvane update: $(size_of "$work/out/update") bytes"
  rm -rf "$work/inst" && mkdir "$work/inst" && cp "$work/old/BIG.IMG" "$work/inst/"
  (cd "$work/inst" && timed "parvane apply" "$work/out/update") && echo "  $(same "$work/inst/BIG.IMG" "$work/new/BIG.IMG")"
  rm -rf "$work/inst" "$work/out/update"
fi

if timed "xdelta3 -B 2 GiB encode" xdelta3 -e -f -9 -B $((2 * GiB)) -s "$work/old/BIG.IMG" "$work/new/BIG.IMG" "$work/out/x.vcdiff"; then
  echo "  xdelta3 delta: $(size_of "$work/out/x.vcdiff") bytes"
  timed "xdelta3 decode" xdelta3 -d -f -B $((2 * GiB)) -s "$work/old/BIG.IMG" "$work/out/x.vcdiff" "$work/out/x.result" &&
    echo "  $(same "$work/out/x.result" "$work/new/BIG.IMG")"
  rm -f "$work/out/x.result" "$work/out/x.vcdiff"
fi

if timed "zstd --patch-from --long=31" zstd -f -q --long=31 --patch-from="$work/old/BIG.IMG" "$work/new/BIG.IMG" -o "$work/out/z.zst"; then
  echo "  zstd delta: $(size_of "$work/out/z.zst") bytes"
  timed "zstd decode" zstd -d -f -q --long=31 --patch-from="$work/old/BIG.IMG" "$work/out/z.zst" -o "$work/out/z.result" &&
    echo "  $(same "$work/out/z.result" "$work/new/BIG.IMG")"
  rm -f "$work/out/z.result" "$work/out/z.zst"
fi
rm -rf "$work/old" "$work/new"

[ "${SKIP_ADD:-0}" = 1 ] && exit 0
echo "== 5 GiB file of random bytes added"
mkdir -p "$work/old" "$work/new"
random_bytes 0123456789abcdef0123456789abcdef $((5 * GiB)) >"$work/new/ADDED.BIN"
if timed "parvane-build" "$bin/parvane-build" --quiet "$work/old" "$work/new" -o "$work/out/update"; then
  echo "  parvane update: $(size_of "$work/out/update") bytes"
  rm -rf "$work/inst" && mkdir "$work/inst"
  (cd "$work/inst" && timed "parvane apply" "$work/out/update") && echo "  $(same "$work/inst/ADDED.BIN" "$work/new/ADDED.BIN")"
fi
