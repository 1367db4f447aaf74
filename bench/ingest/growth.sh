#!/usr/bin/env bash
# Growth benchmark: how ingest holds up as device_rt grows. For each configuration an empty
# table is filled to ROWS by back-to-back rounds of ROUND seconds, one service process (release
# build) running throughout, wrk (one thread, keep-alive on 127.0.0.1) posting bodies of 10
# readings (post_devices.lua, their addresses spread over DEVICES devices); after every STEP
# rows: rows in the table, the rows/s of the rounds since the last report, their highest p99
# (wrk's of a request, pgbench's of a transaction, from its per-transaction log), and the
# rows/s relative to the first round (the empty table). Rows are counted from the answered
# requests (10 a request) and checked against count(*) at the end.
#   PostgreSQL 15, a server started here in a temporary folder with the default settings plus
#     the lines of PGCONF, warmed up once by pgbench and with its WAL segments made
#     (pg_fill_wal_pool, so that the first fill does not pay for them): per schema,
#     connection count and device count, the service's fill and then, on a new empty table of the same schema, pgbench's
#     fill the same way (one 10-row INSERT per transaction, prepared statements, as many
#     clients as connections, one thread like wrk); a table of both side by side per step,
#     with service / pgbench. Schemas: "new" conf/schema/postgres.sql, "old" the previous
#     one (primary key on the random fid, kept below), "partitioned"
#     conf/schema/postgres-partitioned.sql with this month's and the next month's partitions.
#     After the service's fill of "new" or "partitioned" (EXPLAIN): EXPLAIN (ANALYZE, BUFFERS)
#     of one device's readings over an hour and of every device's over a minute, and of each
#     over one second, around the middle of the fill; the last again once the BRIN index is
#     summarized. After the service's fill of "old" (UPGRADE): three more rounds, in the
#     second of which ALTER TABLE device_rt DROP CONSTRAINT device_rt_pkey runs (lock_timeout
#     5s) with its time; rows/s before, during and after.
#   SQLite (conf/schema/sqlite.sql, the shipped durable datasource): the service alone.
# Before each fill it waits until no other wrk or pgbench runs (polling every 30 s), and each
# round's line names any that started meanwhile. The health and metrics paths stay configured
# but nothing probes them. Each table is dropped after its fill, each server after its schema.
# How long a fill to 100 M rows took on 15 cores: new schema, 3 to 7 min for the service and
# 4 to 5 for pgbench (8 and 12 on two cores at 16 connections); the old schema's rows/s fall
# to a quarter by 50 M, so its fills are best bounded with MAX_MINUTES (4 of them by default).
#   bench/ingest/growth.sh
#   SCHEMAS=old MAX_MINUTES=6 bench/ingest/growth.sh
#   ROWS=10000000 STEP=2000000 SCHEMAS=new CONNECTIONS=64 BACKENDS=postgres bench/ingest/growth.sh
# Runs as root (the PostgreSQL server runs as user postgres) or as a user who may run initdb.
# Environment:
#   BUILD_DIR    release preset build folder, configured and built here (build/release)
#   ROWS         rows to fill each table to (100000000)
#   STEP         rows between reports (10000000)
#   ROUND        seconds of one wrk or pgbench round (15); a round is cut short so as not to
#                run far past the next report
#   BACKENDS     postgres and/or sqlite ("postgres sqlite")
#   SCHEMAS      PostgreSQL schemas: new, old, partitioned ("new old partitioned")
#   CONNECTIONS  connection counts, wrk connections and pgbench clients ("16 64")
#   DEVICES      device counts, each a run ("10")
#   SIDES        on PostgreSQL: service and/or pgbench ("service pgbench")
#   PGCONF       extra postgresql.conf settings, space-separated name=value
#                ("max_wal_size=8GB checkpoint_timeout=15min"); none by default
#   MAX_MINUTES  a fill stops after this many minutes even short of ROWS (0: no limit)
#   MIN_FREE_GB  a fill stops when TMPDIR has less free space (8)
#   EXPLAIN      0 skips the EXPLAIN queries (1)
#   UPGRADE      0 skips the primary key drop on "old" (1)
#   WAIT_QUIET   0 starts without waiting for other benchmarks to end (1)
#   PGBENCH_THREADS  pgbench's -j (1)
#   CPUS         the cores everything runs on (the server, the service, wrk and pgbench), a
#                list for taskset -c: 0,1 shows a machine of two cores; all by default
#   PORT         the service's port on 127.0.0.1 (18190); PostgreSQL takes any free port
#   TMPDIR       where the databases live (/tmp)
#   PG_BIN       PostgreSQL's programs (/usr/lib/postgresql/15/bin)
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -n "${CPUS:-}" ] && [ -z "${GROWTH_ON_CPUS:-}" ]; then
  GROWTH_ON_CPUS=$CPUS exec taskset -c "$CPUS" "$0" "$@"
fi
source bench/stats.sh

build_dir=${BUILD_DIR:-build/release}
rows_target=${ROWS:-100000000}
step=${STEP:-10000000}
round=${ROUND:-15}
read -r -a backends <<<"${BACKENDS:-postgres sqlite}"
read -r -a schemas <<<"${SCHEMAS:-new old partitioned}"
read -r -a connection_counts <<<"${CONNECTIONS:-16 64}"
read -r -a device_counts <<<"${DEVICES:-10}"
sides=${SIDES:-service pgbench}
pgconf=${PGCONF:-}
max_minutes=${MAX_MINUTES:-0}
min_free_gb=${MIN_FREE_GB:-8}
explain=${EXPLAIN:-1}
upgrade=${UPGRADE:-1}
wait_quiet=${WAIT_QUIET:-1}
pgbench_threads=${PGBENCH_THREADS:-1}
port=${PORT:-18190}
pg_bin=${PG_BIN:-/usr/lib/postgresql/15/bin}

fail() { echo "growth.sh: $*" >&2; exit 1; }

for tool in wrk sqlite3 curl python3 "$pg_bin/pgbench" "$pg_bin/psql" "$pg_bin/initdb" "$pg_bin/pg_ctl"; do
  command -v "$tool" >/dev/null || fail "$tool not found (scripts/bootstrap installs wrk, sqlite3, curl and postgresql)"
done
for n in "$rows_target" "$step" "$round" "$max_minutes" "$min_free_gb" "${connection_counts[@]}" "${device_counts[@]}"; do
  [[ $n =~ ^[0-9]+$ ]] || fail "\"$n\": ROWS, STEP, ROUND, MAX_MINUTES, MIN_FREE_GB, CONNECTIONS, DEVICES take whole numbers"
done
((step > 0 && round >= 3)) || fail "STEP must be positive and ROUND at least 3"

# shellcheck source=bench/ingest/pg_server.sh
source bench/ingest/pg_server.sh
# shellcheck source=bench/ingest/service.sh
source bench/ingest/service.sh
service_build "$build_dir"

work=$(mktemp -d "${TMPDIR:-/tmp}/ingest-growth-XXXXXX")
pid=""
pg_dir=""
cleanup() {
  service_stop
  pg_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Figures of the current configuration: <side>.<figure>.<step>, e.g. service.rps.3.
declare -A fig

# ---------------------------------------------------------------- PostgreSQL server (as run.sh)

# The schema before the fid lost its primary key (its readings table; the ledger as now).
old_schema() {
  cat <<'SQL'
CREATE TABLE IF NOT EXISTS device_rt (
  fid      varchar(24) NOT NULL PRIMARY KEY,  -- random row key
  fbatchid varchar(40) NOT NULL,              -- shared by the rows of one request
  fsid     bigint      NOT NULL,              -- register address plus the configured offset
  fval1    varchar(64),
  fval2    varchar(64),
  ftime    varchar(19) NOT NULL               -- local "YYYY-MM-DD hh:mm:ss"
);
SQL
  sed -n '/^CREATE TABLE IF NOT EXISTS ingest_idempotency_keys/,$p' conf/schema/postgres.sql
}

# A new database "ingest" holding schema $1, after a checkpoint.
pg_new_database() {
  "$pg_bin/psql" -h 127.0.0.1 -p "$pg_port" -U svc -d postgres -X -q -v ON_ERROR_STOP=1 \
    -c 'SET client_min_messages = warning' -c 'DROP DATABASE IF EXISTS ingest' -c 'CREATE DATABASE ingest'
  case $1 in
    new) pg_psql -f conf/schema/postgres.sql ;;
    old) old_schema | pg_psql -f - ;;
    partitioned) pg_psql -f conf/schema/postgres-partitioned.sql -c 'SELECT device_rt_make_partitions(1)' >/dev/null ;;
    *) fail "schema $1: new, old or partitioned" ;;
  esac
  pg_psql -c CHECKPOINT
}

# Starts a server with the default settings and the lines of PGCONF.
pg_start() {
  # shellcheck disable=SC2086 # one setting a word
  pg_server_start $pgconf
}

# ---------------------------------------------------------------- load generators

# The pgbench script: one 10-row INSERT like a request of post_devices.lua for $1 devices
# (24-character random fid, "<number>_<YYMMDDhhmmss>" batch id, the values of post.lua, local
# time text). No colon inside a literal: pgbench would take ":MI" for a variable.
pgbench_script() {
  local devices=$1 i values=()
  echo '\set batch random(1, 9223372036854775806)'
  echo "\\set k random(0, $(((devices + 9) / 10 - 1)))"
  for i in $(seq 10); do
    echo "\\set fid$i random(1, 9223372036854775806)"
    values+=("(lpad(:fid$i::text, 24, '0'), :batch::text || to_char(localtimestamp, '_YYMMDDHH24MISS'),"`
      `" (10 * :k + $((i - 1))) % $devices + 1, '21.5', '40.2', date_trunc('second', localtimestamp)::text)")
  done
  local IFS=,
  echo "INSERT INTO device_rt (fid, fbatchid, fsid, fval1, fval2, ftime) VALUES ${values[*]};"
}

# Other benchmarks' wrk and pgbench (none of this script's runs between rounds).
others() { { pgrep -a -x wrk || true; pgrep -a -x pgbench || true; } | cut -c1-80 | paste -sd ';' -; }

wait_for_quiet() {
  [ "$wait_quiet" != 0 ] || return 0
  local busy
  while busy=$(others) && [ -n "$busy" ]; do
    echo "  waiting: another benchmark runs: $busy"
    sleep 30
  done
}

# one_round <side> <connections> <devices> <seconds>: sets r_rows (rows stored), r_secs,
# r_p99 (ms: wrk's for a request, pgbench's for a transaction, from its log of each) and
# r_errors.
one_round() {
  local side=$1 connections=$2 devices=$3 secs=$4 out
  if [ "$side" = service ]; then
    out=$(wrk -t 1 -c "$connections" -d "${secs}s" --latency -s bench/ingest/post_devices.lua \
      "http://127.0.0.1:$port" -- "$devices")
    local requests bad
    requests=$(awk '/requests in/ {print $1}' <<<"$out")
    bad=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
    r_rows=$(((requests - ${bad:-0}) * 10))
    r_secs=$(awk '/requests in/ {sub(/s,$/, "", $4); print $4}' <<<"$out")
    r_p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
    r_errors=$(grep -E 'Non-2xx|Socket errors' <<<"$out" | paste -sd ' ' - || true)
  else
    rm -f "$work"/pgbench-latency.*
    out=$("$pg_bin/pgbench" -h 127.0.0.1 -p "$pg_port" -U svc -M prepared -n -c "$connections" \
      -j "$pgbench_threads" -T "$secs" -l --log-prefix="$work/pgbench-latency" -f "$work/pgbench.sql" ingest 2>&1) ||
      fail "pgbench failed: $out"
    local transactions tps
    transactions=$(awk '/actually processed/ {print $NF}' <<<"$out")
    tps=$(awk '/^tps = / {print $3}' <<<"$out")
    r_rows=$((transactions * 10))
    r_secs=$(awk -v n="$transactions" -v t="$tps" 'BEGIN { printf "%.2f", (t > 0 ? n / t : 0) }')
    # The third field of each line of the log is the transaction's latency in microseconds.
    r_p99=$(cat "$work"/pgbench-latency.* | awk '{print $3}' | sort -n |
      awk '{ v[NR] = $1 } END { if (NR) { i = int(NR * 0.99 + 0.5); if (i < 1) i = 1; printf "%.3g", v[i] / 1000 } }')
    rm -f "$work"/pgbench-latency.*
    r_errors=$(awk '/failed transactions/ && $5 > 0' <<<"$out")
  fi
}

# ---------------------------------------------------------------- the service

# start_service <backend>: the service on an empty table of <backend> (postgres: the database
# made before; sqlite: a new file and the shipped, durable datasource).
start_service() {
  sed "s/127.0.0.1:8080/127.0.0.1:$port/" conf/app.config.json >"$work/app.config.json"
  if [ "$1" = postgres ]; then
    pg_datasource_file "$work"
  else
    rm -f "$work"/device-ingest.db*
    sqlite3 "$work/device-ingest.db" <conf/schema/sqlite.sql
    cp conf/datasource.config.json "$work/"
  fi
  service_launch "$service_bin" "$work"
}

stop_service() {
  service_end
  local problems
  problems=$(grep -c -E '^\[[^]]*\] \[(WARN|EROR)\]' "$work/service.log" || true)
  [ "$problems" = 0 ] ||
    echo "    service log: $problems warnings and errors, the first: $(grep -m 1 -E '\[(WARN|EROR)\]' "$work/service.log")"
}

count_rows() {
  if [ "$1" = postgres ]; then pg_psql -A -t -c 'SELECT count(*) FROM device_rt'
  else sqlite3 "$work/device-ingest.db" 'SELECT count(*) FROM device_rt'; fi
}

# ---------------------------------------------------------------- a fill

# record_step <side> <step> <rows> <rows/s> <p99>
record_step() {
  fig[$1.rows.$2]=$3
  fig[$1.rps.$2]=$4
  fig[$1.p99.$2]=$5
  fig[$1.steps]=$2
}

# fill <side> <backend> <connections> <devices>: rounds until ROWS (or MAX_MINUTES, or too
# little disk); after every STEP rows one line, kept as fig[<side>.rows|rps|p99.<step>];
# fig[<side>.steps], the last step reported; fig[<side>.empty], the first round's rows/s;
# fig[<side>.total], fig[<side>.minutes].
fill() {
  local side=$1 backend=$2 connections=$3 devices=$4
  local total=0 next_report=$step began=$SECONDS rate=0 secs busy free_gb
  local step_rows=0 step_secs=0 step_p99=0 stopped=""
  fig[$side.steps]=0
  while ((total < rows_target)); do
    if ((max_minutes > 0 && SECONDS - began >= max_minutes * 60)); then stopped="after $max_minutes minutes"; fi
    free_gb=$(df --output=avail -B1G "$work" | tail -n 1 | tr -d ' ')
    ((free_gb >= min_free_gb)) || stopped="with $free_gb GB left on disk"
    [ -z "$stopped" ] || { echo "  stopped $stopped at $total rows"; break; }
    # the first round short, so that "empty" is the rate of a table near empty
    secs=$round
    ((rate > 0 || secs <= 5)) || secs=5
    if ((rate > 0)); then
      local want=$(((next_report - total) / rate + 1))
      ((want >= secs)) || secs=$want
      ((secs >= 3)) || secs=3
    fi
    busy=$(others)
    one_round "$side" "$connections" "$devices" "$secs"
    total=$((total + r_rows))
    rate=$(awk -v r="$r_rows" -v s="$r_secs" 'BEGIN { printf "%d", (s > 0 ? r / s : 0) }')
    [ -n "${fig[$side.empty]:-}" ] || fig[$side.empty]=$rate
    step_rows=$((step_rows + r_rows))
    step_secs=$(awk -v a="$step_secs" -v b="$r_secs" 'BEGIN { print a + b }')
    step_p99=$(awk -v a="$step_p99" -v b="$r_p99" 'BEGIN { print ((b + 0 > a + 0) ? b : a) }')
    printf '    round %-7s %10d rows, %7s rows/s in %6ss, %s %s ms%s%s\n' "$side" "$total" "$rate" "$r_secs" \
      p99 "$r_p99" "${r_errors:+; $r_errors}" \
      "${busy:+; also running: $busy}"
    if ((total >= next_report || total >= rows_target)); then
      local step_rate relative
      step_rate=$(awk -v r="$step_rows" -v s="$step_secs" 'BEGIN { printf "%.0f", (s > 0 ? r / s : 0) }')
      relative=$(ratio "$step_rate" "${fig[$side.empty]}")
      while ((next_report <= total)); do
        record_step "$side" $((next_report / step)) "$total" "$step_rate" "$step_p99"
        next_report=$((next_report + step))
      done
      # ROWS not a multiple of STEP: its last, shorter step
      ((total < rows_target || fig[$side.steps] * step >= rows_target)) ||
        record_step "$side" $((next_report / step)) "$total" "$step_rate" "$step_p99"
      printf '  %-7s %10d rows: %7s rows/s, %s %s ms, %s of empty (%s rows/s), %d s in\n' "$side" "$total" \
        "$step_rate" p99 "$step_p99" "$relative" \
        "${fig[$side.empty]}" "$((SECONDS - began))"
      step_rows=0 step_secs=0 step_p99=0
    fi
  done
  fig[$side.total]=$total
  fig[$side.minutes]=$(awk -v s="$((SECONDS - began))" 'BEGIN { printf "%.1f", s / 60 }')
  local counted
  counted=$(count_rows "$backend")
  echo "  $side: $counted rows in the table ($total answered) after ${fig[$side.minutes]} min"
}

# ---------------------------------------------------------------- after a fill

# EXPLAIN (ANALYZE, BUFFERS) around the middle of device 1's readings: that device over an
# hour, and every device over a minute; and, as a fill packs hours of a plant's readings into
# minutes (an hour or a minute of it may be a tenth of the table, which the planner rightly
# reads whole), the same over one second; and the sizes of the table and its indexes. ANALYZE
# first: autovacuum may not yet have gathered statistics of a table filled this fast, and
# without them the planner guessed 61 rows and walked the whole (fsid, ftime) index for the minute.
explain_queries() {
  pg_psql -c 'ANALYZE device_rt'
  local parts="(SELECT 'device_rt'::regclass AS relid UNION SELECT inhrelid FROM pg_inherits
                WHERE inhparent = 'device_rt'::regclass) AS parts"
  pg_psql -A -t -c "SELECT 'table ' || pg_size_pretty(sum(pg_table_size(relid))) FROM $parts" \
    -c "SELECT 'indexes ' || string_agg(c.relname || ' ' || pg_size_pretty(pg_relation_size(c.oid)), ', ')
          FROM $parts JOIN pg_index i ON i.indrelid = parts.relid JOIN pg_class c ON c.oid = i.indexrelid
          WHERE c.relkind = 'i'"
  pg_psql <<'SQL'
SELECT to_char(lo + (hi - lo) / 2, 'YYYY-MM-DD HH24:MI:SS') AS mid,
       to_char(lo + (hi - lo) / 2 - interval '30 minutes', 'YYYY-MM-DD HH24:MI:SS') AS hour_from,
       to_char(lo + (hi - lo) / 2 + interval '30 minutes', 'YYYY-MM-DD HH24:MI:SS') AS hour_to,
       to_char(lo + (hi - lo) / 2 + interval '59 seconds', 'YYYY-MM-DD HH24:MI:SS') AS minute_to
FROM (SELECT min(ftime)::timestamp AS lo, max(ftime)::timestamp AS hi FROM device_rt WHERE fsid = 1) AS span \gset
\echo one device over an hour: fsid = 1 AND ftime BETWEEN :'hour_from' AND :'hour_to'
EXPLAIN (ANALYZE, BUFFERS) SELECT * FROM device_rt WHERE fsid = 1 AND ftime BETWEEN :'hour_from' AND :'hour_to';
\echo every device over a minute: ftime BETWEEN :'mid' AND :'minute_to'
EXPLAIN (ANALYZE, BUFFERS) SELECT * FROM device_rt WHERE ftime BETWEEN :'mid' AND :'minute_to';
\echo one device over a second: fsid = 1 AND ftime = :'mid'
EXPLAIN (ANALYZE, BUFFERS) SELECT * FROM device_rt WHERE fsid = 1 AND ftime = :'mid';
\echo every device over a second: ftime = :'mid'
EXPLAIN (ANALYZE, BUFFERS) SELECT * FROM device_rt WHERE ftime = :'mid';
SQL
  # BRIN ranges filled since the last (auto)vacuum have no summary and match every query;
  # summarized, the same query shows what the index itself narrows down
  pg_psql -A -t -c "SELECT 'BRIN ranges summarized now: ' || sum(brin_summarize_new_values(c.oid))
    FROM $parts JOIN pg_index i ON i.indrelid = parts.relid JOIN pg_class c ON c.oid = i.indexrelid
    JOIN pg_am am ON am.oid = c.relam WHERE c.relkind = 'i' AND am.amname = 'brin'" || return 0
  pg_psql -v mid="$(pg_psql -A -t -c "SELECT to_char(lo + (hi - lo) / 2, 'YYYY-MM-DD HH24:MI:SS')
    FROM (SELECT min(ftime)::timestamp AS lo, max(ftime)::timestamp AS hi FROM device_rt WHERE fsid = 1) AS span")" <<'SQL' || true
\echo every device over a second, the BRIN index summarized: ftime = :'mid'
EXPLAIN (ANALYZE, BUFFERS) SELECT * FROM device_rt WHERE ftime = :'mid';
SQL
}

# Three rounds of the service on the filled old table; in the second, the primary key is
# dropped as an upgrade of a running system would.
upgrade_rounds() {
  local connections=$1 devices=$2 phase rates=() alter=""
  for phase in before during after; do
    if [ "$phase" = during ]; then
      (sleep 3
       pg_psql -c "SET lock_timeout = '5s'" -c '\timing on' \
         -c 'ALTER TABLE device_rt DROP CONSTRAINT device_rt_pkey' >"$work/upgrade.out" 2>&1 || true) &
      alter=$!
    fi
    one_round service "$connections" "$devices" "$round"
    [ -z "$alter" ] || { wait "$alter"; alter=""; }
    rates+=("$(awk -v r="$r_rows" -v s="$r_secs" 'BEGIN { printf "%d", (s > 0 ? r / s : 0) }')")
    echo "  upgrade, $phase: ${rates[-1]} rows/s, p99 $r_p99 ms${r_errors:+; $r_errors}"
  done
  echo "  ALTER TABLE device_rt DROP CONSTRAINT device_rt_pkey: $(paste -sd ' ' "$work/upgrade.out")"
  echo "  after / before: $(ratio "${rates[2]}" "${rates[0]}")"
}

# ---------------------------------------------------------------- the tables

# The side-by-side table of the sides run: per step rows, rows/s, p99 (of requests; pgbench:
# of transactions), relative to empty, and service / pgbench.
report_table() {
  local k last=0 side
  for side in service pgbench; do ((${fig[$side.steps]:-0} <= last)) || last=${fig[$side.steps]}; done
  printf '  %12s | %10s %8s %6s | %10s %8s %6s | %7s\n' rows "svc rows/s" "p99 ms" rel "pgb rows/s" "p99 ms" rel \
    "svc/pgb"
  for ((k = 1; k <= last; k++)); do
    local s=${fig[service.rps.$k]:-} p=${fig[pgbench.rps.$k]:-}
    printf '  %12s | %10s %8s %6s | %10s %8s %6s | %7s\n' "$((k * step))" "${s:--}" "${fig[service.p99.$k]:--}" \
      "$([ -n "$s" ] && ratio "$s" "${fig[service.empty]}" || echo -)" "${p:--}" "${fig[pgbench.p99.$k]:--}" \
      "$([ -n "$p" ] && ratio "$p" "${fig[pgbench.empty]}" || echo -)" \
      "$([ -n "$s" ] && [ -n "$p" ] && ratio "$s" "$p" || echo -)"
  done
  printf '  %12s | %10s %8s %6s | %10s %8s %6s |\n' empty "${fig[service.empty]:--}" "" "" "${fig[pgbench.empty]:--}" "" ""
}

# ---------------------------------------------------------------- the runs

run_postgres() {
  local schema=$1 connections=$2 devices=$3
  fig=()
  wait_for_quiet
  echo
  echo "PostgreSQL, schema $schema, $connections connections, $devices devices${pgconf:+, with $pgconf}:" \
    "to $rows_target rows, reports every $step; $(df -h --output=avail "$work" | tail -n 1 | tr -d ' ') free"
  pg_start
  pgbench_script "$devices" >"$work/pgbench.sql"
  pg_new_database "$schema"
  "$pg_bin/pgbench" -h 127.0.0.1 -p "$pg_port" -U svc -M prepared -n -c 16 -j 1 -T 5 -f "$work/pgbench.sql" ingest \
    >/dev/null 2>&1 || fail "pgbench's warm-up failed"
  pg_fill_wal_pool
  if [[ " $sides " == *" service "* ]]; then
    pg_new_database "$schema"
    start_service postgres
    fill service postgres "$connections" "$devices"
    if [ "$schema" = old ] && [ "$upgrade" != 0 ]; then upgrade_rounds "$connections" "$devices"; fi
    stop_service
    if [ "$schema" != old ] && [ "$explain" != 0 ]; then explain_queries; fi
  fi
  if [[ " $sides " == *" pgbench "* ]]; then
    pg_new_database "$schema"
    fill pgbench postgres "$connections" "$devices"
  fi
  pg_stop
  echo "PostgreSQL, schema $schema, $connections connections, $devices devices${pgconf:+, with $pgconf}:" \
    "service ${fig[service.minutes]:--} min, pgbench ${fig[pgbench.minutes]:--} min"
  report_table
}

run_sqlite() {
  local connections=$1 devices=$2
  fig=()
  wait_for_quiet
  echo
  echo "SQLite (durable), $connections connections, $devices devices: to $rows_target rows, reports every $step;" \
    "$(df -h --output=avail "$work" | tail -n 1 | tr -d ' ') free"
  start_service sqlite
  fill service sqlite "$connections" "$devices"
  stop_service
  echo "  database file $(du -sh "$work/device-ingest.db" | cut -f1)"
  rm -f "$work"/device-ingest.db*
  echo "SQLite (durable), $connections connections, $devices devices: ${fig[service.minutes]} min"
  report_table
}

echo "service: $service_bin; $(nproc) cores; rounds of ${round}s; $(uptime | sed 's/.*load/load/')"
for backend in "${backends[@]}"; do
  for connections in "${connection_counts[@]}"; do
    for devices in "${device_counts[@]}"; do
      case $backend in
        postgres) for schema in "${schemas[@]}"; do run_postgres "$schema" "$connections" "$devices"; done ;;
        sqlite) run_sqlite "$connections" "$devices" ;;
        *) fail "backend $backend: postgres or sqlite" ;;
      esac
    done
  done
done
