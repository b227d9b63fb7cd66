#!/bin/sh
# Run by ctest after the tests (CTestCustom.cmake): prints why tests skipped,
# from the files that tests/support/oracles.h writes into the skip folder.
dir="$1"
set -- "$dir"/*.txt
[ -f "$1" ] || exit 0
echo "Tests skipped for a missing tool:"
cat "$@" | sed 's/^/  /'
