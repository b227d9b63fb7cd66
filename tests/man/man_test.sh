#!/usr/bin/env bash
# The manuals against the programs: each page passes mandoc's linter, and the
# options it lists are the options that the program's --help lists, no more
# and no fewer; the update's page also lists the engine's exit statuses.
#
#   man_test.sh SOURCE_DIR BIN_DIR SKIP_DIR
set -euo pipefail
src="$1" bin="$2" skip="$3"

if ! command -v mandoc >/dev/null 2>&1; then
  mkdir -p "$skip"
  echo "man_pages: mandoc is missing: apt-get install mandoc" > "$skip/man_pages.txt"
  echo "mandoc is missing: apt-get install mandoc"
  exit 77
fi

failed=0
fail() { echo "FAIL: $*"; failed=1; }

# Options in --help: the lines that begin with a few spaces and a dash, up to
# the gap before their description ("  -o, --output UPDATE   the update",
# "      --from OLD_DIR   an old release").
help_options() {
  sed -nE 's/^ {2,8}(-[^ ].*)$/\1/p' | sed 's/  .*$//' |
    grep -oE -- '(^|[ ,])--?[A-Za-z0-9][A-Za-z0-9-]*' | tr -d ' ,' | sort -u
}
# Options in a page: every Fl of the items of its OPTIONS section.
man_options() {
  sed -n '/^\.Sh OPTIONS/,/^\.Sh /p' "$1" | grep '^\.It ' |
    grep -oE 'Fl (\\-)?[A-Za-z0-9][A-Za-z0-9-]*' | sed 's/^Fl //; s/^\\-/-/; s/^/-/' | sort -u
}
# Exit statuses in --help: the lines "  N    meaning" after "Exit status:".
help_statuses() { sed -n '/^Exit status:/,$p' | grep -oE '^  [0-9]+ ' | tr -d ' ' | sort -u; }
man_statuses() { sed -n '/^\.Sh EXIT STATUS/,/^\.Sh /p' "$1" | sed -n 's/^\.It \([0-9][0-9]*\)$/\1/p' | sort -u; }

# Two lists must hold the same words; prints what each has alone.
same() {
  local what="$1" a="$2" b="$3"
  if [ "$a" != "$b" ]; then
    fail "$what differ: only in --help: $(comm -23 <(echo "$a") <(echo "$b") | tr '\n' ' ')," \
      "only in the page: $(comm -13 <(echo "$a") <(echo "$b") | tr '\n' ' ')"
  elif [ -z "$a" ]; then
    fail "$what: none found"
  fi
}

for page in "$src"/man/*.1; do
  mandoc -T lint -W warning "$page" || fail "$page: mandoc -T lint"
done

build_page="$src/man/parvane-build.1"
update_page="$src/man/parvane-update.1"
builder_help="$("$bin/parvane-build" --help)"
# The bare engine carries its texts: its --help needs no package.
engine_help="$("$bin/parvane-engine" --help)"

same "parvane-build's options" "$(help_options <<<"$builder_help")" "$(man_options "$build_page")"
same "the update's options" "$(help_options <<<"$engine_help")" "$(man_options "$update_page")"
same "the update's exit statuses" "$(help_statuses <<<"$engine_help")" "$(man_statuses "$update_page")"
# The subcommand, in the usage and in the page's COMMANDS.
grep -q '^       parvane-build inspect' <<<"$builder_help" || fail "--help names no inspect"
grep -q '^\.It Cm inspect' "$build_page" || fail "the page names no inspect"

# The checks above must see a difference: a page with one option more.
extra="$(mktemp)"
trap 'rm -f "$extra"' EXIT
sed 's/^\.It Fl \\-compat$/&\n.It Fl \\-not-an-option/' "$build_page" > "$extra"
[ "$(man_options "$extra")" != "$(man_options "$build_page")" ] || fail "an extra option went unseen"

[ $failed = 0 ] && echo "the manuals agree with --help"
exit $failed
