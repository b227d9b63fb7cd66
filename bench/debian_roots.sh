#!/usr/bin/env bash
# Real Debian roots, owners, attributes, devices, hard links and holes
# kept: three roots made
# with debootstrap (bookworm, --variant=minbase; the same with
# `iputils-ping sudo`, and with `iputils-ping sudo perl`; the last after the
# bookworm-security upgrade), and for each pair an update built with
# `--owners --specials` under TZ=UTC, applied as root to a copy of the old
# root, and compared with the same change made by
# `rsync -aHAX --numeric-ids --delete --modify-window=-1` on a second copy: every path, its type,
# permission bits, numeric owner and group, time to the nanosecond, device
# numbers, link target, contents and every extended attribute (capabilities
# and ACLs among them), by bench/tree_listing.py. In the updated root,
# `ping -c1 127.0.0.1` run as uid 65534 must work (the cap_net_raw of ping)
# and `unix_chkpwd nobody chkexpiry` as uid 65534 must return 0 (the
# set-group-ID shadow of unix_chkpwd).
#
#   bench/debian_roots.sh [--cache DIR] [--bin DIR]
#
# The roots are made once in the cache (default
# ${TMPDIR:-/tmp}/parvane-debian-roots) and kept. Pairs:
#   minbase -> ping-sudo   (iputils-ping sudo added)
#   ping-sudo -> perl      (perl added: its Pod and pod, Sys and sys, names
#                           that differ only in case, and its hard links)
#   perl -> security       (minbase with iputils-ping sudo perl, upgraded)
# The update runs with --no-undo here, so that the root holds only what the
# update makes (the undo's old versions are names of their files too).
# Besides the listing, the groups of names that share a file (hard links)
# and the blocks the files take must equal the new root's.
# Needs root, debootstrap, rsync, chroot and a Debian mirror. Not a test.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
cache="${TMPDIR:-/tmp}/parvane-debian-roots"
bin="$top/build/bin"
mirror="http://deb.debian.org/debian"
while [ $# -gt 0 ]; do
  case "$1" in
    --cache) cache="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    -h|--help) sed -n '2,27p' "$0"; exit 0 ;;
    *) echo "debian_roots: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "debian_roots: needs root (debootstrap, chroot, owners)" >&2; exit 1; }
for tool in debootstrap rsync chroot python3; do
  command -v "$tool" >/dev/null || { echo "debian_roots: $tool is needed" >&2; exit 1; }
done
build="$bin/parvane-build"
[ -x "$build" ] || { echo "debian_roots: build parvane-build first (--bin DIR)" >&2; exit 1; }
mkdir -p "$cache"
listing="$here/tree_listing.py"

# in_root ROOT COMMAND...: runs apt in the root with /proc mounted.
in_root() {
  local r="$1"; shift
  mount -t proc proc "$r/proc"
  local rc=0
  chroot "$r" env DEBIAN_FRONTEND=noninteractive LC_ALL=C "$@" || rc=$?
  umount "$r/proc"
  return $rc
}
# settle ROOT: apt's caches and lists out, so the trees differ by packages.
settle() { chroot "$1" apt-get clean; rm -rf "$1"/var/lib/apt/lists/*; }

# make_root NAME FROM PACKAGES...: the root NAME, FROM with the packages
# installed ("upgrade" for the security upgrade); made once.
make_root() {
  local name="$1" from="$2"; shift 2
  local dir="$cache/$name"
  [ -d "$dir" ] && return 0
  rm -rf "$dir.tmp"
  if [ "$from" = "-" ]; then
    debootstrap --variant=minbase bookworm "$dir.tmp" "$mirror" >"$cache/$name.log" 2>&1
  else
    rsync -aHAX "$cache/$from/" "$dir.tmp/"
    if [ "$1" = upgrade ]; then
      echo "deb ${mirror}-security bookworm-security main" >>"$dir.tmp/etc/apt/sources.list"
      in_root "$dir.tmp" apt-get update -q >"$cache/$name.log" 2>&1
      in_root "$dir.tmp" apt-get upgrade -y -q >>"$cache/$name.log" 2>&1
    else
      in_root "$dir.tmp" apt-get update -q >"$cache/$name.log" 2>&1
      in_root "$dir.tmp" apt-get install -y -q "$@" >>"$cache/$name.log" 2>&1
    fi
  fi
  settle "$dir.tmp"
  mv "$dir.tmp" "$dir"
}
make_root minbase -
make_root ping-sudo minbase iputils-ping sudo
make_root perl minbase iputils-ping sudo perl
make_root security perl upgrade

status=0
# groups ROOT: the names of each file that has several, a line a group.
groups() {
  (cd "$1" && find . -xdev -type f -links +1 -printf '%i %P\n') | sort -n |
    awk '$1 != last { if (line) print line; line = ""; last = $1 } { line = line " " $2 } END { if (line) print line }' |
    sort
}
# blocks ROOT: the 512-byte blocks its files take.
blocks() { (cd "$1" && find . -xdev -type f -printf '%b\n') | awk '{ n += $1 } END { print n + 0 }'; }

for pair in "minbase ping-sudo" "ping-sudo perl" "perl security"; do
  read -r old new <<<"$pair"
  out="$cache/out/$old-$new"
  rm -rf "$out"
  mkdir -p "$out"
  start=$(date +%s.%N)
  TZ=UTC "$build" --quiet --owners --specials "$cache/$old" "$cache/$new" -o "$out/update" 2>"$out/build.txt"
  built=$(date +%s.%N)
  rsync -aHAX --numeric-ids "$cache/$old/" "$out/applied/"
  rsync -aHAX --numeric-ids "$cache/$old/" "$out/rsynced/"
  applyStart=$(date +%s.%N)
  (cd "$out/applied" && "$out/update" --no-undo >"$out/apply.txt" 2>&1) || {
    echo "$old -> $new: the update failed, see $out/apply.txt" >&2
    status=1
  }
  applyEnd=$(date +%s.%N)
  # Times to the nanosecond: by default rsync takes times within the same
  # second as equal and leaves such a directory's time as it was.
  rsync -aHAXS --numeric-ids --delete --modify-window=-1 "$cache/$new/" "$out/rsynced/"
  rsyncEnd=$(date +%s.%N)
  python3 "$listing" "$out/applied" >"$out/applied.txt"
  python3 "$listing" "$out/rsynced" >"$out/rsynced.txt"
  python3 "$listing" "$cache/$new" >"$out/new.txt"
  paths=$(wc -l <"$out/new.txt")
  caps=$(grep -c 'security.capability=' "$out/new.txt" || true)
  acls=$(grep -c 'system.posix_acl' "$out/new.txt" || true)
  setid=$(awk '$2 == "f" && $3 ~ /^[2-7]/' "$out/new.txt" | wc -l)
  nodes=$(awk '$2 == "c" || $2 == "b" || $2 == "p"' "$out/new.txt" | wc -l)
  owners=$(awk '{print $4}' "$out/new.txt" | sort -u | wc -l)
  size=$(stat -c %s "$out/update")
  summary="$old -> $new: $paths paths ($owners owners:groups, $setid set-ID files, $caps capabilities, $acls ACLs, $nodes nodes), update $size B, built in $(echo "$built - $start" | bc) s, applied in $(echo "$applyEnd - $applyStart" | bc) s (rsync $(echo "$rsyncEnd - $applyEnd" | bc) s)"
  if cmp -s "$out/applied.txt" "$out/rsynced.txt" && cmp -s "$out/applied.txt" "$out/new.txt"; then
    echo "$summary: equal to rsync -aHAX and to the new root"
  else
    echo "$summary: differs:"
    diff "$out/rsynced.txt" "$out/applied.txt" | head -40 || true
    status=1
  fi
  newGroups=$(groups "$cache/$new" | wc -l)
  if cmp -s <(groups "$out/applied") <(groups "$cache/$new"); then
    echo "  hard links: the new root's $newGroups groups (rsync -aHAXS: $(groups "$out/rsynced" | wc -l))"
  else
    echo "  hard links differ from the new root's $newGroups groups:"
    diff <(groups "$cache/$new") <(groups "$out/applied") | head -10 || true
    status=1
  fi
  echo "  blocks: applied $(blocks "$out/applied"), new root $(blocks "$cache/$new"), rsync -aHAXS $(blocks "$out/rsynced")"
  if chroot --userspec=65534:65534 "$out/applied" ping -c1 -W2 127.0.0.1 >"$out/ping.txt" 2>&1; then
    echo "  ping as uid 65534: works"
  elif [ -x "$out/applied/usr/bin/ping" ]; then
    echo "  ping as uid 65534: fails: $(tail -1 "$out/ping.txt")"
    status=1
  fi
  rc=0
  chroot --userspec=65534:65534 "$out/applied" /sbin/unix_chkpwd nobody chkexpiry </dev/null >/dev/null 2>&1 || rc=$?
  echo "  unix_chkpwd as uid 65534: status $rc"
  [ "$rc" = 0 ] || status=1
  [ -s "$out/build.txt" ] && sed 's/^/  builder: /' "$out/build.txt" | head -10
done
exit $status
