# shellcheck shell=bash
# The throwaway PostgreSQL server of the benchmarks, sourced by run.sh, growth.sh and
# spool_drain.sh. Uses pg_bin and fail of the sourcing script; sets pg_dir (the server's
# folder, removed by pg_stop) and pg_port.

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

# pg_ingest_start: a server with the default settings, database "ingest" holding
# conf/schema/postgres.sql.
pg_ingest_start() {
  pg_server_start
  "$pg_bin/psql" -h 127.0.0.1 -p "$pg_port" -U svc -d postgres -X -q -c 'CREATE DATABASE ingest'
  pg_psql -f conf/schema/postgres.sql
}

# pg_empty: empties device_rt and the idempotency ledger and ends with a checkpoint, so that
# every run starts alike. A run writes about 200 MB of WAL: without it a checkpoint due to
# max_wal_size fell inside every second or third run, which then logged whole index pages
# again and shared the disk with its writes.
pg_empty() { pg_psql -c 'TRUNCATE device_rt, ingest_idempotency_keys' -c 'CHECKPOINT'; }

# pg_datasource_file <folder>: the service's datasource.config.json, "main" the database ingest.
pg_datasource_file() {
  printf '{"datasource":[{"id":"main","connstring":"%s","drivername":"postgres","dbtype":"postgres"}]}\n' \
    "host=127.0.0.1 port=$pg_port dbname=ingest user=svc" >"$1/datasource.config.json"
}

# pg_fill_wal_pool: makes the WAL segments the server cycles through between checkpoints
# (max_wal_size of them) and recycles them with a checkpoint. A new server writes each segment
# out in full when it first needs it, under the WAL lock; during its first checkpoint, whose
# writes share the disk, that held every commit for 40 to 100 ms, pauses that a server which
# has run a while never has.
pg_fill_wal_pool() {
  local megabytes segment
  megabytes=$(pg_psql -At -c "SELECT setting FROM pg_settings WHERE name = 'max_wal_size'")
  segment=$(pg_psql -At -c "SELECT setting::bigint / 1048576 FROM pg_settings WHERE name = 'wal_segment_size'")
  # A message in each segment, so that each switch moves on to a new one.
  for _ in $(seq $((megabytes / segment))); do
    echo "SELECT pg_logical_emit_message(false, 'warm-up', ''); SELECT pg_switch_wal();"
  done | pg_psql -o /dev/null
  pg_psql -c CHECKPOINT
}

pg_stop() {
  [ -z "$pg_dir" ] || { as_postgres "$pg_bin/pg_ctl" -D "$pg_dir/data" -m fast stop >/dev/null 2>&1 || true; }
  rm -rf ${pg_dir:+"$pg_dir"}
  pg_dir=""
}
