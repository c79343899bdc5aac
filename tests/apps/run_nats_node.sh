#!/usr/bin/env bash
# Runs the example node in message-centre mode over a private NATS server
# (TLS with client certificates, a password read from a file), then once
# more with a password written into the configuration, which the host must
# refuse without showing it.
set -euo pipefail
host="$1" plugin="$2" examples="$3" work="$4" scripts="$5"
rm -rf "$work"
mkdir -p "$work/node" "$work/data"
ln -s "$plugin" "$work/libqvmdb.so"
nats_dir="$work/nats"
trap '"$scripts/nats.sh" stop "$nats_dir" >/dev/null 2>&1 || true' EXIT
urls="$("$scripts/nats.sh" start "$nats_dir" | sed -n 's/^QVMDB_NATS_URLS=//p')"
sed -e 's/i < 100000/i < 2000/' -e 's/i < 200000/i < 4000/' "$examples/backend.sql" |
  sqlite3 "$work/data/backend.db"

transport="<transport kind=\"nats\" servers=\"$urls\">
    <auth user=\"$(cat "$nats_dir/user")\" password_file=\"nats/password\"/>
    <tls ca=\"nats/ca.pem\" cert=\"nats/client.pem\" key=\"nats/client.key\"/>
  </transport>"
sed -e "s|<transport kind=\"inprocess\"/>|$(tr '\n' ' ' <<<"$transport")|" \
    -e 's|mc_sync="0"|mc_sync="1"|' "$examples/host.xml" >"$work/host.xml"
output="$("$host" --config "$work/host.xml" --workdir "$work/node" \
  --exec "update client set credit = credit + 1 where id = 2; ranges" 2>&1)"
printf '%s\n' "$output"
expect() {
  if ! grep -qF -- "$1" <<<"$output"; then
    echo "missing: $1" >&2
    exit 1
  fi
}
expect "all 3 tables loaded"
expect "connected to tls://127.0.0.1"
expect "update: ok"
if grep -qF -- "$(cat "$nats_dir/password")" <<<"$output"; then
  echo "the password was shown" >&2
  exit 1
fi

# A password in the configuration itself is refused.
sed -e "s|password_file=\"nats/password\"|password=\"$(cat "$nats_dir/password")\"|" \
  "$work/host.xml" >"$work/clear.xml"
if output="$("$host" --config "$work/clear.xml" --workdir "$work/node" --exec tables 2>&1)"; then
  echo "a password in the configuration was accepted" >&2
  exit 1
fi
printf '%s\n' "$output"
expect "password= is not accepted"
if grep -qF -- "$(cat "$nats_dir/password")" <<<"$output"; then
  echo "the password was shown" >&2
  exit 1
fi
echo "NATS node as expected"
