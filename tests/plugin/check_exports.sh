#!/usr/bin/env bash
# The plug-in exports exactly its four entry points and needs no library
# beyond the C/C++ runtime and our own (z_os, mdb).
set -euo pipefail
library="$1"
exported="$(nm -D --defined-only "$library" | awk '$2 ~ /^[TtWw]$/ {print $3}' | sort | tr '\n' ' ')"
expected="GetMDBDependSvr GetMDBInfo GetMDBInstance MDBInit "
if [ "$exported" != "$expected" ]; then
  echo "exported functions: '$exported', expected '$expected'" >&2
  exit 1
fi
others="$(nm -D --defined-only "$library" | awk '$2 !~ /^[TtWwAa]$/ {print $3}')"
if [ -n "$others" ]; then
  echo "further exported symbols: $others" >&2
  exit 1
fi
# Sanitizer runtimes are allowed in sanitizer builds.
unexpected="$(ldd "$library" | awk '{print $1}' \
  | grep -v -E '^(linux-vdso\.so|/lib64/ld-linux|libc\.so|libm\.so|libgcc_s\.so|libstdc\+\+\.so|libz_os\.so|libmdb\.so|libasan\.so|libubsan\.so|libtsan\.so|libpthread\.so|libdl\.so)' || true)"
if [ -n "$unexpected" ]; then
  echo "unexpected libraries: $unexpected" >&2
  exit 1
fi
echo "exports and dependencies as expected"
