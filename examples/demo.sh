#!/usr/bin/env bash
# The demo: builds the project if needed, builds an update from the two
# versions of the sample program in examples/old and examples/new, applies it
# to a scratch copy of the old version, and shows that the copy now equals
# the new version.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
# PARVANE_BIN_DIR picks other built programs (default: the README build).
bin="${PARVANE_BIN_DIR:-$top/build/bin}"

if [ -z "${PARVANE_BIN_DIR:-}" ]; then
  # Installs what the build needs when it is missing, configures again when
  # build/ is missing or unusable; the build is incremental, so when nothing
  # changed it only checks.
  "$top/tools/setup.sh" --configure default "$top/build" build
  echo "== Building Parvane (cmake --preset default; cmake --build --preset default)"
  (cd "$top" && cmake --build --preset default --target parvane-build parvane-engine >/dev/null)
fi

scratch="$(mktemp -d "${TMPDIR:-/tmp}/parvane-demo.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

echo
echo "== Building the update: parvane-build --verbose examples/old examples/new -o UPDATE"
"$bin/parvane-build" --verbose --title "Notepad Lite 2.0 -> 2.1" "$here/old" "$here/new" -o "$scratch/UPDATE"

echo
echo "== What it will do: parvane-build inspect UPDATE"
"$bin/parvane-build" inspect "$scratch/UPDATE"

echo
echo "== Applying it in a copy of examples/old"
cp -R "$here/old" "$scratch/install"
status=0
(cd "$scratch/install" && "$scratch/UPDATE") || status=$?
echo
echo "== The engine ended with status $status"

echo
# The engine keeps the old versions in _PARVANE.UND, so that UPDATE --undo
# can put them back; the folder is the engine's own, not the program's.
echo "== Comparing the updated copy with examples/new: diff -r -x _PARVANE.UND"
if diff -r -x _PARVANE.UND "$scratch/install" "$here/new"; then
  echo "The updated copy equals the new version."
else
  echo "The updated copy differs from the new version." >&2
  exit 1
fi

echo
echo "== Taking it back: UPDATE --undo"
(cd "$scratch/install" && "$scratch/UPDATE" --undo) || status=$?
echo
echo "== Comparing the copy with examples/old: diff -r"
if diff -r "$scratch/install" "$here/old"; then
  echo "The copy equals the old version again."
else
  echo "The copy differs from the old version." >&2
  exit 1
fi
