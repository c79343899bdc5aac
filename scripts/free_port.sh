# Sourced by the scripts that start private servers: picks loopback ports.
#
# Ports come from below the kernel's range of ephemeral ports, so that no
# client connection of a test running alongside can hold one as its local
# port: such a port refuses connections, looks free, and then cannot be
# bound by the server.

port_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Ports handed out on this machine, one folder per port naming the folder
# that owns it (the taken file's): a server stopped for a while by its test
# keeps its port free, and without this another test running alongside could
# take it and leave the first unable to start again. A reservation whose
# owner is gone is given back after ten minutes.
port_registry="${TMPDIR:-/tmp}/qvmdb-ports-$(id -u)"

reserve_port() {  # port owner
  local entry="$port_registry/$1" owner stale
  mkdir -p "$port_registry" 2>/dev/null || return 1
  if ! mkdir "$entry" 2>/dev/null; then
    owner=$(cat "$entry/owner" 2>/dev/null) || owner=""
    [[ -n $owner && ! -d $owner ]] || return 1
    [[ -n $(find "$entry" -maxdepth 0 -mmin +10 2>/dev/null) ]] || return 1
    # Renamed first, so that of two takers only one removes it.
    stale="$port_registry/.stale.$$.$1"
    mv "$entry" "$stale" 2>/dev/null || return 1
    rm -rf "$stale"
    mkdir "$entry" 2>/dev/null || return 1
  fi
  echo "$2" >"$entry/owner"
}

# pick_port <taken-file>: a free port not listed in <taken-file>, which it is
# added to (a server started again later keeps its port, so it is not handed
# out twice), nor held by another folder on this machine. Prints the port;
# returns 1 when none is found.
pick_port() {
  local taken=$1 low=32768 high port owner
  owner=$(cd "$(dirname "$taken")" && pwd)
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  high=$((low - 1))
  [[ $high -gt 12000 ]] || high=12000
  for _ in $(seq 1 200); do
    port=$(( 10000 + RANDOM % (high - 10000) ))
    if port_free "$port" && ! grep -qx "$port" "$taken" 2>/dev/null &&
       reserve_port "$port" "$owner"; then
      echo "$port" >>"$taken"
      echo "$port"
      return 0
    fi
  done
  echo "$(basename "$0"): no free port found" >&2
  return 1
}
