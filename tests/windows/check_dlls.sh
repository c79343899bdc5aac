#!/usr/bin/env bash
# The Windows delivery: qvmdb.dll exports exactly its four entry points and
# imports only z_os.dll, mdb.dll, the C runtime and Windows' own libraries;
# z_os.dll and mdb.dll import only the C runtime and Windows' libraries. The
# sizes of the three are printed.
#
#   check_dlls.sh OBJDUMP FOLDER
set -euo pipefail
objdump="$1"
folder="$2"

exports() {  # the names in a DLL's export table, sorted, one line
  "$objdump" -p "$1" | awk '
    /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
    names && /^[ \t]*\[ *[0-9]+\]/ { print $NF; next }
    names && NF == 0 { names = 0 }' | sort | tr '\n' ' '
}
imports() {  # the DLLs a DLL imports from, one a line
  "$objdump" -p "$1" | awk '/DLL Name:/ { print $3 }'
}

# The C runtime (msvcrt, or the universal CRT and its api sets) and the
# system's libraries; GCC's own runtime is linked in, so libstdc++-6.dll,
# libgcc_s_seh-1.dll and libwinpthread-1.dll must not appear.
runtime='^(msvcrt\.dll|ucrtbase\.dll|api-ms-win-crt-[a-z0-9-]+\.dll|KERNEL32\.dll|ADVAPI32\.dll|ntdll\.dll|api-ms-win-core-[a-z0-9-]+\.dll)$'

status=0
expected="GetMDBDependSvr GetMDBInfo GetMDBInstance MDBInit "
actual="$(exports "$folder/qvmdb.dll")"
if [ "$actual" != "$expected" ]; then
  echo "qvmdb.dll exports '$actual', expected '$expected'" >&2
  status=1
fi

check_imports() {  # dll, extra allowed pattern
  local unexpected
  unexpected="$(imports "$1" | grep -v -i -E "$runtime" | grep -v -i -E "$2" || true)"
  if [ -n "$unexpected" ]; then
    echo "$(basename "$1") imports $(echo "$unexpected" | tr '\n' ' ')" >&2
    status=1
  fi
}
check_imports "$folder/qvmdb.dll" '^(z_os\.dll|mdb\.dll)$'
for wanted in z_os.dll mdb.dll; do
  if ! imports "$folder/qvmdb.dll" | grep -q -x -i "$wanted"; then
    echo "qvmdb.dll does not import $wanted" >&2
    status=1
  fi
done
check_imports "$folder/z_os.dll" '^$'
check_imports "$folder/mdb.dll" '^$'

for dll in qvmdb.dll z_os.dll mdb.dll; do
  echo "$dll: $(stat -c %s "$folder/$dll") bytes; imports $(imports "$folder/$dll" | tr '\n' ' ')"
done
if [ "$status" -eq 0 ]; then
  echo "exports and imports as expected"
fi
exit "$status"
