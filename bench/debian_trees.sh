#!/usr/bin/env bash
# Real Debian trees with links, end to end: two versions of a Debian package
# fetched with `apt-get download` (see `apt-cache madison NAME` for the
# versions the mirror offers), unpacked with `dpkg-deb -x`, an update built
# between them under TZ=UTC with the default options, applied under
# TZ=America/New_York to a copy (cp -a) of the old tree, and the result
# compared with the new tree: every path, its type, permission bits,
# modification time to the nanosecond, size, link target and, for files,
# SHA-256. A second run of the same update must change nothing.
#
#   bench/debian_trees.sh [--work DIR] [--bin DIR] [PAIR ...]
#
# A PAIR is "NAME OLD_VERSION NEW_VERSION" as one argument; without pairs,
# tzdata 2025b-0+deb12u1 -> 2026b-0+deb12u1 (365 symbolic links) and systemd
# 252.38-1~deb12u1 -> 252.39-1~deb12u2 (163 links). Prints one
# line per pair (and the differences, if any) and exits 1 when a tree
# differs. Not a test: it needs the network and a Debian mirror.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
work="${TMPDIR:-/tmp}/parvane-debian-trees"
bin="$top/build/bin"
pairs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --work) work="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) pairs+=("$1"); shift ;;
  esac
done
[ ${#pairs[@]} -gt 0 ] || pairs=("tzdata 2025b-0+deb12u1 2026b-0+deb12u1" "systemd 252.38-1~deb12u1 252.39-1~deb12u2")
for tool in apt-get dpkg-deb sha256sum find; do
  command -v "$tool" >/dev/null || { echo "debian_trees: $tool is needed" >&2; exit 1; }
done
build="$bin/parvane-build"
[ -x "$build" ] || { echo "debian_trees: build parvane-build first (--bin DIR)" >&2; exit 1; }
mkdir -p "$work/debs"

# unpack NAME VERSION: prints the directory of the unpacked package.
unpack() {
  local name="$1" version="$2" deb dir
  dir="$work/trees/$name-$version"
  if [ ! -d "$dir" ]; then
    deb="$(ls "$work/debs/${name}_${version//:/%3a}_"*.deb 2>/dev/null | head -1 || true)"
    if [ -z "$deb" ]; then
      (cd "$work/debs" && apt-get download -q "$name=$version" >/dev/null)
      deb="$(ls "$work/debs/${name}_${version//:/%3a}_"*.deb | head -1)"
    fi
    mkdir -p "$dir.tmp"
    dpkg-deb -x "$deb" "$dir.tmp"
    mv "$dir.tmp" "$dir"
  fi
  echo "$dir"
}

# Everything of a tree the update must carry, one line a path, sorted.
listing() {
  (cd "$1" && find . -printf '%p %y %m %T@ %s -> %l\n' | LC_ALL=C sort)
  (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}

status=0
for pair in "${pairs[@]}"; do
  read -r name old_version new_version <<<"$pair"
  old="$(unpack "$name" "$old_version")"
  new="$(unpack "$name" "$new_version")"
  out="$work/out/$name-$old_version-$new_version"
  rm -rf "$out"
  mkdir -p "$out"
  TZ=UTC "$build" --quiet "$old" "$new" -o "$out/update"
  cp -a "$old" "$out/install"
  (cd "$out/install" && TZ=America/New_York "$out/update" >"$out/first.txt" 2>&1) || {
    echo "debian_trees: $name $old_version -> $new_version: the update failed, see $out/first.txt" >&2
    status=1
    continue
  }
  listing "$new" >"$out/expected.txt"
  listing "$out/install" >"$out/got.txt"
  (cd "$out/install" && TZ=America/New_York "$out/update" >"$out/second.txt" 2>&1) || status=1
  listing "$out/install" >"$out/again.txt"
  links=$(grep -c ' l [0-7]* .* -> ' "$out/expected.txt" || true)
  paths=$(grep -c ' -> ' "$out/expected.txt" || true)
  size=$(stat -c %s "$out/update")
  if cmp -s "$out/expected.txt" "$out/got.txt" && cmp -s "$out/expected.txt" "$out/again.txt"; then
    echo "$name $old_version -> $new_version: $paths paths ($links links), update file $size B: equal (contents, links, modes, times to the ns), again after a second run"
  else
    echo "$name $old_version -> $new_version: the trees differ:"
    diff "$out/expected.txt" "$out/got.txt" | head -40 || true
    cmp -s "$out/got.txt" "$out/again.txt" || echo "(and the second run changed the tree)"
    status=1
  fi
done
exit $status
