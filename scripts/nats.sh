#!/usr/bin/env bash
# Private NATS servers for tests and benchmarks, on 127.0.0.1 only, with
# JetStream, TLS (a certificate authority and certificates made here with
# openssl; clients must show a certificate too) and authentication.
#
#   scripts/nats.sh start <dir> [count]   make (first time) and start `count`
#                                         servers (default 1; more form a
#                                         cluster with routes between them);
#                                         prints the QVMDB_NATS_* lines below
#   scripts/nats.sh stop <dir> [n]        stop every server, or server n, by
#                                         its process id
#   scripts/nats.sh restart <dir> [n]     stop, then start again on the same
#                                         ports with the same store
#   scripts/nats.sh status <dir> [n]      exit 0 when the server(s) run
#
# QVMDB_NATS_HOSTS=A1,A2,... at the first start makes server n listen (and
# route) on the address An instead of 127.0.0.1, and QVMDB_NATS_NETNS=N1,...
# runs server n in the network namespace Nn (which the caller made, as root:
# the partition tests); both are kept for later starts.
#
# QVMDB_NATS_AUTH=token at the first start protects the servers with a token
# instead of a user and password. QVMDB_NATS_OWNER=<pid> at the first start
# ties the servers to that process: when it ends without stopping them (a
# test that crashed), a watcher stops them by their process ids and removes
# <dir>.
#
# Files in <dir>: ca.pem, client.pem, client.key (what a client is given),
# user and password, or token (the secrets, mode 600), and s<n>/ for server
# n: its configuration (mode 600, it holds the secret), port, pid,
# server.log and the JetStream store js/. Only the QVMDB_* lines go to
# standard output:
#
#   QVMDB_NATS_URLS=tls://127.0.0.1:P1[,tls://127.0.0.1:P2,...]
#   QVMDB_NATS_DIR=<dir>
set -euo pipefail

usage() {
  echo "usage: $0 start <dir> [count] | stop|restart|status <dir> [n]" >&2
  exit 2
}
[[ $# -ge 2 && $# -le 3 ]] || usage
action=$1
dir=$2
arg=${3:-}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

command -v nats-server >/dev/null || { echo "nats.sh: nats-server is not installed" >&2; exit 1; }

# shellcheck source=free_port.sh
source "$(dirname "${BASH_SOURCE[0]}")/free_port.sh"

make_certificates() {
  local ext
  ext=$(mktemp)
  # Keys are written with mode 600 only.
  (umask 077
   openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
     -subj "/CN=qvmdb test authority" -keyout "$dir/ca.key" -out "$dir/ca.pem"
   openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
     -subj "/CN=localhost" -keyout "$dir/server.key" -out "$dir/server.csr"
   openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
     -subj "/CN=qvmdb node" -keyout "$dir/client.key" -out "$dir/client.csr") 2>/dev/null
  local names="IP:127.0.0.1,DNS:localhost" address
  for address in ${QVMDB_NATS_HOSTS:+${QVMDB_NATS_HOSTS//,/ }}; do names+=",IP:$address"; done
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth,clientAuth\n' "$names" >"$ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$ext" -out "$dir/server.pem" 2>/dev/null
  printf 'extendedKeyUsage=clientAuth\n' >"$ext"
  openssl x509 -req -in "$dir/client.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$ext" -out "$dir/client.pem" 2>/dev/null
  rm -f "$ext" "$dir/server.csr" "$dir/client.csr"
}

make_secrets() {
  umask 077
  if [[ ${QVMDB_NATS_AUTH:-} == token ]]; then
    head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' >"$dir/token"
    echo >>"$dir/token"
  else
    echo "qvtest" >"$dir/user"
    head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' >"$dir/password"
    echo >>"$dir/password"
  fi
}

# The address server n listens on.
address_of() {  # n
  cat "$dir/s$1/address" 2>/dev/null || echo 127.0.0.1
}

# Writes the configuration of every server (ports chosen now, kept after).
make_servers() {
  local count=$1 n routes="" authorization hosts netns
  IFS=, read -r -a hosts <<<"${QVMDB_NATS_HOSTS:-}"
  IFS=, read -r -a netns <<<"${QVMDB_NATS_NETNS:-}"
  for n in $(seq 1 "$count"); do
    mkdir -p "$dir/s$n/js"
    if [[ -n ${hosts[n - 1]:-} ]]; then echo "${hosts[n - 1]}" >"$dir/s$n/address"; fi
    if [[ -n ${netns[n - 1]:-} ]]; then echo "${netns[n - 1]}" >"$dir/s$n/netns"; fi
    pick_port "$dir/ports.taken" >"$dir/s$n/port"
    if [[ $count -gt 1 ]]; then
      pick_port "$dir/ports.taken" >"$dir/s$n/cluster_port"
      routes+="\"nats-route://$(address_of "$n"):$(cat "$dir/s$n/cluster_port")\", "
    fi
  done
  if [[ -f $dir/token ]]; then
    authorization="authorization { token: \"$(cat "$dir/token")\" }"
  else
    authorization="authorization { user: \"$(cat "$dir/user")\", password: \"$(cat "$dir/password")\" }"
  fi
  for n in $(seq 1 "$count"); do
    (umask 077
     cat >"$dir/s$n/server.conf" <<EOF
server_name: s$n
listen: $(address_of "$n"):$(cat "$dir/s$n/port")
log_file: "$dir/s$n/server.log"
max_payload: 1MB
jetstream {
  store_dir: "$dir/s$n/js"
  max_memory_store: 64MB
  max_file_store: 256MB
}
tls {
  cert_file: "$dir/server.pem"
  key_file: "$dir/server.key"
  ca_file: "$dir/ca.pem"
  verify: true
  timeout: 2
}
$authorization
EOF
     if [[ $count -gt 1 ]]; then
       cat >>"$dir/s$n/server.conf" <<EOF
cluster {
  name: qvtest
  listen: $(address_of "$n"):$(cat "$dir/s$n/cluster_port")
  routes: [ ${routes%, } ]
}
EOF
     fi)
  done
  echo "$count" >"$dir/count"
}

# A server that has exited may stay a zombie until whoever adopted it reaps
# it; it counts as stopped.
alive() {  # pid
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}

running() {  # n
  [[ -f $dir/s$1/pid ]] || return 1
  local pid
  pid=$(cat "$dir/s$1/pid")
  [[ -n $pid ]] && alive "$pid"
}

start_server() {  # n
  local n=$1 port log inside=()
  running "$n" && return 0
  port=$(cat "$dir/s$n/port")
  log="$dir/s$n/server.log"
  if [[ -f $dir/s$n/netns ]]; then
    # A namespace of its own holds nothing else; `ip netns exec` becomes the server.
    inside=(ip netns exec "$(cat "$dir/s$n/netns")")
  else
    port_free "$port" || { echo "nats.sh: port $port is in use" >&2; exit 1; }
  fi
  : >"$log"
  "${inside[@]}" nats-server -c "$dir/s$n/server.conf" </dev/null >>"$dir/s$n/stdout.log" 2>&1 &
  echo $! >"$dir/s$n/pid"
  for _ in $(seq 1 200); do
    grep -q "Server is ready" "$log" 2>/dev/null && return 0
    running "$n" || break
    sleep 0.05
  done
  echo "nats.sh: server $n did not start:" >&2
  cat "$log" "$dir/s$n/stdout.log" >&2 || true
  exit 1
}

# A cluster's JetStream answers only once its servers have chosen a leader.
# Elections take about 4 s here, but a busy machine (clients reconnecting to
# every server at once, other tests' processes) has stretched them past 20 s:
# a minute before giving up.
wait_for_leader() {
  local count n
  count=$(cat "$dir/count")
  [[ $count -gt 1 ]] || return 0
  for _ in $(seq 1 1200); do
    for n in $(seq 1 "$count"); do
      if grep -q "JetStream cluster new metadata leader\|Self is new JetStream cluster metadata leader" \
           "$dir/s$n/server.log" 2>/dev/null; then
        return 0
      fi
    done
    sleep 0.05
  done
  echo "nats.sh: the cluster chose no JetStream leader" >&2
  exit 1
}

stop_server() {  # n
  local n=$1 pid
  running "$n" || { rm -f "$dir/s$n/pid"; return 0; }
  pid=$(cat "$dir/s$n/pid")
  kill -TERM "$pid"
  for _ in $(seq 1 100); do
    alive "$pid" || { rm -f "$dir/s$n/pid"; return 0; }
    sleep 0.05
  done
  echo "nats.sh: server $n ($pid) did not stop; sending SIGKILL" >&2
  kill -KILL "$pid" 2>/dev/null || true
  sleep 0.2
  rm -f "$dir/s$n/pid"
}

# Stops every server of <dir> and removes it once the owner is gone. A
# folder made again at the same path by a later owner is that owner's: its
# servers are left alone.
start_watcher() {
  local owner=$1
  echo "$owner" >"$dir/owner"
  mine() { [[ -d $dir && "$(cat "$dir/owner" 2>/dev/null)" == "$owner" ]]; }
  (
    while kill -0 "$owner" 2>/dev/null && mine; do sleep 1; done
    if mine; then
      for n in $(seq 1 "$(cat "$dir/count" 2>/dev/null || echo 0)"); do stop_server "$n"; done
      rm -rf "$dir"
    fi
  ) </dev/null >/dev/null 2>&1 &
}

which_servers() {
  if [[ -n $arg ]]; then
    echo "$arg"
  else
    seq 1 "$(cat "$dir/count")"
  fi
}

print_env() {
  local urls="" n
  for n in $(seq 1 "$(cat "$dir/count")"); do
    urls+="tls://$(address_of "$n"):$(cat "$dir/s$n/port"),"
  done
  echo "QVMDB_NATS_URLS=${urls%,}"
  echo "QVMDB_NATS_DIR=$dir"
}

case $action in
  start)
    if [[ ! -f $dir/count ]]; then
      count=${arg:-1}
      [[ $count =~ ^[1-9][0-9]*$ ]] || usage
      command -v openssl >/dev/null || { echo "nats.sh: openssl is not installed" >&2; exit 1; }
      make_certificates
      make_secrets
      make_servers "$count"
      if [[ -n ${QVMDB_NATS_OWNER:-} ]]; then start_watcher "$QVMDB_NATS_OWNER"; fi
    fi
    arg=""
    for n in $(which_servers); do start_server "$n"; done
    wait_for_leader
    print_env
    ;;
  stop)
    [[ -f $dir/count ]] || exit 0
    for n in $(which_servers); do stop_server "$n"; done
    ;;
  restart)
    for n in $(which_servers); do stop_server "$n"; start_server "$n"; done
    print_env
    ;;
  status)
    for n in $(which_servers); do running "$n" || exit 1; done
    ;;
  *)
    usage
    ;;
esac
