#!/usr/bin/env bash
# The installed tree: `cmake --install` into a scratch prefix puts the builder,
# the engine, the manuals and the bash completion in their places; moved
# elsewhere as a whole, the installed builder still finds its engine (relative
# to itself, not to the build folder or the prefix) and writes an update that
# applies; the completion offers the options that --help lists.
#
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1" src="$2"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/parvane-install.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

cmake --install "$build" --prefix "$scratch/prefix" >"$scratch/install.log" || { cat "$scratch/install.log"; exit 1; }
for f in bin/parvane-build libexec/parvane/parvane-engine share/man/man1/parvane-build.1.gz \
         share/man/man1/parvane-update.1.gz share/bash-completion/completions/parvane-build; do
  [ -f "$scratch/prefix/$f" ] || fail "not installed: $f"
done
for page in parvane-build.1 parvane-update.1; do
  gzip -dc "$scratch/prefix/share/man/man1/$page.gz" | cmp -s - "$src/man/$page" || fail "$page: not the source's page"
done
[ -x "$scratch/prefix/bin/parvane-build" ] && [ -x "$scratch/prefix/libexec/parvane/parvane-engine" ] ||
  fail "the programs are not executable"
[ $failed = 0 ] || exit 1

# Moved after the install, the tree must work where it lands.
mv "$scratch/prefix" "$scratch/moved"
builder="$scratch/moved/bin/parvane-build"

# A small release pair: a changed file, an added one, a deleted one, a new
# directory, and a file left as it is.
old="$scratch/old" new="$scratch/new"
mkdir -p "$old/lib" "$new/lib" "$new/share/doc"
seq 1 3000 > "$old/lib/data.txt"
{ seq 1 1500; echo changed; seq 1501 3000; } > "$new/lib/data.txt"
echo "same" > "$old/README" && cp "$old/README" "$new/README"
echo "gone" > "$old/obsolete"
echo "new" > "$new/share/doc/NEWS"

"$builder" -q --title "Install test" "$old" "$new" -o "$scratch/update" || fail "the installed builder failed"
"$builder" inspect --list "$scratch/update" > "$scratch/inspect.txt" || fail "the installed builder's inspect failed"
grep -q "NEWS" "$scratch/inspect.txt" || fail "inspect does not list the added file"
cp -a "$old" "$scratch/installation"
status=0
(cd "$scratch/installation" && "$scratch/update" >/dev/null 2>"$scratch/apply.log") || status=$?
[ $status = 0 ] || { fail "the update ended with status $status"; cat "$scratch/apply.log"; }
diff -r -x _PARVANE.UND "$scratch/installation" "$new" >/dev/null || fail "the updated tree differs from the new one"

# Without its engine the installed builder must fail, not take one from
# elsewhere (the build folder).
mv "$scratch/moved/libexec/parvane/parvane-engine" "$scratch/engine.away"
if "$builder" -q "$old" "$new" -o "$scratch/update2" 2>/dev/null; then
  fail "the builder wrote an update without the installed engine"
fi
mv "$scratch/engine.away" "$scratch/moved/libexec/parvane/parvane-engine"

# The completion, in a plain bash: what it offers for the words typed, as
# bash splits them (--output=FILE is the three words --output, = and FILE).
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _parvane_build
           printf "%s\n" "${COMPREPLY[@]}" | sort -u' _ \
    "$scratch/moved/share/bash-completion/completions/parvane-build" "$@"
}
long_help="$("$builder" --help | sed -nE 's/^ {2,8}(-[^ ].*)$/\1/p' | sed 's/  .*$//' |
  grep -oE -- '--[a-z][a-z-]*' | grep -vxE -- '--json|--list' | sort -u)"
offered="$(complete_words parvane-build --)"
[ "$offered" = "$long_help" ] ||
  fail "completion of --: $(comm -3 <(echo "$long_help") <(echo "$offered") | tr -s '\n\t' '  ')"
cd "$scratch"
while IFS='|' read -r expected words; do
  read -r -a w <<<"$words"
  [ "${words: -1}" = " " ] && w+=("")
  got="$(complete_words "${w[@]}" | tr '\n' ' ' | sed 's/ $//')"
  [ "$got" = "$expected" ] || fail "completion of '$words': '$got', not '$expected'"
done <<'CASES'
inspect installation|parvane-build ins
--json|parvane-build inspect --j
--list|parvane-build inspect --l
--help|parvane-build inspect --he
update|parvane-build inspect upd
1 2 3 4 5 6 7 8 9|parvane-build --level 
old|parvane-build --from ol
old|parvane-build --output = ol
new|parvane-build old ne
|parvane-build --title 
CASES

[ $failed = 0 ] && echo "the installed tree builds an update that applies"
exit $failed
