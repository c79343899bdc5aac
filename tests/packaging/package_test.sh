#!/usr/bin/env bash
# The Debian package of a build tree: built with cpack, its contents and
# control fields checked, unpacked into a scratch root, and the command line
# of its unit qvmdb@example run there against the packaged example
# configuration for a few seconds, then stopped by SIGTERM, which must end it
# with exit 0. The unit itself is checked by systemd-analyze verify where that
# exists. With QVMDB_PACKAGE_INSTALL=1, as root, on a machine where no qvmdb
# package is installed, the package is also installed with dpkg, its
# installed unit's command line run the same way, and purged again.
#
# usage: package_test.sh BUILD_DIR WORK_DIR
set -euo pipefail
build="$(cd "$1" && pwd)" work="$2"
rm -rf "$work"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
node_pid=""
cleanup() {
  if [ -n "$node_pid" ] && kill -0 "$node_pid" 2>/dev/null; then kill -KILL "$node_pid"; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/pkg/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "one package expected: ${debs[*]}"
deb="${debs[0]}"

contents="$(dpkg-deb -c "$deb")"
for path in ./usr/bin/qvmdb-host ./usr/lib/qvmdb/libqvmdb.so ./usr/lib/qvmdb/libz_os.so \
            ./usr/lib/qvmdb/libmdb.so ./lib/systemd/system/qvmdb@.service \
            ./etc/qvmdb/example.xml ./usr/share/qvmdb/examples/host.xml \
            ./usr/share/qvmdb/examples/backend.sql ./usr/share/doc/qvmdb/operator.md; do
  grep -qE -- " $path\$" <<<"$contents" || fail "the package lacks $path"
done
grep -E -- "-rwxr-xr-x root/root .* ./usr/bin/qvmdb-host$" <<<"$contents" >/dev/null ||
  fail "the program is not an executable owned by root"
[ "$(dpkg-deb -f "$deb" Package)" = qvmdb ] || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q libsqlite3 || fail "no dependency on the SQLite library"
dpkg-deb -I "$deb" conffiles | grep -qx /etc/qvmdb/example.xml ||
  fail "the example configuration is not a conffile (an upgrade would overwrite it)"

# Runs the unit's command line `$1` in `$2`, a state folder holding the
# example's back-end, with its output in `$3`: it must start serving, keep
# running for 2 s, and end with exit 0 when stopped by SIGTERM.
run_unit_command() {
  local command_line="$1" state="$2" log="$3"
  local -a argv
  read -r -a argv <<<"$command_line"
  (cd "$state" && exec "${argv[@]}" </dev/null >"$log" 2>&1) &
  node_pid=$!
  for _ in $(seq 1 600); do
    grep -q "^serving; " "$log" && break
    kill -0 "$node_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "^serving; " "$log" || { cat "$log"; fail "the node did not start"; }
  sleep 2
  kill -0 "$node_pid" 2>/dev/null || { cat "$log"; fail "the node ended on its own"; }
  kill -TERM "$node_pid"
  local status=0
  wait "$node_pid" || status=$?
  node_pid=""
  [ "$status" -eq 0 ] || { cat "$log"; fail "the node stopped by SIGTERM exited $status"; }
}

root="$work/root"
dpkg -x "$deb" "$root"
if ldd "$root/usr/bin/qvmdb-host" | grep -q "not found"; then
  ldd "$root/usr/bin/qvmdb-host"
  fail "the program misses a library"
fi
if ldd "$root/usr/lib/qvmdb/libqvmdb.so" | grep -q "not found"; then fail "the plug-in misses a library"; fi

# The unit's command line for the instance "example", its installed paths
# moved into the scratch root; the node's state folder is a scratch one.
unit="$root/lib/systemd/system/qvmdb@.service"
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
[ -n "$exec_start" ] || fail "the unit has no ExecStart"
grep -qx "WorkingDirectory=/var/lib/qvmdb/%i" "$unit" || fail "the unit's working folder"
grep -qx "StateDirectory=qvmdb/%i" "$unit" || fail "the unit's state folder"
state="$work/state/example"
mkdir -p "$state"
sed -e 's/i < 100000/i < 2000/' -e 's/i < 200000/i < 4000/' \
  "$root/usr/share/qvmdb/examples/backend.sql" | sqlite3 "$state/backend.db"
sed -i -e "s|/var/lib/qvmdb/example/|$state/|g" -e "s|\"/usr/lib/qvmdb/|\"$root/usr/lib/qvmdb/|" \
  "$root/etc/qvmdb/example.xml"
command_line="$(sed -e 's/%i/example/g' -e "s| /usr/| $root/usr/|g" -e "s|^/usr/|$root/usr/|" \
  -e "s| /etc/| $root/etc/|g" <<<"$exec_start")"
run_unit_command "$command_line" "$state" "$work/node.log"
cat "$work/node.log"
for line in "all 3 tables loaded" "stopping on SIGTERM" "stopped"; do
  grep -qx -- "$line" "$work/node.log" || fail "no line \"$line\""
done
ls "$state"/*_qvmdb.db >/dev/null 2>&1 || fail "the local database is not in the state folder"

if command -v systemd-analyze >/dev/null; then
  # The template checked as an instance, its program the unpacked one.
  mkdir -p "$work/units"
  sed -e "s|^ExecStart=/usr/|ExecStart=$root/usr/|" -e '/^AssertPathExists=/d' "$unit" \
    >"$work/units/qvmdb@example.service"
  verify="$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no \
    "$work/units/qvmdb@example.service" 2>&1)" || { printf '%s\n' "$verify"; fail "systemd-analyze verify"; }
  # Units elsewhere on the machine may be faulty; only this one's lines count.
  if grep "qvmdb@" <<<"$verify"; then fail "systemd-analyze verify warns of the unit"; fi
  echo "systemd-analyze verify: the unit is sound"
else
  echo "systemd-analyze is not installed: the unit file is not verified"
fi
if [ "${QVMDB_PACKAGE_INSTALL:-0}" = 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "not root: the package is not installed"
  elif dpkg-query -W -f='${Status}' qvmdb 2>/dev/null | grep -q "installed"; then
    echo "a qvmdb package is installed on this machine already: left as it is"
  else
    installed=1
    purge() { if [ -n "${installed:-}" ]; then dpkg --purge qvmdb >/dev/null 2>&1 || true; fi; }
    trap 'purge; cleanup' EXIT
    dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
    [ -x /usr/bin/qvmdb-host ] && [ -f /lib/systemd/system/qvmdb@.service ] &&
      [ -f /etc/qvmdb/example.xml ] || fail "the installed files"
    installed_state=/var/lib/qvmdb/example
    mkdir -p "$installed_state"
    sed -e 's/i < 100000/i < 2000/' -e 's/i < 200000/i < 4000/' \
      /usr/share/qvmdb/examples/backend.sql | sqlite3 "$installed_state/backend.db"
    run_unit_command "$(sed -n 's/^ExecStart=//p' /lib/systemd/system/qvmdb@.service |
      sed -e 's/%i/example/g')" "$installed_state" "$work/installed.log"
    dpkg --purge qvmdb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
    installed=""
    [ ! -e /usr/bin/qvmdb-host ] && [ ! -e /var/lib/qvmdb ] || fail "the purge left files behind"
    echo "installed with dpkg, its unit's command line served and stopped, purged"
  fi
fi
echo "package ok: $(basename "$deb")"
