# shellcheck shell=bash
# The throwaway PostgreSQL server of the benchmarks, sourced by run.sh and growth.sh. Uses
# pg_bin and fail of the sourcing script; sets pg_dir (the server's folder, removed by pg_stop)
# and pg_port.

as_postgres() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

pg_psql() { "$pg_bin/psql" -h 127.0.0.1 -p "$pg_port" -U svc -d ingest -X -q -v ON_ERROR_STOP=1 "$@"; }

# pg_server_start [<setting> ...]: a server with the default settings and these
# postgresql.conf lines on a free port, user "svc" (initdb --no-sync only skips flushing
# initdb's own files).
pg_server_start() {
  pg_dir=$(mktemp -d "${TMPDIR:-/tmp}/ingest-bench-pg-XXXXXX")
  [ "$(id -u)" != 0 ] || chown postgres "$pg_dir"
  pg_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  as_postgres "$pg_bin/initdb" -D "$pg_dir/data" -U svc -E UTF8 --locale=C.UTF-8 --auth=trust --no-sync >/dev/null
  local setting
  for setting in "$@"; do echo "$setting" >>"$pg_dir/data/postgresql.conf"; done
  pg_up
}

# pg_up: starts the server pg_server_start made (again, after a stop), on its port and
# folder, waiting until it takes connections.
pg_up() {
  as_postgres "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/log" -w \
    -o "-p $pg_port -k $pg_dir -c listen_addresses=127.0.0.1" start >/dev/null ||
    fail "PostgreSQL did not start: $(tail -5 "$pg_dir/log")"
}

pg_stop() {
  [ -z "$pg_dir" ] || { as_postgres "$pg_bin/pg_ctl" -D "$pg_dir/data" -m fast stop >/dev/null 2>&1 || true; }
  rm -rf ${pg_dir:+"$pg_dir"}
  pg_dir=""
}
