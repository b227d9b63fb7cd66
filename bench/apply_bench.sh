#!/usr/bin/env bash
# Apply benchmark: how long an update takes to put the new tree in place,
# against the general tools that could do the same job, in one run.
#
#   bench/apply_bench.sh [--work DIR] [--bin DIR] [--rounds N] [--readme]
#                        [--engine PATH] [--compat] [--profile] [CASE ...]
#
# Cases (all by default):
#   typescript  typescript 5.4.4 -> 5.4.5 (npm; 5 changed)
#   next-big    next 14.1.4 -> 14.2.0 (npm; 1,734 changed, 391 added)
#   next-small  next 14.2.3 -> 14.2.4 (npm; 139 changed)
#   esbuild     @esbuild/linux-x64 0.20.1 -> 0.20.2 (npm; one 9.6 MB binary)
#   vite        vite 5.2.10 -> 5.2.11 (npm; 3 changed, 3 added, 3 deleted)
#   libvips     @img/sharp-libvips-linux-x64 1.0.1 -> 1.0.2 (npm)
#   canvas      @napi-rs/canvas-linux-x64-gnu 0.1.52 -> 0.1.53 (npm)
#   libc6       libc6 2.36-9+deb12u14 -> 2.36-9+deb12u15 (Debian)
#   tzdata      tzdata 2026b-0+deb12u1 -> 2026f-0+deb12u1 (Debian; links)
#   openjdk     openjdk-17-jre-headless 17.0.19+10-1~deb12u2 ->
#               17.0.21.1+2-1~deb12u1 (Debian)
#   small       a made tree of 905 small files in 30 directories, 486 changed
#   adds        65,535 files added into one directory (a base-format package)
# Timed for each case, on the disk that holds --work:
#   ours        the update run in a copy of the old tree, its flushes included
#   xdelta3     xdelta3 -d of a delta of the two trees' tars, piped to tar -x
#   rsync       rsync --read-batch of a batch written for the pair
#   hpatchz     HDiffPatch's patch of the old tree to a new one
#               (bench/peers.sh; skipped, with the reason, when absent)
#   ostree      OSTree's static-delta apply-offline into a copy of a
#               repository holding the old commit, then the new commit's
#               checkout (bench/peers.sh)
#   cp -a       cp -a of the new tree (a floor: it decodes nothing)
#   cat+fsync   each file that changes or is added written from a copy and
#               flushed with fsync, one after the other (the floor of
#               flushing each file once)
#   floor       the 8-thread floor (bench/apply_floor.cpp): each of those
#               files to an unnamed temporary beside its target, fsync, link,
#               rename, on 8 threads, the directories flushed, in a copy of
#               the old tree, the deleted files removed: our guarantees for
#               every file, without the package
# The peers but OSTree flush nothing: what they leave in the page cache is
# written back after their clock stops. "Fastest peer" is the fastest of
# xdelta3, rsync, hpatchz and OSTree; the floors are no peers. Every run starts from a settled copy: the copy is
# made, then `sync` writes it out, untimed. Rounds are interleaved (one run of
# every tool per round) and the median of --rounds (default 5) is reported,
# with each tool's ratio to ours. --engine times another build of the engine
# beside ours (its own column). --compat times the same pair built with
# --compat (the base format alone) beside ours, in the same rounds: what the
# extension costs. --profile adds, per case, the system calls of one run of
# ours (strace -c -w -f: wall time per call) and where its time goes (perf
# record -g of another run, when perf is there: perf-report.txt by symbol,
# kernel included) to the work folder. With --readme the table
# replaces the apply section of bench/README.md. Not a test: it needs npm
# (with the network) for the npm cases, xdelta3, rsync, strace and python3.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/readme_section.sh"
. "$here/peers.sh"
top="$(dirname "$here")"
work="${TMPDIR:-/tmp}/parvane-apply-bench"
bin="$top/build/bin"
rounds=5
readme=0
profile=0
other=""
base=0
cases=()
while [ $# -gt 0 ]; do
  case "$1" in
    --work) work="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --engine) other="$(realpath "$2")"; shift 2 ;;
    --readme) readme=1; shift ;;
    --profile) profile=1; shift ;;
    --compat) base=1; shift ;;
    -h|--help) sed -n '2,57p' "$0"; exit 0 ;;
    *) cases+=("$1"); shift ;;
  esac
done
[ ${#cases[@]} -gt 0 ] || cases=(typescript next-big next-small esbuild vite libvips canvas libc6 tzdata openjdk small adds)
"$top/tools/setup.sh" build bench
for tool in xdelta3 rsync tar python3 c++ sync; do
  command -v "$tool" >/dev/null || { echo "apply_bench: $tool is needed" >&2; exit 1; }
done
build="$bin/parvane-build"
engine="$bin/parvane-engine"
[ -x "$build" ] && [ -x "$engine" ] || { echo "apply_bench: build parvane-build and parvane-engine first (--bin DIR)" >&2; exit 1; }
mkdir -p "$work/pkgs" "$work/trees" "$work/out"
c++ -O2 -o "$work/trees_catfsync" "$here/trees_catfsync.cpp"
floor="$bin/apply_floor"
if [ ! -x "$floor" ]; then
  floor="$work/apply_floor"
  c++ -std=c++20 -O2 -pthread -o "$floor" "$here/apply_floor.cpp"
fi
[ -z "$hdiff_missing" ] || echo "apply_bench: HDiffPatch skipped: $hdiff_missing" >&2
[ -z "$ostree_missing" ] || echo "apply_bench: OSTree skipped: $ostree_missing" >&2

# fetch NAME VERSION: prints the directory of the unpacked npm release.
fetch() {
  local name="$1" version="$2" flat tgz
  flat="$(echo "$name" | tr -d '@' | tr '/' '-')-$version"
  local dir="$work/trees/$flat"
  if [ ! -d "$dir" ]; then
    command -v npm >/dev/null || { echo "apply_bench: npm is needed for $name" >&2; exit 1; }
    tgz="$(cd "$work/pkgs" && npm pack --silent "$name@$version" | tail -1)"
    mkdir -p "$dir.tmp"
    tar -xzf "$work/pkgs/$tgz" -C "$dir.tmp" --strip-components=1
    mv "$dir.tmp" "$dir"
  fi
  echo "$dir"
}

# made KIND: prints "OLD NEW" for a tree pair made here, the same bytes on
# every machine (a fixed pseudo-random sequence).
made() {
  local kind="$1" old="$work/trees/made-$1-old" new="$work/trees/made-$1-new"
  if [ ! -d "$new" ]; then
    rm -rf "$old" "$new"
    python3 - "$kind" "$old" "$new" <<'EOF'
import os, random, sys
kind, old, new = sys.argv[1:4]
rng = random.Random(16)
os.makedirs(old)
os.makedirs(new)
def text(n):
    words = [b"const", b"return", b"function", b"module", b"export", b"value", b"0x1f", b"=>", b"{", b"}"]
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
    return bytes(out[:n])
if kind == "small":
    # 905 files of 200 B to 12 KB in 30 directories; 486 get a few edits.
    dirs = [""] + ["d%02d" % i for i in range(29)]
    for d in dirs[1:]:
        os.makedirs(os.path.join(old, d))
        os.makedirs(os.path.join(new, d))
    changed = set(rng.sample(range(905), 486))
    for k in range(905):
        name = os.path.join(dirs[k % 30], "f%04d.js" % k)
        body = text(rng.randint(200, 12000))
        open(os.path.join(old, name), "wb").write(body)
        if k in changed:
            b = bytearray(body)
            for _ in range(rng.randint(1, 4)):
                at = rng.randrange(len(b))
                b[at:at + 8] = text(12)
            body = bytes(b)
        open(os.path.join(new, name), "wb").write(body)
elif kind == "adds":
    # 65,535 files of 16 B to 2 KB into one directory: the most entries a
    # package holds.
    for k in range(65535):
        open(os.path.join(new, "a%05d.txt" % k), "wb").write(text(rng.randint(16, 2048)))
EOF
  fi
  echo "$old $new"
}

# A tar of a tree that depends on nothing but its content and names.
tree_tar() { tar -C "$1" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - .; }

# now: seconds since the epoch, to the nanosecond.
now() { date +%s.%N; }

# The median of the numbers on standard input.
median() { sort -n | awk '{a[NR]=$1} END {printf "%.3f", (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

peers=(xdelta3 rsync)
[ -z "$hdiff_missing" ] && peers+=(hpatchz)
[ -z "$ostree_missing" ] && peers+=(ostree)
tools=(ours "${peers[@]}" cp catfsync floor)
[ -n "$other" ] && tools=(ours other "${tools[@]:1}")
[ "$base" = 1 ] && tools=(ours compat "${tools[@]:1}")
rows=()
for c in "${cases[@]}"; do
  case "$c" in
    next-big) old="$(fetch next 14.1.4)"; new="$(fetch next 14.2.0)"; label="next 14.1.4 → 14.2.0" ;;
    next-small) old="$(fetch next 14.2.3)"; new="$(fetch next 14.2.4)"; label="next 14.2.3 → 14.2.4" ;;
    esbuild) old="$(fetch @esbuild/linux-x64 0.20.1)"; new="$(fetch @esbuild/linux-x64 0.20.2)"; label="@esbuild/linux-x64 0.20.1 → 0.20.2" ;;
    typescript) old="$(fetch typescript 5.4.4)"; new="$(fetch typescript 5.4.5)"; label="typescript 5.4.4 → 5.4.5" ;;
    vite) old="$(fetch vite 5.2.10)"; new="$(fetch vite 5.2.11)"; label="vite 5.2.10 → 5.2.11" ;;
    libvips) old="$(fetch @img/sharp-libvips-linux-x64 1.0.1)"; new="$(fetch @img/sharp-libvips-linux-x64 1.0.2)"; label="@img/sharp-libvips-linux-x64 1.0.1 → 1.0.2" ;;
    canvas) old="$(fetch @napi-rs/canvas-linux-x64-gnu 0.1.52)"; new="$(fetch @napi-rs/canvas-linux-x64-gnu 0.1.53)"; label="@napi-rs/canvas-linux-x64-gnu 0.1.52 → 0.1.53" ;;
    libc6) old="$(fetch_deb libc6 2.36-9+deb12u14 "$work")"; new="$(fetch_deb libc6 2.36-9+deb12u15 "$work")"; label="libc6 2.36-9+deb12u14 → 2.36-9+deb12u15" ;;
    tzdata) old="$(fetch_deb tzdata 2026b-0+deb12u1 "$work")"; new="$(fetch_deb tzdata 2026f-0+deb12u1 "$work")"; label="tzdata 2026b-0+deb12u1 → 2026f-0+deb12u1" ;;
    openjdk) old="$(fetch_deb openjdk-17-jre-headless 17.0.19+10-1~deb12u2 "$work")"; new="$(fetch_deb openjdk-17-jre-headless 17.0.21.1+2-1~deb12u1 "$work")"; label="openjdk-17-jre-headless 17.0.19+10-1~deb12u2 → 17.0.21.1+2-1~deb12u1" ;;
    small) read -r old new <<<"$(made small)"; label="made tree: 905 small files, 486 changed" ;;
    adds) read -r old new <<<"$(made adds)"; label="65,535 files added into one directory" ;;
    *) echo "apply_bench: no case $c" >&2; exit 1 ;;
  esac
  echo "== $label" >&2
  out="$work/out/$c"
  mkdir -p "$out"
  # What differs, by path: the files cat+fsync writes.
  (cd "$old" && find . -type f | sort) >"$out/old.list"
  (cd "$new" && find . -type f | sort) >"$out/new.list"
  comm -12 "$out/old.list" "$out/new.list" | while read -r f; do
    cmp -s "$old/$f" "$new/$f" || echo "$f"
  done >"$out/written.list"
  comm -13 "$out/old.list" "$out/new.list" >>"$out/written.list"
  comm -23 "$out/old.list" "$out/new.list" >"$out/deleted.list"
  nwritten=$(wc -l <"$out/written.list")
  # The inputs of every tool, made once per case.
  if [ ! -s "$out/update" ] || [ "$build" -nt "$out/update" ] || [ "$engine" -nt "$out/update" ]; then
    rm -f "$out/update"
    # 65,535 adds fill a package only in the base format: the extension's
    # file information takes an entry of its own beside each file.
    compat=()
    [ "$c" = adds ] && compat=(--compat)
    "$build" --quiet "${compat[@]}" "$old" "$new" -o "$out/update"
    # The base format carries no links: a tree with links is built without them.
    "$build" --quiet --force --compat "$old" "$new" -o "$out/update-compat" 2>/dev/null ||
      "$build" --quiet --force --compat --skip-special "$old" "$new" -o "$out/update-compat"
    rm -f "$out/hd" "$out/ostree.delta"
    tree_tar "$old" >"$out/old.tar"
    tree_tar "$new" >"$out/new.tar"
    xdelta3 -e -9 -f -s "$out/old.tar" "$out/new.tar" "$out/xd"
    rm -rf "$out/rsync-dest"
    cp -a "$old" "$out/rsync-dest"
    rsync -a --delete --only-write-batch="$out/batch" "$new/" "$out/rsync-dest/" >/dev/null
    rm -rf "$out/rsync-dest"
  fi
  if [ -z "$hdiff_missing" ] && [ ! -s "$out/hd" ]; then
    "$hdiffz" -m -d -c-zstd-22-27 "$old" "$new" "$out/hd" >/dev/null
  fi
  if [ -z "$ostree_missing" ] && [ ! -s "$out/ostree.delta" ]; then
    ostree_old "$old" "$out"
    ostree_delta "$new" "$out"
    rm -rf "$out/ostree-full"
  fi
  if [ -n "$other" ]; then
    # The same package behind the other engine.
    size=$(stat -c %s "$engine")
    tail -c +$((size + 1)) "$out/update" >"$out/package"
    cat "$other" "$out/package" >"$out/update-other"
    chmod +x "$out/update-other"
  fi
  scratch="$work/out/scratch"
  declare -A times=()
  for ((r = 0; r < rounds; r++)); do
    for t in "${tools[@]}"; do
      rm -rf "$scratch"
      case "$t" in
        ours|other|compat|rsync|floor) cp -a "$old" "$scratch" ;;
        xdelta3|catfsync) mkdir "$scratch" ;;
        ostree) rm -rf "$scratch-repo"; cp -a "$out/ostree-old" "$scratch-repo" ;;
      esac
      sync
      t0=$(now)
      case "$t" in
        ours) (cd "$scratch" && "$out/update" >/dev/null 2>&1) ;;
        other) (cd "$scratch" && "$out/update-other" >/dev/null 2>&1) ;;
        compat) (cd "$scratch" && "$out/update-compat" >/dev/null 2>&1) ;;
        xdelta3) xdelta3 -d -c -s "$out/old.tar" "$out/xd" | tar -x -C "$scratch" ;;
        rsync) rsync -a --delete --read-batch="$out/batch" "$scratch/" >/dev/null ;;
        cp) cp -a "$new" "$scratch" ;;
        catfsync) "$work/trees_catfsync" "$new" "$scratch" "$out/written.list" ;;
        hpatchz) "$hpatchz" "$old" "$out/hd" "$scratch" >/dev/null ;;
        ostree) ostree_apply "$out" "$scratch-repo" "$scratch" ;;
        floor) "$floor" "$new" "$scratch" "$out/written.list" "$out/deleted.list" ;;
      esac
      t1=$(now)
      times[$t]+="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }') "
      if [ "$t" = ours ] && [ "$r" = 0 ]; then
        diff -r --no-dereference "$scratch" "$new" >/dev/null || { echo "apply_bench: the update did not give the new tree for $label" >&2; exit 1; }
      fi
    done
  done
  if [ "$profile" = 1 ]; then
    rm -rf "$scratch"; cp -a "$old" "$scratch"; sync
    (cd "$scratch" && strace -c -w -f -o "$out/strace.txt" "$out/update" >/dev/null 2>&1) || true
    if [ "$base" = 1 ]; then
      rm -rf "$scratch"; cp -a "$old" "$scratch"; sync
      (cd "$scratch" && strace -c -w -f -o "$out/strace-compat.txt" "$out/update-compat" >/dev/null 2>&1) || true
    fi
    echo "apply_bench: system calls of one run in $out/strace.txt" >&2
    if command -v perf >/dev/null; then
      rm -rf "$scratch"; cp -a "$old" "$scratch"; sync
      (cd "$scratch" && perf record -q -g -o "$out/perf.data" "$out/update" >/dev/null 2>&1) || true
      { perf report -q -i "$out/perf.data" --no-children --sort comm,dso --stdio -g none 2>/dev/null | grep -v '^$' | head -12
        echo
        perf report -q -i "$out/perf.data" --no-children --sort sym --stdio -g none 2>/dev/null | grep -v '^$' | head -60
      } >"$out/perf-report.txt" || true
      echo "apply_bench: where one run's time goes in $out/perf-report.txt" >&2
    fi
  fi
  rm -rf "$scratch" "$scratch-repo"
  declare -A med=()
  for t in "${tools[@]}"; do med[$t]=$(echo "${times[$t]}" | tr ' ' '\n' | grep . | median); done
  ratio() { awk -v a="$1" -v b="${med[ours]}" 'BEGIN { printf "%.2f×", a / b }'; }
  row="| $label ($nwritten written) | **${med[ours]} s**"
  [ -n "$other" ] && row+=" | ${med[other]} s ($(ratio "${med[other]}"))"
  [ "$base" = 1 ] && row+=" | ${med[compat]} s ($(ratio "${med[compat]}"))"
  for t in xdelta3 rsync hpatchz ostree cp catfsync floor; do
    if [ -n "${med[$t]:-}" ]; then row+=" | ${med[$t]} s ($(ratio "${med[$t]}"))"; else row+=" | —"; fi
  done
  fastest=""
  for t in "${peers[@]}"; do
    if [ -z "$fastest" ] || awk -v a="${med[$t]}" -v b="${med[$fastest]}" 'BEGIN { exit !(a < b) }'; then fastest=$t; fi
  done
  row+=" | $(awk -v a="${med[ours]}" -v b="${med[$fastest]}" 'BEGIN { printf "%.2f", a / b }') ($fastest)"
  row+=" | $(awk -v a="${med[ours]}" -v b="${med[floor]}" 'BEGIN { printf "%.2f", a / b }')"
  rows+=("$row |")
  echo "$row |" >&2
  unset times med
done

section() {
  echo "## Apply: ours against the peers, fsyncs included"
  echo
  echo "Measured by \`bench/apply_bench.sh\` on $(date -u +%Y-%m-%d), $(nproc) cores shared with other"
  echo "work, $(uname -sr), $(df -T "$work" | awk 'NR==2 {print $2}') on the disk of the work folder. Median of $rounds interleaved"
  echo "rounds, each run from a settled copy (made, then \`sync\`, untimed). In brackets: the"
  echo "tool's time over ours (above 1 means slower than ours). Ours flushes every file it"
  echo "writes and the directories it changes, and so does OSTree (apply-offline, then a checkout"
  echo "of hard links into its repository); xdelta3, rsync, hpatchz and cp flush nothing; cat+fsync"
  echo "writes and flushes each written file once, one after the other; the 8-thread floor writes"
  echo "each to an unnamed temporary beside its target, fsync, link, rename, directories flushed"
  echo "(\`bench/apply_floor.cpp\`). Last two columns: ours over the fastest peer (named) and over"
  echo "the 8-thread floor."
  [ -z "$hdiff_missing" ] || echo "HDiffPatch skipped: $hdiff_missing."
  [ -z "$ostree_missing" ] || echo "OSTree skipped: $ostree_missing."
  echo
  local head="| Case | Parvane update"
  local rule="|---|---"
  [ -n "$other" ] && { head+=" | other engine"; rule+="|---"; }
  [ "$base" = 1 ] && { head+=" | ours, --compat package"; rule+="|---"; }
  echo "$head | xdelta3 -d \\| tar x | rsync --read-batch | hpatchz | OSTree | cp -a of the new tree | cat + fsync | 8-thread floor | ours / fastest peer | ours / floor |"
  echo "$rule|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
}

section
if [ "$readme" = 1 ]; then
  file="$here/README.md"
  readme_section "$file" "apply benchmark" "$(section)"
  echo "apply_bench: wrote the apply section of $file" >&2
fi
