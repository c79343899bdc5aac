# Sourced by the scripts that start private servers: picks loopback ports.
#
# Ports come from below the kernel's range of ephemeral ports, so that no
# client connection of a test running alongside can hold one as its local
# port: such a port refuses connections, looks free, and then cannot be
# bound by the server.

port_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# pick_port <taken-file>: a free port not listed in <taken-file>, which it is
# added to (a server started again later keeps its port, so it is not handed
# out twice). Prints the port; returns 1 when none is found.
pick_port() {
  local taken=$1 low=32768 high port
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  high=$((low - 1))
  [[ $high -gt 12000 ]] || high=12000
  for _ in $(seq 1 200); do
    port=$(( 10000 + RANDOM % (high - 10000) ))
    if port_free "$port" && ! grep -qx "$port" "$taken" 2>/dev/null; then
      echo "$port" >>"$taken"
      echo "$port"
      return 0
    fi
  done
  echo "$(basename "$0"): no free port found" >&2
  return 1
}
