#!/usr/bin/env bash
# The whole test suite, from a fresh machine: installs what the build and the
# tests need (tools/setup.sh), the engines for the other Linux targets and
# their emulators among them, then builds and tests three times: with
# warnings as errors, under AddressSanitizer and UndefinedBehaviorSanitizer,
# and with clang and assertions on.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh --configure ci build build test cross
tools/setup.sh --configure asan build-asan build test cross
tools/setup.sh --configure clang-assert build-clang build test cross
cmake --workflow --preset ci
cmake --workflow --preset asan
cmake --workflow --preset clang-assert
