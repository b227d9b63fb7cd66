#!/bin/bash
# Power cuts during an update, on LazyFS: a FUSE file system that keeps
# written data in its cache until an fsync and drops what is not synced when
# told to, as a power cut would, while names made, renamed or removed reach
# its backing folder at once. It has no unnamed files, so every temporary
# file of the engine is named from its creation.
#
# Each trial lays the old tree on the mount (synced), starts the update,
# cuts the power at a random instant of its run (the engine killed, then the
# unsynced data dropped), runs the update again to its end and checks what
# is there: no temporary file, no journal, no lock file, and the new tree.
# The report gives the cuts, how many left something, and what.
#
# usage: bench/power_cuts.sh [-n CUTS] [-s SEED] [-b BIN_DIR] [-w WORK_DIR]
#   BIN_DIR holds parvane-build and its engine (default build/bin); the tree
#   is generated (about 600 files, 14 MB, 120 links changed).
# Needs /dev/fuse and the "power" packages of tools/packages.txt.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cuts=40 seed=1 bin="$here/build/bin" work=/tmp/parvane-power-cuts
while getopts n:s:b:w: opt; do
  case $opt in
    n) cuts=$OPTARG ;;
    s) seed=$OPTARG ;;
    b) bin=$OPTARG ;;
    w) work=$OPTARG ;;
    *) exit 2 ;;
  esac
done
lazyfs="$here/../shared/peers/lazyfs/lazyfs"
[ -c /dev/fuse ] || { echo "power cuts: no /dev/fuse, nothing run"; exit 0; }
command -v fusermount3 >/dev/null || { echo "power cuts: no fusermount3 (package fuse3)"; exit 0; }
[ -x "$lazyfs" ] || { echo "power cuts: no LazyFS at $lazyfs"; exit 0; }

rm -rf "$work"
mkdir -p "$work/back" "$work/mnt"
mkfifo "$work/faults.fifo"
sed "s|^fifo_path=.*|fifo_path=\"$work/faults.fifo\"|" "$(dirname "$lazyfs")/default.toml" > "$work/lazyfs.toml"

# The trees: files of 1 to 64 KiB, a third of them changed a little, some
# added and deleted, and links, most of which point elsewhere in the new one.
python3 - "$work" "$seed" <<'EOF'
import os, random, sys
work, seed = sys.argv[1], int(sys.argv[2])
rnd = random.Random(seed)
for tree in ("old", "new"):
    os.makedirs(f"{work}/{tree}")
for i in range(500):
    d = f"d{i % 25}"
    size = rnd.randint(1024, 65536)
    data = bytearray(rnd.randbytes(size))
    name = f"{d}/f{i}.bin"
    kind = i % 10
    if kind != 9:  # kind 9: added only
        os.makedirs(f"{work}/old/{d}", exist_ok=True)
        open(f"{work}/old/{name}", "wb").write(data)
    if kind in (0, 1, 2):
        for _ in range(rnd.randint(1, 8)):
            at = rnd.randrange(size)
            data[at:at + 16] = rnd.randbytes(16)
        data += rnd.randbytes(rnd.randint(0, 4096))
    if kind != 8:  # kind 8: deleted
        os.makedirs(f"{work}/new/{d}", exist_ok=True)
        open(f"{work}/new/{name}", "wb").write(data)
for i in range(150):
    d = f"d{i % 25}"
    os.symlink(f"f{i}.bin", f"{work}/old/{d}/l{i}")
    if i % 5 != 0:
        os.symlink(f"../d{(i + 7) % 25}/f{i + 1}.bin", f"{work}/new/{d}/l{i}")
    else:
        os.symlink(f"f{i}.bin", f"{work}/new/{d}/l{i}")
EOF
"$bin/parvane-build" "$work/old" "$work/new" -o "$work/U" >/dev/null

lazy_pid=
mount_lazyfs() {
  for _ in 1 2 3; do
    "$lazyfs" "$work/mnt" --config-path "$work/lazyfs.toml" -o modules=subdir -o "subdir=$work/back" -f \
      >>"$work/lazyfs.log" 2>&1 &
    lazy_pid=$!
    for _ in $(seq 100); do
      mountpoint -q "$work/mnt" && return
      kill -0 "$lazy_pid" 2>/dev/null || break
      sleep 0.05
    done
    unmount_lazyfs
  done
  echo "power cuts: LazyFS did not mount"; exit 1
}
unmount_lazyfs() {
  fusermount3 -u "$work/mnt" 2>/dev/null || true
  wait "$lazy_pid" 2>/dev/null || true
}
trap unmount_lazyfs EXIT

# What the tree holds, links as their targets, files as digests.
listing() {
  python3 - "$1" <<'EOF'
import hashlib, os, sys
root = sys.argv[1]
for d, dirs, files in sorted(os.walk(root)):
    rel = os.path.relpath(d, root)
    for n in sorted(dirs + files):
        p = os.path.join(d, n)
        name = os.path.normpath(os.path.join(rel, n))
        if os.path.islink(p): print(name, "->", os.readlink(p))
        elif os.path.isdir(p): print(name + "/")
        else: print(name, hashlib.sha256(open(p, "rb").read()).hexdigest(), oct(os.stat(p).st_mode))
EOF
}
listing "$work/new" > "$work/new.list"

# The old tree on the disk of the mount: copied in and every file synced.
lay_old() {
  rm -rf "$work/mnt/inst"
  cp -a "$work/old" "$work/mnt/inst"
  find "$work/mnt/inst" -type f -exec sync {} +
}

# How long a whole run takes here: the cuts fall within it.
mount_lazyfs
lay_old
start=$(date +%s%N)
(cd "$work/mnt/inst" && "$work/U" >/dev/null 2>&1) || true
full_ns=$(( $(date +%s%N) - start ))
unmount_lazyfs

left=0 temps=0 journals=0 locks=0 differ=0 failed=0
RANDOM=$seed
for trial in $(seq "$cuts"); do
  mount_lazyfs
  lay_old
  delay_ns=$(( (RANDOM * 32768 + RANDOM) % (full_ns > 0 ? full_ns : 1) ))
  (cd "$work/mnt/inst" && exec "$work/U" >/dev/null 2>&1) &
  run=$!
  sleep "$(printf '%d.%09d' $((delay_ns / 1000000000)) $((delay_ns % 1000000000)))"
  # The power goes: the engine stops where it is, what was not synced is lost.
  kill -KILL "$run" 2>/dev/null || true
  wait "$run" 2>/dev/null || true
  echo "lazyfs::clear-cache" > "$work/faults.fifo"
  sleep 0.2
  unmount_lazyfs
  mount_lazyfs
  status=0
  (cd "$work/mnt/inst" && "$work/U" >/dev/null 2>&1) || status=$?
  bad=""
  [ "$status" = 0 ] || { failed=$((failed + 1)); bad="$bad status $status"; }
  n=$(find "$work/mnt/inst" -name '_UPDTEMP.*' | wc -l)
  [ "$n" = 0 ] || { temps=$((temps + 1)); bad="$bad $n temporary"; }
  [ ! -e "$work/mnt/inst/_PARVANE.JNL" ] || { journals=$((journals + 1)); bad="$bad journal"; }
  [ ! -e "$work/mnt/inst/_PARVANE.LCK" ] || { locks=$((locks + 1)); bad="$bad lock"; }
  listing "$work/mnt/inst" > "$work/after.list"
  cmp -s "$work/new.list" "$work/after.list" || { differ=$((differ + 1)); bad="$bad tree differs"; }
  [ -z "$bad" ] || { left=$((left + 1)); echo "cut $trial at $((delay_ns / 1000000)) ms:$bad"; }
  unmount_lazyfs
done

echo "power cuts: $cuts cuts within a run of $((full_ns / 1000000)) ms (seed $seed)"
echo "  left something after the re-run: $left"
echo "  temporary files: $temps, journal: $journals, lock file: $locks, tree not the new one: $differ, re-run not status 0: $failed"
