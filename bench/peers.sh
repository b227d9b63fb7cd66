# Sourced by bench/trees_bench.sh, bench/apply_bench.sh and bench/build_bench.sh:
# the peers that need more than one command, the Debian pairs and npm releases.
#
#   HDiffPatch  hdiffz and hpatchz, built, in ../shared/peers/ beside the
#               project (PARVANE_PEERS=DIR for another folder); skipped, with
#               the reason in $hdiff_missing, when they are absent or do not run.
#   OSTree      Debian's ostree (bench group of tools/packages.txt): both trees
#               committed to a bare-user repository, a static delta between the
#               two commits; applied to a copy of a repository that holds the
#               old commit alone, with `static-delta apply-offline`, then a
#               checkout of the new commit (hard links into the repository, as
#               a deployment is made).
#   deb:NAME    a pair of Debian packages: `apt-get download` of both versions,
#               unpacked with `dpkg-deb -x`.

hdiff_dir="${PARVANE_PEERS:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/shared/peers}"
hdiffz="$hdiff_dir/hdiffz"
hpatchz="$hdiff_dir/hpatchz"
hdiff_missing=""
if [ ! -x "$hdiffz" ] || [ ! -x "$hpatchz" ]; then
  hdiff_missing="no hdiffz and hpatchz in $hdiff_dir"
elif ! "$hdiffz" -v >/dev/null 2>&1 || ! "$hpatchz" -v >/dev/null 2>&1; then
  hdiff_missing="$hdiffz does not run here (ldd: $(ldd "$hdiffz" 2>&1 | grep -c 'not found') libraries not found)"
fi
ostree_missing=""
command -v ostree >/dev/null || ostree_missing="no ostree on the PATH"

# fetch_deb NAME VERSION ROOT: prints the directory of the unpacked package,
# ROOT/trees/deb-NAME-VERSION (the .deb is kept in ROOT/debs).
fetch_deb() {
  local name="$1" version="$2" root="$3" dir deb
  dir="$root/trees/deb-$name-$version"
  if [ ! -d "$dir" ]; then
    mkdir -p "$root/debs"
    deb="$(ls "$root/debs/${name}_${version//:/%3a}_"*.deb 2>/dev/null | head -1 || true)"
    if [ -z "$deb" ]; then
      (cd "$root/debs" && apt-get download -q "$name=$version" >/dev/null)
      deb="$(ls "$root/debs/${name}_${version//:/%3a}_"*.deb | head -1)"
    fi
    mkdir -p "$dir.tmp"
    dpkg-deb -x "$deb" "$dir.tmp"
    mv "$dir.tmp" "$dir"
  fi
  echo "$dir"
}

# ostree_old OLD OUT: OUT/ostree-old, a bare-user repository whose branch
# "old" is the tree OLD (what the installation holds before the update).
ostree_old() {
  local old="$1" out="$2"
  rm -rf "$out/ostree-old"
  ostree --repo="$out/ostree-old" init --mode=bare-user
  ostree --repo="$out/ostree-old" commit --branch=old --tree=dir="$old" --no-xattrs >/dev/null
}

# ostree_delta NEW OUT: the vendor's side, timed by the callers. In a copy of
# OUT/ostree-old (OUT/ostree-full) commits NEW as branch "new" and writes the
# static delta from old to new, parts inline and no object left to fetch
# whole (an offline delta cannot fetch), to OUT/ostree.delta; the new
# commit's checksum goes to OUT/ostree.commit.
ostree_delta() {
  local new="$1" out="$2"
  rm -rf "$out/ostree-full" "$out/ostree.delta"
  cp -a "$out/ostree-old" "$out/ostree-full"
  ostree --repo="$out/ostree-full" commit --branch=new --tree=dir="$new" --no-xattrs >/dev/null
  ostree --repo="$out/ostree-full" static-delta generate --from=old --to=new --inline --min-fallback-size=0 \
    --filename="$out/ostree.delta" >/dev/null 2>"$out/ostree-delta.log"
  ostree --repo="$out/ostree-full" rev-parse new >"$out/ostree.commit"
}

# ostree_apply OUT REPO DEST: the user's side. REPO is a copy of
# OUT/ostree-old; the new tree is checked out to DEST.
ostree_apply() {
  local out="$1" repo="$2" dest="$3"
  ostree --repo="$repo" static-delta apply-offline "$out/ostree.delta" >/dev/null
  ostree --repo="$repo" checkout -U "$(cat "$out/ostree.commit")" "$dest"
}

# fetch_npm NAME VERSION ROOT: prints the directory of the unpacked npm
# release, ROOT/trees/NAME-VERSION without @ and / (the tarball is kept in
# ROOT/pkgs).
fetch_npm() {
  local name="$1" version="$2" root="$3" flat dir tgz
  flat="$(echo "$name" | tr -d '@' | tr '/' '-')-$version"
  dir="$root/trees/$flat"
  if [ ! -d "$dir" ]; then
    command -v npm >/dev/null || { echo "fetch_npm: npm is needed for $name" >&2; return 1; }
    mkdir -p "$root/pkgs"
    tgz="$(cd "$root/pkgs" && npm pack --silent "$name@$version" | tail -1)"
    mkdir -p "$dir.tmp"
    tar -xzf "$root/pkgs/$tgz" -C "$dir.tmp" --strip-components=1
    mv "$dir.tmp" "$dir"
  fi
  echo "$dir"
}
