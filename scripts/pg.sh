#!/usr/bin/env bash
# A private PostgreSQL cluster for tests and benchmarks, on 127.0.0.1 only.
#
#   scripts/pg.sh start <dir>     create (first time) and start; prints
#                                 QVMDB_PG_CONNINFO=... and QVMDB_PG_DIR=...
#   scripts/pg.sh stop <dir>      stop the server by its process id
#   scripts/pg.sh restart <dir>   stop, then start again on the same port
#   scripts/pg.sh status <dir>    exit 0 when the server runs
#
# Files in <dir>: data/ (the cluster, with its server.log), sock/ (its unix
# socket), port, pid, and pgpass: a password file (mode 600) for the role qvpass,
# which alone must log in with a password; the role qvtest (which may also
# replicate: the server writes logical WAL for the change capture) is trusted on
# loopback. initdb and the server refuse to run as root, so as root they run
# as the postgres system user, which is given <dir>/data and <dir>/sock.
# Only the QVMDB_* lines go to standard output; progress goes to stderr.
set -euo pipefail

usage() {
  echo "usage: $0 start|stop|restart|status <dir>" >&2
  exit 2
}
[[ $# -eq 2 ]] || usage
action=$1
dir=$2
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

bindir=""
for candidate in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -t/ -k5 -V -r); do
  if [[ -x $candidate/initdb && -x $candidate/pg_ctl ]]; then
    bindir=$candidate
    break
  fi
done
if [[ -z $bindir ]]; then
  initdb_path=$(command -v initdb || true)
  [[ -n $initdb_path ]] || { echo "pg.sh: no PostgreSQL server binaries found" >&2; exit 1; }
  bindir=$(dirname "$initdb_path")
fi

as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# shellcheck source=free_port.sh
source "$(dirname "${BASH_SOURCE[0]}")/free_port.sh"

running() {
  [[ -f $dir/pid ]] || return 1
  local pid
  pid=$(cat "$dir/pid")
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null
}

init_cluster() {
  local port=$1 password
  mkdir -p "$dir/data" "$dir/sock"
  if [[ $(id -u) -eq 0 ]]; then
    chown postgres: "$dir/data" "$dir/sock"
    # The server must be able to reach its directories through <dir>.
    chmod o+x "$dir"
  fi
  chmod 700 "$dir/data"
  echo "pg.sh: initdb in $dir/data" >&2
  as_owner "$bindir/initdb" -D "$dir/data" --auth=trust --encoding=UTF8 --locale=C \
    --no-sync >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
  as_owner tee -a "$dir/data/postgresql.conf" >/dev/null <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir/sock'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 60
# Change capture reads the stream of a logical replication slot.
wal_level = logical
max_replication_slots = 10
max_wal_senders = 10
EOF
  # qvpass proves the password-file path: it alone needs a password.
  as_owner tee "$dir/data/pg_hba.conf" >/dev/null <<EOF
local all all trust
host all qvpass 127.0.0.1/32 scram-sha-256
host all all 127.0.0.1/32 trust
EOF
  echo "$port" >"$dir/port"
  password=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
  start_server
  # The password goes in on standard input, never on a command line.
  as_owner "$bindir/psql" -q -h "$dir/sock" -p "$port" -d postgres -v ON_ERROR_STOP=1 \
    >/dev/null <<EOF
CREATE ROLE qvtest LOGIN REPLICATION;
CREATE DATABASE qvtest OWNER qvtest;
CREATE ROLE qvpass LOGIN PASSWORD '$password';
GRANT CONNECT ON DATABASE qvtest TO qvpass;
EOF
  umask 077
  echo "127.0.0.1:$port:qvtest:qvpass:$password" >"$dir/pgpass"
  chmod 600 "$dir/pgpass"
}

start_server() {
  local port
  port=$(cat "$dir/port")
  port_free "$port" || { echo "pg.sh: port $port is in use" >&2; exit 1; }
  echo "pg.sh: starting on 127.0.0.1:$port" >&2
  as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/data/server.log" -w -t 60 start >/dev/null
  head -1 "$dir/data/postmaster.pid" >"$dir/pid"
}

stop_server() {
  running || { rm -f "$dir/pid"; return 0; }
  local pid
  pid=$(cat "$dir/pid")
  # SIGINT is the fast shutdown: clients are disconnected rather than
  # waited for, which a pool of open connections would never end by itself.
  kill -INT "$pid"
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$dir/pid"; return 0; }
    sleep 0.1
  done
  echo "pg.sh: server $pid did not stop; sending SIGQUIT" >&2
  kill -QUIT "$pid" 2>/dev/null || true
  sleep 1
  rm -f "$dir/pid"
}

print_env() {
  echo "QVMDB_PG_CONNINFO=host=127.0.0.1 port=$(cat "$dir/port") dbname=qvtest user=qvtest"
  echo "QVMDB_PG_DIR=$dir"
}

case $action in
  start)
    if running; then
      echo "pg.sh: already running" >&2
    elif [[ -f $dir/data/PG_VERSION ]]; then
      start_server
    else
      init_cluster "$(pick_port "$dir/ports.taken")"
    fi
    print_env
    ;;
  stop)
    stop_server
    ;;
  restart)
    stop_server
    start_server
    print_env
    ;;
  status)
    running
    ;;
  *)
    usage
    ;;
esac
