#!/usr/bin/env bash
# Installs the Debian packages that the given groups of tools/packages.txt
# need and are missing, and configures a build folder that a failed or moved
# configure left unusable.
#
#   tools/setup.sh GROUP...                 install what the groups need
#   tools/setup.sh --configure PRESET DIR GROUP...
#                                           and then configure PRESET, whose
#                                           build folder is DIR, afresh when
#                                           DIR is unusable
#
# On Debian as root it installs what is missing with apt-get, quietly, saying
# what it installs. Elsewhere it prints the command to run and stops (status
# 1). PARVANE_NO_SETUP=1 skips the package check for those who provide the
# tools some other way.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"

preset=""
dir=""
if [ "${1:-}" = "--configure" ]; then
  preset="${2:?--configure needs a preset and its build folder}"
  dir="${3:?--configure needs a preset and its build folder}"
  shift 3
fi
[ $# -gt 0 ] || { echo "usage: tools/setup.sh [--configure PRESET DIR] GROUP..." >&2; exit 2; }

# The packages of the groups asked for, in the list's order.
wanted=()
commands=()
while read -r package group command _; do
  case "$package" in ''|'#'*) continue ;; esac
  case "$command" in '#'*) command="" ;; esac
  for g in "$@"; do
    if [ "$group" = "$g" ]; then wanted+=("$package"); commands+=("$command"); fi
  done
done < "$top/tools/packages.txt"

if [ "${PARVANE_NO_SETUP:-0}" != 1 ]; then
  if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
    echo "setup: this is not a Debian system, so the packages cannot be checked." >&2
    echo "setup: install the equivalents of these Debian packages: ${wanted[*]}" >&2
    echo "setup: then run again with PARVANE_NO_SETUP=1." >&2
    exit 1
  fi
  missing=()
  for i in "${!wanted[@]}"; do
    p="${wanted[$i]}" c="${commands[$i]}"
    if [ -n "$c" ] && command -v "$c" >/dev/null 2>&1; then continue; fi
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" != 0 ]; then
      echo "setup: these packages are missing: ${missing[*]}" >&2
      echo "setup: install them with:" >&2
      echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
      exit 1
    fi
    # A package of another architecture (musl-dev:arm64) needs that
    # architecture enabled before apt-get reads the lists.
    for p in "${missing[@]}"; do
      case "$p" in *:*) ;; *) continue ;; esac
      arch="${p##*:}"
      if [ "$arch" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        echo "setup: enabling the $arch architecture (dpkg --add-architecture $arch)"
        dpkg --add-architecture "$arch"
      fi
    done
    log="$(mktemp "${TMPDIR:-/tmp}/parvane-setup.XXXXXX")"
    echo "setup: installing ${missing[*]} (apt-get; log in $log)"
    export DEBIAN_FRONTEND=noninteractive
    if ! { apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
      tail -n 20 "$log" >&2
      echo "setup: apt-get failed; the whole log is $log" >&2
      exit 1
    fi
    rm -f "$log"
  fi
fi

# A configure that failed, or a build folder made for another checkout or
# generator, leaves a cache that the next configure refuses: start afresh.
if [ -n "$preset" ]; then
  cd "$top"
  log="$(mktemp "${TMPDIR:-/tmp}/parvane-configure.XXXXXX")"
  if ! cmake --preset "$preset" >"$log" 2>&1; then
    if [ -f "$dir/CMakeCache.txt" ]; then
      echo "setup: $dir/ cannot be configured as it is; configuring it afresh"
      rm -rf "$dir"
      cmake --preset "$preset" >"$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; exit 1; }
    else
      cat "$log" >&2
      rm -f "$log"
      exit 1
    fi
  fi
  rm -f "$log"
fi
