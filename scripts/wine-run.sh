#!/usr/bin/env bash
# Runs a Windows console program under wine64, headless: no X display, wine's
# own messages off, a private wine prefix (created on first use).
#
#   scripts/wine-run.sh --prefix DIR program.exe [arguments...]
#
# The program's own exit code is returned. DLLs are found beside the program.
set -euo pipefail

prefix=""
if [ "${1:-}" = "--prefix" ]; then
  prefix="$2"
  shift 2
fi
if [ $# -lt 1 ]; then
  echo "usage: $0 [--prefix DIR] program.exe [arguments...]" >&2
  exit 2
fi

wine="${QVMDB_WINE:-}"
if [ -z "$wine" ]; then
  wine="$(command -v wine64 || true)"
fi
if [ -z "$wine" ] && [ -x /usr/lib/wine/wine64 ]; then
  wine=/usr/lib/wine/wine64  # Debian's wine64 without the wine wrapper package
fi
if [ -z "$wine" ]; then
  echo "wine64 not found (Debian package wine64)" >&2
  exit 2
fi

if [ -z "$prefix" ]; then
  prefix="${WINEPREFIX:-$(cd "$(dirname "$1")" && pwd)/wine-prefix}"
fi
mkdir -p "$(dirname "$prefix")"
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs: console programs need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# The first program makes the prefix; programs started at the same time
# (ctest -j) wait for it instead of making it twice.
if [ ! -f "$prefix/.made" ]; then
  (
    flock 9
    if [ ! -f "$prefix/.made" ]; then
      "$wine" wineboot --init >/dev/null 2>&1 || true
      # wineboot returns while the prefix is still being set up; a program
      # started before that ends can hang for good, so wait for the wine
      # server of the prefix to finish and exit first.
      server="$(dirname "$wine")/wineserver"
      [ -x "$server" ] || server="$(command -v wineserver || true)"
      if [ -n "$server" ]; then
        "$server" -w || true
      fi
      touch "$prefix/.made"
    fi
  ) 9>"$prefix.lock"
fi

exec "$wine" "$@"
