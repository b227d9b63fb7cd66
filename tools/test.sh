#!/usr/bin/env bash
# The whole test suite, from a fresh machine: installs what the build and the
# tests need (tools/setup.sh), then builds and tests twice: with warnings as
# errors, and under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh --configure ci build build test
tools/setup.sh --configure asan build-asan build test
cmake --workflow --preset ci
cmake --workflow --preset asan
