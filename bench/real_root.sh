#!/usr/bin/env bash
# A real Debian root updated in place, with an administrator's changes: a
# debootstrap minbase of bookworm with sudo and openssh-client (the old
# root), the same root after the security upgrade (apt-get upgrade with
# bookworm-security: the new root). The update is built with --exclude for
# what each machine has of its own (var/log/, var/cache/, var/lib/apt/lists/,
# proc/, sys/, dev/) and --config 'etc/**'. In a copy of the old root (cp -a)
# an administrator edits etc/ssh/ssh_config, adds etc/sudoers.d/alice, adds a
# mirror to etc/apt/sources.list (which the upgrade changes too) and writes to
# a log; then the update runs there (-C). The administrator's files must
# survive as written, the vendor's new sources.list beside the edited one as
# sources.list.parvane-new, and the rest must equal the new root: every path outside the excluded ones, its type, permission bits,
# modification time to the nanosecond, size, link target and, for files,
# SHA-256. A second run must write nothing. Then --undo must give back the
# root as it was before the update, the administrator's changes with it, and
# leave no undo folder behind. Prints one report; exits 1 when
# a check fails. Not a test: it needs root (chroot), debootstrap and a
# Debian mirror, and the roots take a few minutes the first time.
#
#   bench/real_root.sh [--cache DIR] [--work DIR] [--bin DIR]
#
# --cache keeps the two roots between runs (default
# ${TMPDIR:-/tmp}/parvane-real-root/roots); --work holds the update and the
# installation (default ${TMPDIR:-/tmp}/parvane-real-root/work).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
cache="${TMPDIR:-/tmp}/parvane-real-root/roots"
work="${TMPDIR:-/tmp}/parvane-real-root/work"
bin="$top/build/bin"
while [ $# -gt 0 ]; do
  case "$1" in
    --cache) cache="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    *) echo "real_root: unknown argument $1" >&2; exit 2 ;;
  esac
done
for tool in debootstrap chroot sha256sum find; do
  command -v "$tool" >/dev/null || { echo "real_root: $tool is needed" >&2; exit 1; }
done
build="$bin/parvane-build"
[ -x "$build" ] || { echo "real_root: build parvane-build first (--bin DIR)" >&2; exit 1; }
mkdir -p "$cache" "$work"

# in_root ROOT COMMAND...: runs a command in the root, with /proc mounted.
in_root() {
  local root="$1"; shift
  mount -t proc proc "$root/proc"
  trap "umount '$root/proc' || true" RETURN
  chroot "$root" env DEBIAN_FRONTEND=noninteractive LC_ALL=C "$@"
}

# The roots, each made once under a temporary name.
if [ ! -d "$cache/old" ]; then
  rm -rf "$cache/old.tmp"
  debootstrap --variant=minbase bookworm "$cache/old.tmp" http://deb.debian.org/debian >"$cache/debootstrap.log" 2>&1
  in_root "$cache/old.tmp" apt-get install -y -q sudo openssh-client >"$cache/old.log" 2>&1
  chroot "$cache/old.tmp" apt-get clean
  mv "$cache/old.tmp" "$cache/old"
fi
if [ ! -d "$cache/new" ]; then
  rm -rf "$cache/new.tmp"
  cp -a "$cache/old" "$cache/new.tmp"
  echo 'deb http://deb.debian.org/debian-security bookworm-security main' >>"$cache/new.tmp/etc/apt/sources.list"
  in_root "$cache/new.tmp" apt-get update -q >"$cache/new.log" 2>&1
  in_root "$cache/new.tmp" apt-get upgrade -y -q >>"$cache/new.log" 2>&1
  chroot "$cache/new.tmp" apt-get clean
  mv "$cache/new.tmp" "$cache/new"
fi
old="$cache/old" new="$cache/new"
upgraded=$(grep -c '^Unpacking .* over ' "$cache/new.log" || true)

excludes=(var/log/ var/cache/ var/lib/apt/lists/ proc/ sys/ dev/)
args=()
for e in "${excludes[@]}"; do args+=(--exclude "$e"); done

# Everything of a tree the update must carry, one line a path, sorted (a
# directory's size is the file system's, not the tree's), without the
# excluded names (all anchored at the top in these roots) and
# without the administrator's files and the directories that hold them.
listing() {
  (cd "$1" && find . \( -path ./var/log -o -path ./var/cache -o -path ./var/lib/apt/lists -o -path ./proc \
      -o -path ./sys -o -path ./dev -o -path ./_PARVANE.UND \) -prune -o \( -type d -printf '%p %y %m %T@\n' \) \
      -o -printf '%p %y %m %T@ %s -> %l\n' | LC_ALL=C sort |
    grep -v -e '^\./etc/sudoers\.d[ /]' -e '^\./etc/ssh[ /]' -e '^\./etc/apt[ /]')
  (cd "$1" && find . \( -path ./var/log -o -path ./var/cache -o -path ./var/lib/apt/lists -o -path ./proc \
      -o -path ./sys -o -path ./dev -o -path ./_PARVANE.UND \) -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum |
    grep -v -e ' \./etc/sudoers\.d/' -e ' \./etc/ssh/' -e ' \./etc/apt/')
}
# The administrator's two directories as the new root has them, for the
# files the administrator did not touch.
admin_dirs() {
  (cd "$1" && find ./etc/ssh ./etc/sudoers.d ./etc/apt -type f ! -name alice ! -name ssh_config \
    ! -name sources.list ! -name '*.parvane-*' \
    -printf '%p %m %T@ %s\n' -exec sha256sum {} + | LC_ALL=C sort)
}

status=0
check() {  # check WHAT CONDITION...
  local what="$1"; shift
  if "$@"; then echo "  ok: $what"; else echo "  FAILED: $what"; status=1; fi
}
now() { date +%s.%N; }

rm -rf "$work/install" "$work/update" "$work/update-plain"
t0=$(now)
"$build" --quiet "${args[@]}" --config 'etc/**' "$old" "$new" -o "$work/update"
t1=$(now)
"$build" inspect "$work/update" >"$work/inspect.txt"
cp -a "$old" "$work/install"
# The administrator's changes before the update.
printf '\nHost build\n    ForwardAgent yes\n' >>"$work/install/etc/ssh/ssh_config"
printf 'alice ALL=(ALL:ALL) ALL\n' >"$work/install/etc/sudoers.d/alice"
chmod 0440 "$work/install/etc/sudoers.d/alice"
printf 'deb http://mirror.example.org/debian bookworm main\n' >>"$work/install/etc/apt/sources.list"
printf 'a line of this machine\n' >>"$work/install/var/log/dpkg.log"
sources_edited=$(sha256sum <"$work/install/etc/apt/sources.list")
ssh_edited=$(sha256sum <"$work/install/etc/ssh/ssh_config")
alice=$(sha256sum <"$work/install/etc/sudoers.d/alice")
log=$(sha256sum <"$work/install/var/log/dpkg.log")

# The same update without the excludes and the mark, checked there first.
"$build" --quiet --skip-special "$old" "$new" -o "$work/update-plain" 2>/dev/null
plain=0
"$work/update-plain" --check -C "$work/install" >"$work/plain.txt" 2>&1 || plain=$?
plain_invalid=$(tr -d '\r' <"$work/plain.txt" | grep -ac 'Invalid File' || true)

listing "$work/install" >"$work/before-update.txt"
admin_dirs "$work/install" >"$work/before-admin.txt"

t2=$(now)
first=0
"$work/update" -C "$work/install" >"$work/first.txt" 2>&1 || first=$?
t3=$(now)
listing "$new" >"$work/expected.txt"
listing "$work/install" >"$work/got.txt"
before=$(cd "$work/install" && find . -xdev -type f -printf '%i %T@ %p\n' | LC_ALL=C sort | sha256sum)
t4=$(now)
second=0
"$work/update" -C "$work/install" >"$work/second.txt" 2>&1 || second=$?
t5=$(now)
after=$(cd "$work/install" && find . -xdev -type f -printf '%i %T@ %p\n' | LC_ALL=C sort | sha256sum)

count() { tr -d '\r' <"$1" | grep -a "$2" | grep -ao '[0-9]\{8\}' | head -1 | sed 's/^0*//;s/^$/0/'; }
paths=$(grep -c ' -> ' "$work/expected.txt" || true)
size=$(stat -c %s "$work/update")
entries=$(grep -ao 'entries: *[0-9]*' "$work/inspect.txt" | head -1 || true)
vendor_ssh=same
cmp -s "$old/etc/ssh/ssh_config" "$new/etc/ssh/ssh_config" || vendor_ssh=changed

echo "real root: bookworm minbase + sudo openssh-client -> security upgrade ($upgraded packages upgraded)"
echo "  $paths paths compared; update file $size B, built in $(printf '%.1f' "$(echo "$t1 - $t0" | bc)") s; $entries"
echo "  excluded: ${excludes[*]}; --config 'etc/**'; the vendor's etc/ssh/ssh_config: $vendor_ssh"
echo "  first run: status $first in $(printf '%.2f' "$(echo "$t3 - $t2" | bc)") s: $(count "$work/first.txt" 'Files Added') added, $(count "$work/first.txt" 'Files Updated') updated, $(count "$work/first.txt" 'Files Deleted') deleted, $(count "$work/first.txt" 'Up To Date') up to date, $(count "$work/first.txt" 'Config Files Kept' || echo 0) configuration files kept"
echo "  second run: status $second in $(printf '%.2f' "$(echo "$t5 - $t4" | bc)") s: $(count "$work/second.txt" 'Files Added') added, $(count "$work/second.txt" 'Files Updated') updated, $(count "$work/second.txt" 'Up To Date') up to date"
echo "  without --exclude and --config (and with --skip-special for dev/): --check ends with status $plain, $plain_invalid files to patch invalid"
check "the first run went through (status 0)" [ "$first" = 0 ]
check "the rest equals the new root (contents, types, modes, times to the ns, links)" cmp -s "$work/expected.txt" "$work/got.txt"
check "the administrator's etc/ssh/ssh_config is as edited" [ "$(sha256sum <"$work/install/etc/ssh/ssh_config")" = "$ssh_edited" ]
check "the administrator's etc/sudoers.d/alice is there, mode 0440" \
  [ "$(sha256sum <"$work/install/etc/sudoers.d/alice")" = "$alice" -a "$(stat -c %a "$work/install/etc/sudoers.d/alice")" = 440 ]
check "the administrator's etc/apt/sources.list is as edited" [ "$(sha256sum <"$work/install/etc/apt/sources.list")" = "$sources_edited" ]
check "the vendor's new sources.list beside it, as sources.list.parvane-new" \
  cmp -s "$new/etc/apt/sources.list" "$work/install/etc/apt/sources.list.parvane-new"
check "the rest of etc/ssh, etc/sudoers.d and etc/apt equals the new root" cmp -s <(admin_dirs "$new") <(admin_dirs "$work/install")
if [ "$vendor_ssh" = changed ]; then
  check "the vendor's new ssh_config beside it" cmp -s "$new/etc/ssh/ssh_config" "$work/install/etc/ssh/ssh_config.parvane-new"
fi
check "the machine's own log (excluded) is as it was" [ "$(sha256sum <"$work/install/var/log/dpkg.log")" = "$log" ]
check "the second run went through and wrote no file" [ "$second" = 0 -a "$before" = "$after" ]

# The way back: the old versions the first run kept (the second changed
# nothing, so it kept the first run's undo).
room=$(du -sk "$work/install/_PARVANE.UND" 2>/dev/null | cut -f1 || echo 0)
t6=$(now)
undone=0
"$work/update" --undo -C "$work/install" >"$work/undo.txt" 2>&1 || undone=$?
t7=$(now)
listing "$work/install" >"$work/after-undo.txt"
echo "  undo: status $undone in $(printf '%.2f' "$(echo "$t7 - $t6" | bc)") s; the folder took $room KiB"
check "the undo went through (status 0)" [ "$undone" = 0 ]
check "after the undo the root is as before the update (contents, types, modes, times to the ns, links)" \
  cmp -s "$work/before-update.txt" "$work/after-undo.txt"
check "after the undo the administrator's files are as edited" \
  [ "$(sha256sum <"$work/install/etc/ssh/ssh_config")" = "$ssh_edited" -a \
    "$(sha256sum <"$work/install/etc/sudoers.d/alice")" = "$alice" -a \
    "$(sha256sum <"$work/install/etc/apt/sources.list")" = "$sources_edited" ]
check "after the undo etc/ssh, etc/sudoers.d and etc/apt are as before, no .parvane-new left" \
  cmp -s "$work/before-admin.txt" <(admin_dirs "$work/install")
check "after the undo no undo folder is left" [ ! -e "$work/install/_PARVANE.UND" ]
if ! cmp -s "$work/before-update.txt" "$work/after-undo.txt"; then
  diff "$work/before-update.txt" "$work/after-undo.txt" | head -20 || true
fi
if ! cmp -s "$work/expected.txt" "$work/got.txt"; then
  diff "$work/expected.txt" "$work/got.txt" | head -20 || true
fi
exit $status
