#!/usr/bin/env bash
# Trees benchmark: Parvane updates of real published software against the
# general delta tools, on pairs of adjacent npm releases.
#
#   bench/trees_bench.sh [--work DIR] [--bin DIR] [--runs N] [--readme] [PAIR ...]
#
# A PAIR is "NAME OLD_VERSION NEW_VERSION" given as one argument, for
# instance "vite 5.2.10 5.2.11", an npm package; "deb:NAME OLD NEW" is a pair of
# Debian packages (bench/peers.sh). Without pairs the default set below runs.
# Releases are fetched with `npm pack` into DIR/pkgs, Debian packages with
# `apt-get download` into DIR/debs (kept between runs).
# For each pair it measures
#   size   our update's package (what the update adds to the engine), also with
#          --compat, and the whole update file, against xdelta3 -e -9 and
#          zstd -19 --long --patch-from of a tar of each tree, bsdiff of every changed file
#          (plus bzip2 -9 of every added file), HDiffPatch's directory diff
#          (hdiffz -m -d -c-zstd-22-27), an OSTree static delta between two
#          commits, rsync --write-batch (also compressed with zstd -19), and
#          tar | xz -9 of the new tree;
#   build  time and peak memory (GNU time) of parvane-build, xdelta3, zstd,
#          bsdiff, hdiffz, and OSTree's commit of the new tree plus its delta;
#   apply  time of our update run in a copy of the old tree (its fsyncs
#          included), xdelta3 -d | tar x, rsync --read-batch, hpatchz, OSTree's
#          apply-offline and checkout, and the floors: cp -a of the new tree,
#          cat with fsync of the new versions of the files that change, one
#          after the other, and the same written durably on 8 threads
#          (bench/apply_floor.cpp: unnamed temporary, fsync, link, rename,
#          directories flushed).
# The ratios: our size over the best peer's (xdelta3, zstd, bsdiff,
# compressed rsync batch, HDiffPatch, OSTree), our apply time over the fastest
# peer's (xdelta3, rsync, hpatchz, OSTree), our build time and peak memory over
# HDiffPatch's. A peer that is absent is skipped with the reason. Times are
# the median of --runs runs (default 3) with warm caches. With --readme the
# tables replace the trees section of bench/README.md. Not a test: it needs
# the network, npm, xdelta3, bsdiff, rsync, xz and GNU time.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/readme_section.sh"
. "$here/peers.sh"
top="$(dirname "$here")"
work="${TMPDIR:-/tmp}/parvane-trees-bench"
bin="$top/build/bin"
runs=3
readme=0
pairs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --work) work="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --readme) readme=1; shift ;;
    -h|--help) sed -n '2,38p' "$0"; exit 0 ;;
    *) pairs+=("$1"); shift ;;
  esac
done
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
"$top/tools/setup.sh" build bench
for tool in npm xdelta3 zstd bsdiff rsync xz gzip bzip2 python3 c++ /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "trees_bench: $tool is needed" >&2; exit 1; }
done
build="$bin/parvane-build"
engine="$bin/parvane-engine"
[ -x "$build" ] && [ -x "$engine" ] || { echo "trees_bench: build parvane-build and parvane-engine first (--bin DIR)" >&2; exit 1; }
mkdir -p "$work/pkgs" "$work/trees"
c++ -O2 -o "$work/trees_catfsync" "$here/trees_catfsync.cpp"
floor="$bin/apply_floor"
if [ ! -x "$floor" ]; then
  floor="$work/apply_floor"
  c++ -std=c++20 -O2 -pthread -o "$floor" "$here/apply_floor.cpp"
fi
[ -z "$hdiff_missing" ] || echo "trees_bench: HDiffPatch skipped: $hdiff_missing" >&2
[ -z "$ostree_missing" ] || echo "trees_bench: OSTree skipped: $ostree_missing" >&2

# --- helpers -------------------------------------------------------------------

# fetch NAME VERSION: prints the directory of the unpacked release.
fetch() {
  local name="$1" version="$2" flat
  flat="$(echo "$name" | tr -d '@' | tr '/' '-')-$version"
  local dir="$work/trees/$flat"
  if [ ! -d "$dir" ]; then
    local tgz
    tgz="$(cd "$work/pkgs" && npm pack --silent "$name@$version" | tail -1)"
    mkdir -p "$dir.tmp"
    tar -xzf "$work/pkgs/$tgz" -C "$dir.tmp" --strip-components=1
    mv "$dir.tmp" "$dir"
  fi
  echo "$dir"
}

# A tar of a tree that depends on nothing but its content and names.
tree_tar() { tar -C "$1" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - .; }

# timed PREP CMD: the median wall time in seconds of CMD over $runs runs,
# PREP run untimed before each; "-" (a peer skipped) when CMD fails.
timed() {
  local prep="$1" cmd="$2" k t0 t1 times=()
  for ((k = 0; k < runs; k++)); do
    eval "$prep"
    t0=$(date +%s.%N)
    if ! eval "$cmd" >&2; then
      echo "trees_bench: failed, left out: $cmd" >&2
      echo -
      return
    fi
    t1=$(date +%s.%N)
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]}'
}

# gnu_time CMD...: runs it, prints "seconds peak_kb".
gnu_time() {
  /usr/bin/time -f "%e %M" -o "$work/time.out" "$@" >/dev/null 2>&1
  cat "$work/time.out"
}

# best NAME=VALUE...: prints "VALUE NAME" of the smallest value; "-" stands
# for a peer that was skipped.
best() {
  local kv bn="" bv=""
  for kv in "$@"; do
    [ "${kv#*=}" = - ] && continue
    if [ -z "$bv" ] || awk -v a="${kv#*=}" -v b="$bv" 'BEGIN { exit !(a < b) }'; then bv="${kv#*=}"; bn="${kv%%=*}"; fi
  done
  echo "$bv $bn"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "—" }'; }

kb() { [ "$1" = - ] && { echo "—"; return; }; awk -v b="$1" 'BEGIN { if (b < 10000) printf "%d B", b; else if (b < 10000000) printf "%.1f KB", b / 1000; else printf "%.2f MB", b / 1e6 }'; }

size_rows=()
build_rows=()
apply_rows=()
ratio_rows=()

for pair in "${pairs[@]}"; do
  read -r name v1 v2 <<<"$pair"
  if [ "${name#deb:}" != "$name" ]; then
    name="${name#deb:}"
    old="$(fetch_deb "$name" "$v1" "$work")"
    new="$(fetch_deb "$name" "$v2" "$work")"
  else
    old="$(fetch "$name" "$v1")"
    new="$(fetch "$name" "$v2")"
  fi
  label="$name $v1 → $v2"
  echo "== $label" >&2
  out="$work/out"
  rm -rf "$out"
  mkdir -p "$out"

  # What differs, by path.
  (cd "$old" && find . -type f | sort) >"$out/old.list"
  (cd "$new" && find . -type f | sort) >"$out/new.list"
  comm -12 "$out/old.list" "$out/new.list" | while read -r f; do
    cmp -s "$old/$f" "$new/$f" || echo "$f"
  done >"$out/changed.list"
  comm -13 "$out/old.list" "$out/new.list" >"$out/added.list"
  comm -23 "$out/old.list" "$out/new.list" >"$out/deleted.list"
  nfiles=$(wc -l <"$out/new.list")
  nchanged=$(wc -l <"$out/changed.list")
  nadded=$(wc -l <"$out/added.list")
  ndeleted=$(wc -l <"$out/deleted.list")
  treesize=$(du -sb "$new" | cut -f1)

  # Ours.
  read -r ours_s ours_kb <<<"$(gnu_time "$build" --quiet --force "$old" "$new" -o "$out/update")"
  ours=$(( $(stat -c %s "$out/update") - $(stat -c %s "$engine") ))
  ours_file=$(stat -c %s "$out/update")
  # The base format carries no links: a tree with links is built without them.
  compat_note=""
  if ! "$build" --quiet --force --compat "$old" "$new" -o "$out/update-compat" >/dev/null 2>&1; then
    "$build" --quiet --force --compat --skip-special "$old" "$new" -o "$out/update-compat" >/dev/null 2>&1
    compat_note=" (links left out)"
  fi
  compat=$(( $(stat -c %s "$out/update-compat") - $(stat -c %s "$engine") ))

  # xdelta3 of the tars.
  tree_tar "$old" >"$out/old.tar"
  tree_tar "$new" >"$out/new.tar"
  read -r xd_s xd_kb <<<"$(gnu_time xdelta3 -e -9 -f -s "$out/old.tar" "$out/new.tar" "$out/xd")"
  xd=$(stat -c %s "$out/xd")

  # zstd's dictionary mode over the tars, its window as large as the old tar.
  wlog=$(awk -v n="$(stat -c %s "$out/old.tar")" 'BEGIN { w = 10; while (2 ^ w < n && w < 31) w++; print w }')
  read -r zs_s zs_kb <<<"$(gnu_time zstd -q -f -19 --long="$wlog" --patch-from="$out/old.tar" "$out/new.tar" -o "$out/zs")"
  zs=$(stat -c %s "$out/zs")

  # bsdiff of each changed file; bzip2 -9 of each added one.
  bs=0; bs_s=0; bs_kb=0; k=0
  while read -r f; do
    k=$((k + 1))
    read -r s m <<<"$(gnu_time bsdiff "$old/$f" "$new/$f" "$out/bs.$k")"
    bs=$((bs + $(stat -c %s "$out/bs.$k")))
    bs_s=$(awk -v a="$bs_s" -v b="$s" 'BEGIN { print a + b }')
    [ "$m" -gt "$bs_kb" ] && bs_kb=$m
  done <"$out/changed.list"
  while read -r f; do
    bs=$((bs + $(bzip2 -9 -c "$new/$f" | wc -c)))
  done <"$out/added.list"

  # rsync batch, as written and compressed.
  rm -rf "$out/rsync-dest"
  cp -a "$old" "$out/rsync-dest"
  rsync -a --delete --only-write-batch="$out/batch" "$new/" "$out/rsync-dest/"
  rs=$(stat -c %s "$out/batch")
  rsz=$(zstd -q -19 -c "$out/batch" | wc -c)

  # HDiffPatch's directory diff.
  hd=- hd_s=- hd_kb=-
  if [ -z "$hdiff_missing" ]; then
    read -r hd_s hd_kb <<<"$(gnu_time "$hdiffz" -m -d -c-zstd-22-27 "$old" "$new" "$out/hd")"
    hd=$(stat -c %s "$out/hd")
  fi

  # OSTree: the old commit is the installation's; the vendor commits the new
  # tree and writes the delta (timed).
  os=- os_s=- os_kb=-
  if [ -z "$ostree_missing" ]; then
    ostree_old "$old" "$out"
    read -r os_s os_kb <<<"$(gnu_time bash -c ". '$here/peers.sh'; ostree_delta '$new' '$out'")"
    os=$(stat -c %s "$out/ostree.delta")
  fi

  # Whole new tree compressed.
  gz=$(gzip -9 -c "$out/new.tar" | wc -c)
  xz=$(xz -9 -T1 -c "$out/new.tar" | wc -c)

  read -r best_size best_size_name <<<"$(best xdelta3="$xd" zstd="$zs" bsdiff="$bs" rsync+zstd="$rsz" HDiffPatch="$hd" OSTree="$os")"
  size_ratio=$(ratio "$ours" "$best_size")
  size_rows+=("| $label | $(kb "$treesize"), $nfiles files: $nchanged changed, $nadded added, $ndeleted deleted | **$(kb "$ours")** | $(kb "$compat")$compat_note | $(kb "$xd") | $(kb "$zs") | $(kb "$bs") | $(kb "$hd") | $(kb "$os") | $(kb "$rs"), $(kb "$rsz") | $size_ratio ($best_size_name) | $(kb "$ours_file") | $(kb "$xz") |")
  st() { [ "$1" = - ] && { echo "—"; return; }; echo "$1 s, $(($2 / 1024)) MB"; }
  build_time_ratio=$(ratio "$ours_s" "$hd_s")
  build_mem_ratio=$(ratio "$ours_kb" "$hd_kb")
  [ "$hd" = - ] && build_time_ratio="—" build_mem_ratio="—"
  build_rows+=("| $label | $ours_s s, $((ours_kb / 1024)) MB | $(st "$xd_s" "$xd_kb") | $(st "$zs_s" "$zs_kb") | $(printf '%.2f' "$bs_s") s, $((bs_kb / 1024)) MB | $(st "$hd_s" "$hd_kb") | $(st "$os_s" "$os_kb") | $build_time_ratio, $build_mem_ratio |")

  # Apply. Every run starts from a fresh copy of the old tree (not timed).
  scratch="$out/apply"
  ours_apply=$(timed "rm -rf '$scratch'; cp -a '$old' '$scratch'" "(cd '$scratch' && '$out/update' >/dev/null 2>&1)")
  diff -r --no-dereference "$scratch" "$new" >/dev/null || { echo "trees_bench: the update did not give the new tree for $label" >&2; exit 1; }
  xd_apply=$(timed "rm -rf '$scratch'; mkdir '$scratch'" "xdelta3 -d -c -s '$out/old.tar' '$out/xd' | tar -x -C '$scratch'")
  rs_apply=$(timed "rm -rf '$scratch'; cp -a '$old' '$scratch'" "rsync -a --delete --read-batch='$out/batch' '$scratch/'")
  cp_apply=$(timed "rm -rf '$scratch'" "cp -a '$new' '$scratch'")
  hp_apply=-
  if [ -z "$hdiff_missing" ]; then
    hp_apply=$(timed "rm -rf '$scratch'" "'$hpatchz' '$old' '$out/hd' '$scratch' >/dev/null")
  fi
  os_apply=-
  if [ -z "$ostree_missing" ]; then
    os_apply=$(timed "rm -rf '$scratch' '$scratch-repo'; cp -a '$out/ostree-old' '$scratch-repo'" "ostree_apply '$out' '$scratch-repo' '$scratch'")
    [ "$os_apply" = - ] || diff -r --no-dereference "$scratch" "$new" >/dev/null || echo "trees_bench: OSTree's checkout differs from the new tree for $label" >&2
  fi
  cat "$out/changed.list" "$out/added.list" >"$out/written.list"
  cat_apply=$(timed "rm -rf '$scratch'; mkdir '$scratch'" "'$work/trees_catfsync' '$new' '$scratch' '$out/written.list'")
  floor_apply=$(timed "rm -rf '$scratch'; cp -a '$old' '$scratch'" "'$floor' '$new' '$scratch' '$out/written.list' '$out/deleted.list'")
  read -r best_apply best_apply_name <<<"$(best xdelta3="$xd_apply" rsync="$rs_apply" hpatchz="$hp_apply" OSTree="$os_apply")"
  apply_ratio=$(ratio "$ours_apply" "$best_apply")
  secs() { [ "$1" = - ] && echo "—" || echo "$1 s"; }
  apply_rows+=("| $label | $ours_apply s | $xd_apply s | $rs_apply s | $(secs "$hp_apply") | $(secs "$os_apply") | $cp_apply s | $cat_apply s | $floor_apply s | $apply_ratio ($best_apply_name) |")
  ratio_rows+=("| $label | $size_ratio ($best_size_name) | $apply_ratio ($best_apply_name) | $(ratio "$ours_apply" "$floor_apply") | $build_time_ratio | $build_mem_ratio |")
  rm -rf "$scratch" "$scratch-repo" "$out/rsync-dest" "$out/ostree-old" "$out/ostree-full"
done

section() {
  echo "## Trees: updates of real releases"
  echo
  echo "Measured by \`bench/trees_bench.sh\` on $(date -u +%Y-%m-%d), $(nproc) cores, $(uname -sr);"
  echo "releases fetched with \`npm pack\`. Sizes in bytes of what is downloaded besides the"
  echo "engine: for us the package appended to the engine ($(kb "$(stat -c %s "$engine")") of static engine once"
  echo "per update file); bsdiff is the sum over changed files, plus bzip2 -9 of added files."
  echo "Ratio: ours over the best peer of the row (named; below 1: smaller than all of them)."
  echo "Update file: the whole self-applying file, engine included. OSTree: static delta, parts"
  echo "inline, of two commits in a bare-user repository. rsync: the batch, then compressed with zstd -19."
  echo
  echo "| Pair | New tree | Parvane | Parvane --compat | xdelta3 -9 (tars) | zstd -19 --long --patch-from (tars) | bsdiff per file | HDiffPatch | OSTree | rsync batch, zstd -19 | Ratio (best peer) | Update file | tar.xz -9 |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${size_rows[@]}"
  echo
  echo "Build: wall time and peak memory (bsdiff: total time, largest peak; OSTree: the commit of"
  echo "the new tree and the delta). Last column: ours over HDiffPatch's, time and peak memory."
  echo
  echo "| Pair | parvane-build | xdelta3 -e -9 | zstd -19 --patch-from | bsdiff | hdiffz -m -d -c-zstd-22-27 | OSTree | Ours / HDiffPatch |"
  echo "|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${build_rows[@]}"
  echo
  echo "Apply: median of $runs runs, warm caches. Ours includes its fsync of every file written"
  echo "and of its directories; so does OSTree's (apply-offline, then a checkout of hard links);"
  echo "hpatchz, xdelta3 and rsync flush nothing. The floors are \`cp -a\` of the whole new tree,"
  echo "\`cat\` with \`fsync\` of the new versions of the files that change, and the 8-thread floor"
  echo "(\`bench/apply_floor.cpp\`: each such file to an unnamed temporary beside its target, fsync,"
  echo "link, rename, directories flushed). Ratio: ours over the fastest peer (named)."
  echo
  echo "| Pair | Parvane update | xdelta3 -d \\| tar x | rsync --read-batch | hpatchz | OSTree | cp -a (floor) | cat + fsync (floor) | 8-thread floor | Ratio (fastest peer) |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${apply_rows[@]}"
  echo
  echo "Ours against the peers, per pair: size over the best peer's, apply time over the fastest"
  echo "peer's and over the 8-thread floor, build time and peak memory over HDiffPatch's."
  echo
  echo "| Pair | Size / best peer | Apply / fastest peer | Apply / 8-thread floor | Build time / HDiffPatch | Peak memory / HDiffPatch |"
  echo "|---|---|---|---|---|---|"
  printf '%s\n' "${ratio_rows[@]}"
  [ -z "$hdiff_missing" ] || { echo; echo "HDiffPatch skipped: $hdiff_missing."; }
  [ -z "$ostree_missing" ] || { echo; echo "OSTree skipped: $ostree_missing."; }
  cat <<'NOTES'

Reading the figures. Each changed file is written as the smaller of the forward patch and a
delta entry (`docs/format-delta.md`), an added file whose content old files hold as a delta from
them or else whole. By default the package carries the format extension
(`docs/format-extension.md`: the package digest, SHA-256 of the old and new version of every
update and add, links, modes, exact times); `--compat` writes the base format alone and no
deltas. The extension's share of each package is in "The extension" below. Times are from one
machine that may be shared: compare the columns of one run, not runs of different days.
NOTES
}

section
if [ "$readme" = 1 ]; then
  file="$here/README.md"
  readme_section "$file" "trees benchmark" "$(section)"
  echo "trees_bench: wrote the trees section of $file" >&2
fi
