#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when run as root
# and something is missing. Safe to run again: it installs nothing twice.
set -euo pipefail

packages=(cmake g++ make pkg-config clang libclang-rt-14-dev clang-format-14
          clang-tidy-14 python3
          libgtest-dev libgmock-dev googletest libbenchmark-dev
          libpugixml-dev libsqlite3-dev libpq-dev postgresql sqlite3
          libreadline-dev libcpp-httplib-dev libssl-dev nlohmann-json3-dev
          python3 python3-websocket chromium fonts-wqy-microhei
          libnats-dev nats-server openssl
          # tests/faults: the partitions between network namespaces (ip,
          # nftables; tc netem delays a link)
          iproute2 nftables
          g++-mingw-w64-x86-64-posix wine64
          # scripts/windows-deps.sh: pugixml and SQLite from Debian's source
          # packages (dpkg-source unpacks them, tclsh makes sqlite3.c)
          dpkg-dev tcl xz-utils debian-archive-keyring
          # tests/packaging: the unit is checked by systemd-analyze verify
          systemd
          # scripts/coverage.sh: gcov's counts into a report; scripts/bench.sh:
          # the pictures of its report
          lcov gnuplot-nox)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
