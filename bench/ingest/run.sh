#!/usr/bin/env bash
# Load test of the ingestion endpoint, release build, on SQLite and on PostgreSQL, each beside
# what the database does without the service. wrk (one thread, keep-alive connections on
# 127.0.0.1) posts bodies of 10 readings (post.lua) for DURATION at 1, 16 and 256 connections,
# each run on an empty table; for each: stored rows/s (rows found in the table after the
# service stopped, over wrk's run time), p50/p99 latency and the service's peak memory
# (VmHWM). The service runs with the default configuration (health and metrics on, both
# probed once a second) and only the address changed.
#   SQLite (conf/schema/sqlite.sql), in two modes at every connection count: durable (the
#     shipped datasource: the log synced after each commit before the reply) and opt-out
#     ("sqlite-normal": connstring file:device-ingest.db?synchronous=normal, no sync per
#     commit). Beside ingest_sqlite_limit, the same rows inserted straight into SQLite, one
#     commit per 10 rows and one per 1000, each with synchronous=normal and with
#     synchronous=full (SQLite syncs the log at every commit). Then PAIRS rounds, each of both
#     modes at 16 connections, those four direct inserts, the durable service without health
#     and metrics (for what they cost) and both modes at 1 connection, in one order in odd
#     rounds and the reverse in even ones; the SQLite targets are held to the medians over the
#     rounds. Each request of the durable service waits for one sync of the log after its
#     commit, so durable / opt-out cannot pass L / (L + S): L = 16 * 10 / opt-out rows/s, the
#     opt-out's mean time per request at 16 connections, and S = 10 / direct full rows/s -
#     10 / direct normal rows/s at 10 rows per commit, the cost of one sync; its median over
#     the rounds is printed beside the ratio.
#   PostgreSQL 15 (conf/schema/postgres.sql), a server this script starts in a temporary
#     folder with the default settings (fsync on) and removes on exit, warmed up by one
#     unreported pgbench run, every run on an empty table after a checkpoint: beside pgbench
#     at 16 clients, prepared statements, with
#     (a) BEGIN, 10 one-row INSERTs, COMMIT and (b) one 10-row INSERT per transaction.
#   Several instances (docs/scale-out.md): one and two services on that server behind nginx
#     with conf/nginx/device-ingest.conf, at 16 connections through nginx, beside the same
#     pgbench (b).
#   Then PAIRS more runs of the service at 16 connections, each paired with one of pgbench (b),
#     the two taking turns to go first: on a small shared machine a figure moves by a third
#     from one run to the next, so the PostgreSQL targets are held to the median over the pairs.
#     Each pair also runs ingest_postgres_limit: the service's writers committing the rows of
#     16 requests of 10 readings through the driver alone, without HTTP, so that no row is ever
#     outside the database: what the service would reach with an HTTP hop that cost nothing.
#   Idempotency-Key, on SQLite (durable) and on PostgreSQL: PAIRS pairs of runs at 16
#     connections, one with an Idempotency-Key of its own on every request (time-ordered, or
#     random with KEY_ORDER=random) and one without keys (post_keyed.lua both, so that wrk does
#     the same work for each), taking turns to go first.
#     A keyed run must have stored every request: one ledger row per answered request at least
#     and 10 readings per ledger row (a replay would store none), and every reply must be 200
#     {"code":0}.
# A run with health and metrics on also prints the service's own mean request time, mean
# commit time and rows per commit (from its metrics), the parts of each request's latency.
# Targets, on SQLite (medians over the rounds): at 16 connections durable / opt-out at least
# 0.8, opt-out / direct normal at 1000 rows per commit at least 0.45 (the same sync mode on
# both sides; durable / direct full is shown beside it), health and metrics on / off at least
# 0.95, durable p99 at most 5 ms and peak memory under 48 MB; at 1 connection durable p50 at
# most 0.25 ms above the opt-out's. On PostgreSQL at 16 connections (medians over the
# pairs): service / pgbench (b) at least 1.0 and p99 at most 10 ms. On both, keyed / without
# keys at least 0.85 (median over the pairs). A summary table ends the run.
#   bench/ingest/run.sh
# Runs as root (the PostgreSQL server runs as user postgres) or as a user who may run initdb;
# with POSTGRES=0, as anyone.
# Environment:
#   BUILD_DIR     release preset build folder, configured and built here (build/release)
#   DURATION      length of each wrk and pgbench run, wrk's format: 10s, 1m (10s)
#   PORT          the service's port on 127.0.0.1 (18090); PostgreSQL takes any free port
#   TMPDIR        where the databases live (/tmp)
#   BASELINE_BIN  another device-ingest binary: also run at 1 connection on both databases,
#                 to compare p50 before (it) and after (this build)
#   COMPARE_OPS   0 leaves the runs without health and metrics out of the rounds (1)
#   PAIRS         rounds on SQLite and service and pgbench (b) pairs on PostgreSQL, at 16
#                 connections (3)
#   ONLY          "keys": the Idempotency-Key pairs alone, on SQLite and (POSTGRES) PostgreSQL
#   KEY_ORDER     the keys of those pairs: "time" (time first, as the time-ordered UUIDs of
#                 version 7 that README.md recommends are) or "random" (as UUIDs of version 4
#                 are, each key at a random place in the ledger's index) (time)
#   POSTGRES      0 skips everything on PostgreSQL, the runs behind nginx too: SQLite alone (1)
#   PG_BIN        PostgreSQL's programs (/usr/lib/postgresql/15/bin)
#   SCALE_OUT     0 skips the runs behind nginx (1)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/stats.sh

build_dir=${BUILD_DIR:-build/release}
duration=${DURATION:-10s}
port=${PORT:-18090}
baseline_bin=${BASELINE_BIN:-}
compare_ops=${COMPARE_OPS:-1}
pairs=${PAIRS:-3}
only=${ONLY:-}
key_order=${KEY_ORDER:-time}
postgres=${POSTGRES:-1}
pg_bin=${PG_BIN:-/usr/lib/postgresql/15/bin}
scale_out=${SCALE_OUT:-1}
connection_counts=(1 16 256)

fail() { echo "run.sh: $*" >&2; exit 1; }

tools=(wrk sqlite3 curl)
[ "$postgres" = 0 ] || tools+=(python3 nginx "$pg_bin/pgbench" "$pg_bin/psql" "$pg_bin/initdb" "$pg_bin/pg_ctl")
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null ||
    fail "$tool not found (scripts/bootstrap installs wrk, sqlite3, curl and postgresql)"
done
[ -z "$baseline_bin" ] || [ -x "$baseline_bin" ] || fail "BASELINE_BIN $baseline_bin is not an executable"
[ -z "$baseline_bin" ] || baseline_bin=$(realpath "$baseline_bin")
case $duration in
  *m) seconds=$((${duration%m} * 60)) ;;
  *s) seconds=${duration%s} ;;
  *) seconds=$duration ;;
esac
[[ $seconds =~ ^[0-9]+$ ]] || fail "DURATION $duration: give whole seconds or minutes (10s, 1m)"
[[ $pairs =~ ^[1-9][0-9]*$ ]] || fail "PAIRS $pairs: give a whole number, at least 1"
[ -z "$only" ] || [ "$only" = keys ] || fail "ONLY $only: the one choice is \"keys\""
[ "$key_order" = random ] || [ "$key_order" = time ] || fail "KEY_ORDER $key_order: random or time"

# shellcheck source=bench/ingest/pg_server.sh
source bench/ingest/pg_server.sh
# shellcheck source=bench/ingest/service.sh
source bench/ingest/service.sh
service_build "$build_dir" ingest_sqlite_limit ingest_postgres_limit

work=$(mktemp -d "${TMPDIR:-/tmp}/ingest-bench-XXXXXX")
pid=""
prober=""
balanced_pids=()
pg_dir=""
cleanup() {
  [ -z "$prober" ] || kill "$prober" 2>/dev/null || true
  service_stop
  for p in "${balanced_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pg_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Figures for the summary, by kind and run: rps.sqlite@16, p99.postgres@1, rps.direct/1000, ...
declare -A fig

# ---------------------------------------------------------------- PostgreSQL server


# ---------------------------------------------------------------- the service

# One GET of path $1 on a fresh connection, its reply read to the end.
probe() {
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 0
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$1" >&3
  while IFS= read -r -u 3 _; do :; done
  exec 3<&-
}

# A monitor probing health and metrics once a second. Bash builtins only: starting a curl per
# probe costs this small machine more than the probes themselves and shows in the tail latency.
start_prober() {
  (rm -f "$work/tick" && mkfifo "$work/tick" && exec 4<>"$work/tick"
   while true; do probe /healthz; probe /metrics; read -r -t 1 -u 4 || true; done) &
  prober=$!
}

# write_datasource <driver> <connstring>: the service's datasource.config.json, datasource
# "main" only.
write_datasource() {
  printf '{"datasource":[{"id":"main","connstring":"%s","drivername":"%s","dbtype":"%s"}]}\n' "$2" "$1" "$1" \
    >"$work/datasource.config.json"
}

# Empties device_rt of backend $1 and writes the service's datasource.config.json for it:
# "sqlite", a new database file and the shipped datasource (durable commits); "sqlite-normal",
# the same file opened with synchronous=normal (no sync per commit); "postgres", pg_empty.
fresh_table() {
  if [ "$1" = postgres ]; then
    pg_empty
    write_datasource postgres "host=127.0.0.1 port=$pg_port dbname=ingest user=svc"
    return
  fi
  rm -f "$work"/device-ingest.db*
  sqlite3 "$work/device-ingest.db" <conf/schema/sqlite.sql
  if [ "$1" = sqlite-normal ]; then
    write_datasource sqlite3 'file:device-ingest.db?synchronous=normal'
  else
    cp conf/datasource.config.json "$work/"
  fi
}

# count_rows <backend> [<table>]: the rows of <table> (device_rt).
count_rows() {
  local table=${2:-device_rt}
  if [ "$1" = postgres ]; then
    pg_psql -A -t -c "SELECT count(*) FROM $table"
  else
    sqlite3 "$work/device-ingest.db" "SELECT count(*) FROM $table"
  fi
}

# run_service <backend> <connections> <name> [<binary> [plain|keyed|unkeyed]]
# One wrk run of the service (this build, or <binary>) on an empty table of <backend>; "plain"
# leaves health and metrics out of the configuration; "keyed" and "unkeyed" post with
# post_keyed.lua, with and without an Idempotency-Key. Prints one line and keeps rows/s, p50,
# p99 (ms) and peak memory (MB) as fig[rps.<name>] and so on; rows stored in fig[rows.<name>];
# fig[faults.<name>] 1 when a reply was not 200 {"code":0}, rows are missing or (keyed) the
# ledger does not hold one key per answered request and 10 rows per key, else 0.
run_service() {
  local backend=$1 connections=$2 name=$3 bin=${4:-$service_bin} variant=${5:-default}
  local script=bench/ingest/post.lua script_args=()
  case $variant in
    keyed) script=bench/ingest/post_keyed.lua script_args=(-- "$name" "$key_order") ;;
    unkeyed) script=bench/ingest/post_keyed.lua script_args=(-- none) ;;
  esac
  if [ "$variant" = plain ]; then
    grep -v -E '"(health|metrics)-path"' conf/app.config.json
  else
    cat conf/app.config.json
  fi | sed "s/127.0.0.1:8080/127.0.0.1:$port/" >"$work/app.config.json"
  fresh_table "$backend"

  service_launch "$bin" "$work"
  [ "$variant" = plain ] || start_prober

  local out
  out=$(wrk -t 1 -c "$connections" -d "$duration" --latency -s "$script" "http://127.0.0.1:$port" "${script_args[@]}")
  [ -z "$prober" ] || { kill "$prober"; wait "$prober" 2>/dev/null || true; prober=""; }
  local metrics=""
  [ "$variant" = plain ] || metrics=$(curl -fs "http://127.0.0.1:$port/metrics" || true)
  local hwm_kb
  hwm_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
  service_end

  local requests wrk_seconds rows
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  wrk_seconds=$(awk '/requests in/ {sub(/s,$/, "", $4); print $4}' <<<"$out")
  rows=$(count_rows "$backend")
  fig[rows.$name]=$rows
  fig[rps.$name]=$(awk -v r="$rows" -v s="$wrk_seconds" 'BEGIN { printf "%.0f", r / s }')
  fig[p50.$name]=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  fig[p99.$name]=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  fig[mem.$name]=$(awk -v k="$hwm_kb" 'BEGIN { printf "%.1f", k / 1024 }')
  printf '  %-22s %4d conn: %7s requests, %8s rows in %5ss: %7s rows/s; p50 %6s ms, p99 %6s ms; peak %5s MB\n' \
    "$name" "$connections" "$requests" "$rows" "$wrk_seconds" "${fig[rps.$name]}" "${fig[p50.$name]}" \
    "${fig[p99.$name]}" "${fig[mem.$name]}"
  grep -E 'Non-2xx|Socket errors|Unexpected replies' <<<"$out" | sed 's/^ */    wrk: /' || true
  fig[faults.$name]=0
  ! grep -q -E 'Non-2xx|Unexpected replies' <<<"$out" || fig[faults.$name]=1
  [ -z "$metrics" ] || awk '
    { v[$1] = $2 }
    END {
      q = v["ingest_http_request_duration_seconds_count"]; c = v["ingest_commit_duration_seconds_count"]
      if (q > 0 && c > 0)
        printf "    in the service: mean request %.3f ms, mean commit %.3f ms, %.1f rows per commit\n",
          1000 * v["ingest_http_request_duration_seconds_sum"] / q, 1000 * v["ingest_commit_duration_seconds_sum"] / c,
          v["ingest_commit_rows_sum"] / c
      replays = v["ingest_idempotent_replays_total"]; conflicts = v["ingest_idempotency_conflicts_total"]
      mismatches = v["ingest_idempotency_mismatches_total"]
      if (replays + conflicts + mismatches > 0)
        printf "    in the service: %d replays, %d conflicts (409), %d mismatches (422)\n", replays, conflicts, mismatches }' \
    <<<"$metrics"
  ((rows >= requests * 10)) ||
    { echo "    only $rows rows for $requests answered requests of 10 readings"; fig[faults.$name]=1; }
  if [ "$variant" = keyed ]; then
    local keys
    keys=$(count_rows "$backend" ingest_idempotency_keys)
    ((keys >= requests && rows == keys * 10)) || {
      echo "    ledger: $keys keys and $rows rows for $requests answered requests: not one key and 10 rows each"
      fig[faults.$name]=1
    }
  fi
  local problems
  problems=$(grep -c -E '^\[[^]]*\] \[(WARN|EROR)\]' "$work/service.log" || true)
  [ "$problems" = 0 ] ||
    echo "    service log: $problems warnings and errors, the first: $(grep -m 1 -E '\[(WARN|EROR)\]' "$work/service.log")"
}

# run_service_series <backend>...: the service, this build, at every connection count on each
# backend in turn, so that the backends' runs at one count follow each other.
run_service_series() {
  local backend connections
  for connections in "${connection_counts[@]}"; do
    for backend in "$@"; do
      run_service "$backend" "$connections" "$backend@$connections"
    done
  done
}

# ---------------------------------------------------------------- the comparators

# run_direct <rows per commit> <normal|full> [<round>]: ingest_sqlite_limit in that sync mode
# storing as many rows as the durable service did at 16 connections, into a new database;
# fig[rps.direct/<sync mode>/<rows per commit>], "/<round>" after it in a round.
run_direct() {
  local name=$2/$1${3:+/$3}
  rm -f "$work"/direct.db*
  sqlite3 "$work/direct.db" <conf/schema/sqlite.sql
  local out
  out=$("$build_dir/bench/ingest/ingest_sqlite_limit" "$work/direct.db" "${fig[rows.sqlite@16]}" "$1" "$2")
  fig[rps.direct/$name]=$(awk '{print $(NF-1)}' <<<"$out")
  echo "  direct inserts: $out"
}

# run_round_step <step> <round>: one run of a SQLite round. Steps: "<backend>@<connections>",
# the service; "plain", the durable service at 16 connections without health and metrics;
# "direct/<sync mode>/<rows per commit>", ingest_sqlite_limit.
run_round_step() {
  local step=$1 round=$2 mode rows
  case $step in
    plain) run_service sqlite 16 "sqlite@16-plain/$round" "$service_bin" plain ;;
    direct/*)
      IFS=/ read -r _ mode rows <<<"$step"
      run_direct "$rows" "$mode" "$round"
      ;;
    *) run_service "${step%@*}" "${step#*@}" "$step/$round" ;;
  esac
}

# over_rounds <figure>...: fig[<figure>/<round>] of every round, one a line.
over_rounds() {
  local figure round
  for figure in "$@"; do
    for round in $(seq "$pairs"); do echo "${fig[$figure/$round]}"; done
  done
}

# median_over_rounds <figure>: the median of fig[<figure>/<round>] over the rounds.
median_over_rounds() {
  local values
  mapfile -t values < <(over_rounds "$1")
  median "${values[@]}"
}

# PAIRS rounds on SQLite: both modes at 16 connections, the direct inserts in both sync modes
# at 10 and 1000 rows per commit, (COMPARE_OPS) the durable service without health and metrics,
# and both modes at 1 connection; even rounds run them in the reverse order, so that neither
# mode nor variant always has the later turn. Per round, kept as fig[<figure>/<round>] and their
# medians as fig[<figure>]: ratio.sqlite-durable, durable / opt-out; ratio.sqlite, durable /
# direct full at 1000; ratio.sqlite-normal, opt-out / direct normal at 1000; ratio.sqlite-ops,
# with / without health and metrics; gap.sqlite@1, durable p50 - opt-out p50 at 1 connection
# (ms); sync.sqlite, S (ms); request.sqlite-normal@16, L (ms); bound.sqlite, L / (L + S). Also
# p99.sqlite@16-median, p50.<backend>@1-median and mem.sqlite@16-most, the highest peak memory
# of both modes at 16 connections.
run_sqlite_rounds() {
  local steps=(sqlite@16 sqlite-normal@16 direct/normal/10 direct/full/10 direct/normal/1000 direct/full/1000)
  [ "$compare_ops" = 0 ] || steps+=(plain)
  steps+=(sqlite@1 sqlite-normal@1)
  local round i figure backend
  for round in $(seq "$pairs"); do
    if ((round % 2)); then
      for i in "${!steps[@]}"; do run_round_step "${steps[i]}" "$round"; done
    else
      for ((i = ${#steps[@]} - 1; i >= 0; i--)); do run_round_step "${steps[i]}" "$round"; done
    fi
    local durable=${fig[rps.sqlite@16/$round]} opt_out=${fig[rps.sqlite-normal@16/$round]}
    fig[ratio.sqlite-durable/$round]=$(ratio "$durable" "$opt_out")
    fig[ratio.sqlite/$round]=$(ratio "$durable" "${fig[rps.direct/full/1000/$round]}")
    fig[ratio.sqlite-normal/$round]=$(ratio "$opt_out" "${fig[rps.direct/normal/1000/$round]}")
    fig[gap.sqlite@1/$round]=$(calc "${fig[p50.sqlite@1/$round]} - ${fig[p50.sqlite-normal@1/$round]}")
    fig[sync.sqlite/$round]=$(calc \
      "10000 / ${fig[rps.direct/full/10/$round]} - 10000 / ${fig[rps.direct/normal/10/$round]}")
    fig[request.sqlite-normal@16/$round]=$(calc "16 * 10000 / $opt_out")
    fig[bound.sqlite/$round]=$(ratio "${fig[request.sqlite-normal@16/$round]}" \
      "$(calc "${fig[request.sqlite-normal@16/$round]} + ${fig[sync.sqlite/$round]}")")
    local line="  round $round: durable / opt-out ${fig[ratio.sqlite-durable/$round]}"
    line+=" (bound ${fig[bound.sqlite/$round]}: S ${fig[sync.sqlite/$round]} ms,"
    line+=" L ${fig[request.sqlite-normal@16/$round]} ms), durable / direct full 1000 ${fig[ratio.sqlite/$round]},"
    line+=" opt-out / direct normal 1000 ${fig[ratio.sqlite-normal/$round]}"
    if [ "$compare_ops" != 0 ]; then
      fig[ratio.sqlite-ops/$round]=$(ratio "$durable" "${fig[rps.sqlite@16-plain/$round]}")
      line+=", with / without health and metrics ${fig[ratio.sqlite-ops/$round]}"
    fi
    echo "$line, p50 at 1 connection durable - opt-out ${fig[gap.sqlite@1/$round]} ms"
  done
  for figure in ratio.sqlite-durable ratio.sqlite ratio.sqlite-normal gap.sqlite@1 sync.sqlite \
    request.sqlite-normal@16 bound.sqlite; do
    fig[$figure]=$(median_over_rounds "$figure")
  done
  for backend in sqlite sqlite-normal; do fig[p50.$backend@1-median]=$(median_over_rounds "p50.$backend@1"); done
  [ "$compare_ops" = 0 ] || fig[ratio.sqlite-ops]=$(median_over_rounds ratio.sqlite-ops)
  fig[p99.sqlite@16-median]=$(median_over_rounds p99.sqlite@16)
  fig[mem.sqlite@16-most]=$(over_rounds mem.sqlite@16 mem.sqlite-normal@16 | sort -g | tail -n 1)
  local line="  median of $pairs rounds: durable / opt-out ${fig[ratio.sqlite-durable]} (bound ${fig[bound.sqlite]}),"
  line+=" durable / direct full 1000 ${fig[ratio.sqlite]}"
  [ "$compare_ops" = 0 ] || line+=", with / without health and metrics ${fig[ratio.sqlite-ops]}"
  echo "$line, durable p99 ${fig[p99.sqlite@16-median]} ms; highest peak ${fig[mem.sqlite@16-most]} MB"
}

# Writes the pgbench script <name> to standard output: one transaction of 10 rows like the
# service's (24-character random fid, "<number>_<YYMMDDhhmmss>" batch id, fsid 1 to 10, the
# values of post.lua, local time text) either as 10 one-row INSERTs ("single") or as one
# 10-row INSERT ("multi"). No colon inside a literal: pgbench would take ":MI" for a variable.
pgbench_script() {
  local i values=()
  echo '\set batch random(1, 9223372036854775806)'
  for i in $(seq 10); do
    echo "\\set fid$i random(1, 9223372036854775806)"
    values+=("(lpad(:fid$i::text, 24, '0'), :batch::text || to_char(localtimestamp, '_YYMMDDHH24MISS'), $i,"`
      `" '21.5', '40.2', date_trunc('second', localtimestamp)::text)")
  done
  local insert='INSERT INTO device_rt (fid, fbatchid, fsid, fval1, fval2, ftime) VALUES'
  if [ "$1" = single ]; then
    echo 'BEGIN;'
    printf "$insert %s;\n" "${values[@]}"
    echo 'COMMIT;'
  else
    local IFS=,
    echo "$insert ${values[*]};"
  fi
}

# run_pgbench <single|multi> [<name>]: 16 clients for DURATION on an empty table;
# fig[rps.pgbench/<name>], the name defaulting to the script's.
run_pgbench() {
  local name=${2:-$1}
  pgbench_script "$1" >"$work/$1.sql"
  pg_empty
  local out tps
  out=$("$pg_bin/pgbench" -h 127.0.0.1 -p "$pg_port" -U svc -M prepared -n -c 16 -j 1 -T "$seconds" \
    -f "$work/$1.sql" ingest 2>&1) || fail "pgbench $1 failed: $out"
  tps=$(awk '/^tps = / {print $3}' <<<"$out")
  fig[rps.pgbench/$name]=$(awk -v t="$tps" 'BEGIN { printf "%.0f", t * 10 }')
  printf '  pgbench %-6s 16 clients: %s tps, %s rows/s; latency average %s ms; %s rows stored\n' "$1" "$tps" \
    "${fig[rps.pgbench/$name]}" "$(awk '/^latency average/ {print $4}' <<<"$out")" "$(count_rows postgres)"
}

# One pgbench (b) run, not reported: a new server makes its WAL files as it first needs them,
# and the first run to fill them had its p99 at 20 ms instead of 1 to 2 ms. Later runs reuse
# them (the checkpoint of pg_empty recycles them).
pg_warm_up() { run_pgbench multi warm-up >/dev/null; }

# run_postgres_limit <name>: ingest_postgres_limit for DURATION on an empty table with the
# service's default writer count (README, ingest.writers: one per core, at least 2, at most the
# driver's 10 connections), each committing its share of the rows of 16 requests of 10;
# fig[rps.limit/<name>].
run_postgres_limit() {
  local writers out
  writers=$(nproc)
  ((writers >= 2)) || writers=2
  ((writers <= 10)) || writers=10
  pg_empty
  out=$("$build_dir/bench/ingest/ingest_postgres_limit" "host=127.0.0.1 port=$pg_port dbname=ingest user=svc" \
    "$writers" "$(((160 + writers - 1) / writers))" "$seconds") || fail "ingest_postgres_limit failed: $out"
  fig[rps.limit/$1]=$(awk '{print $(NF-1)}' <<<"$out")
  echo "  the writers alone, without HTTP: $out"
}

# PAIRS runs of the service at 16 connections on PostgreSQL beside pgbench (b), which goes
# second in odd pairs and first in even ones, so that neither always has the later turn, and
# the writers alone after both; fig[ratio.postgres], fig[ratio.limit] and
# fig[p99.postgres@16-median]: the medians of service / pgbench, of writers alone / pgbench
# and of the service's p99 over the pairs.
run_pairs() {
  local pair ratios=() limits=() p99s=()
  for pair in $(seq "$pairs"); do
    if ((pair % 2)); then
      run_service postgres 16 "postgres@16/$pair"
      run_pgbench multi "multi/$pair"
    else
      run_pgbench multi "multi/$pair"
      run_service postgres 16 "postgres@16/$pair"
    fi
    run_postgres_limit "$pair"
    ratios+=("$(ratio "${fig[rps.postgres@16/$pair]}" "${fig[rps.pgbench/multi/$pair]}")")
    limits+=("$(ratio "${fig[rps.limit/$pair]}" "${fig[rps.pgbench/multi/$pair]}")")
    p99s+=("${fig[p99.postgres@16/$pair]}")
    echo "  pair $pair: service / pgbench (b) ${ratios[-1]}, writers alone / pgbench (b) ${limits[-1]}"
  done
  fig[ratio.postgres]=$(median "${ratios[@]}")
  fig[ratio.limit]=$(median "${limits[@]}")
  fig[p99.postgres@16-median]=$(median "${p99s[@]}")
  echo "  median of $pairs pairs: service / pgbench (b) ${fig[ratio.postgres]}," \
    "writers alone / pgbench (b) ${fig[ratio.limit]}, p99 ${fig[p99.postgres@16-median]} ms"
}

# "p50 at 1 connection: before X, after Y" of <backend>, with BASELINE_BIN as before.
run_baseline() {
  run_service "$1" 1 "$1@1-before" "$baseline_bin"
  echo "  $1 p50 at 1 connection: before ${fig[p50.$1@1-before]} ms, after ${fig[p50.$1@1]} ms"
}

# ---------------------------------------------------------------- several instances behind nginx

# run_balanced <instances>: that many services (service.instance 1, 2, ...; nginx trusted) on
# ports after PORT, behind nginx on PORT with conf/nginx/device-ingest.conf and one worker
# per core; wrk at 16 connections through nginx on an empty PostgreSQL table.
# fig[rps.nginx/<instances>], fig[p99.nginx/<instances>].
run_balanced() {
  local n=$1 i upstream=""
  fresh_table postgres
  for i in $(seq "$n"); do
    mkdir -p "$work/instance$i"
    cp "$work/datasource.config.json" "$work/instance$i/"
    python3 - "$work/instance$i/app.config.json" "$((port + i))" "$i" <<'PY'
import json, sys
config = json.load(open("conf/app.config.json"))
config["http"]["addr"] = "127.0.0.1:" + sys.argv[2]
config["http"]["trusted-proxies"] = ["127.0.0.1"]
config.setdefault("service", {})["instance"] = int(sys.argv[3])
json.dump(config, open(sys.argv[1], "w"))
PY
    (cd "$work/instance$i" && exec "$service_bin" >service.log 2>&1) &
    balanced_pids+=($!)
    upstream+="    server 127.0.0.1:$((port + i)) max_fails=3 fail_timeout=10s;"$'\n'
  done
  mkdir -p "$work/nginx"
  python3 - "$work/nginx/device-ingest.conf" "$port" "$upstream" <<'PY'
import re, sys
recipe = open("conf/nginx/device-ingest.conf").read()
recipe = re.sub(r"(    server 127\.0\.0\.1:\d+ .*\n)+", lambda m: sys.argv[3], recipe, count=1)
recipe = recipe.replace("listen 8080;", "listen 127.0.0.1:%s;" % sys.argv[2])
open(sys.argv[1], "w").write(recipe)
PY
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  include $work/nginx/device-ingest.conf;
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  balanced_pids+=($!)
  local ready=""
  for _ in $(seq 100); do
    curl -fs -o /dev/null -X POST -d '{}' "http://127.0.0.1:$port/modbus/data/post" && { ready=1; break; }
    sleep 0.1
  done
  [ -n "$ready" ] || fail "nginx and $n services did not answer on port $port: $(tail -5 "$work/nginx/error.log")"
  local out
  out=$(wrk -t 1 -c 16 -d "$duration" --latency -s bench/ingest/post.lua "http://127.0.0.1:$port")
  for i in "${!balanced_pids[@]}"; do
    kill "${balanced_pids[$i]}" 2>/dev/null || true
    wait "${balanced_pids[$i]}" 2>/dev/null || true
  done
  balanced_pids=()
  local wrk_seconds rows
  wrk_seconds=$(awk '/requests in/ {sub(/s,$/, "", $4); print $4}' <<<"$out")
  rows=$(count_rows postgres)
  fig[rps.nginx/$n]=$(awk -v r="$rows" -v s="$wrk_seconds" 'BEGIN { printf "%.0f", r / s }')
  fig[p99.nginx/$n]=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  printf '  %d instance(s) behind nginx, 16 conn: %8s rows in %5ss: %7s rows/s; p99 %6s ms\n' "$n" "$rows" \
    "$wrk_seconds" "${fig[rps.nginx/$n]}" "${fig[p99.nginx/$n]}"
  grep -E 'Non-2xx|Socket errors' <<<"$out" | sed 's/^ */    wrk: /' || true
}

# ---------------------------------------------------------------- Idempotency-Key

# run_key_pairs <backend>: PAIRS pairs at 16 connections on <backend> of the service with a
# new Idempotency-Key on every request and without keys, the keyed run first in odd pairs and
# second in even ones. fig[ratio.keys.<backend>], the median of keyed / unkeyed rows/s over
# the pairs; fig[rps.<backend>@16-keyed] and fig[rps.<backend>@16-unkeyed], the medians of
# each; fig[faults.keys.<backend>], the runs whose replies or stored rows were not all right.
run_key_pairs() {
  local backend=$1 pair variant order ratios=() keyed=() unkeyed=() faults=0
  for pair in $(seq "$pairs"); do
    order=(keyed unkeyed)
    ((pair % 2)) || order=(unkeyed keyed)
    for variant in "${order[@]}"; do
      run_service "$backend" 16 "$backend@16-$variant/$pair" "$service_bin" "$variant"
      faults=$((faults + ${fig[faults.$backend@16-$variant/$pair]}))
    done
    keyed+=("${fig[rps.$backend@16-keyed/$pair]}")
    unkeyed+=("${fig[rps.$backend@16-unkeyed/$pair]}")
    ratios+=("$(ratio "${keyed[-1]}" "${unkeyed[-1]}")")
    echo "  pair $pair: keyed ${keyed[-1]} rows/s, unkeyed ${unkeyed[-1]} rows/s, keyed / unkeyed ${ratios[-1]}"
  done
  fig[ratio.keys.$backend]=$(median "${ratios[@]}")
  fig[rps.$backend@16-keyed]=$(median "${keyed[@]}")
  fig[rps.$backend@16-unkeyed]=$(median "${unkeyed[@]}")
  fig[faults.keys.$backend]=$faults
  echo "  median of $pairs pairs: keyed / unkeyed ${fig[ratio.keys.$backend]} (target at least 0.85);" \
    "$faults of $((2 * pairs)) runs with wrong replies or rows"
}

# ---------------------------------------------------------------- the runs

echo "service: $service_bin; ${duration} per run; $(nproc) cores"
if [ "$only" != keys ]; then
  echo "SQLite, the service durable (the shipped datasource) and opt-out (synchronous=normal):"
  run_service_series sqlite sqlite-normal
  echo "SQLite, direct inserts of the rows the durable service stored at 16 connections:"
  for rows_per_commit in 10 1000; do
    run_direct "$rows_per_commit" normal
    run_direct "$rows_per_commit" full
  done
  echo "SQLite, rounds at 16 and 1 connections:"
  run_sqlite_rounds
  [ -z "$baseline_bin" ] || { echo "SQLite, before: $baseline_bin"; run_baseline sqlite; }
fi
echo "SQLite, durable, at 16 connections with a new Idempotency-Key ($key_order) on every request and without keys in turn:"
run_key_pairs sqlite

if [ "$postgres" != 0 ]; then
  pg_ingest_start
  pg_warm_up
  echo "PostgreSQL $(pg_psql -A -t -c 'SHOW server_version'), fsync $(pg_psql -A -t -c 'SHOW fsync')," \
    "synchronous_commit $(pg_psql -A -t -c 'SHOW synchronous_commit'):"
  if [ "$only" != keys ]; then
    echo "PostgreSQL, the service:"
    run_service_series postgres
    echo "PostgreSQL, pgbench (a) BEGIN + 10 INSERTs + COMMIT, (b) one 10-row INSERT:"
    run_pgbench single
    run_pgbench multi
    echo "PostgreSQL, the service at 16 connections and pgbench (b) in turn:"
    run_pairs
    [ -z "$baseline_bin" ] || { echo "PostgreSQL, before: $baseline_bin"; run_baseline postgres; }
    if [ "$scale_out" != 0 ]; then
      echo "PostgreSQL, instances behind nginx (conf/nginx/device-ingest.conf):"
      run_balanced 1
      run_balanced 2
    fi
  fi
  echo "PostgreSQL, at 16 connections with a new Idempotency-Key ($key_order) on every request and without keys in turn:"
  run_key_pairs postgres
fi

# ---------------------------------------------------------------- summary

table_format='%-32s %10s %-6s %-32s %10s %6s  %-8s %s\n'

# row <figure> <value> <unit> <comparator> <its value> <target>: one line of the table. With a
# comparator the ratio value / comparator is checked against the target (">= 0.45"),
# without one the value itself ("<= 5", "< 48"); "-" as target: for information.
row() {
  awk -v format="$table_format" -v f="$1" -v v="$2" -v u="$3" -v c="$4" -v cv="$5" -v t="$6" 'BEGIN {
    x = v; shown = "-"
    if (cv != "") { x = cv + 0 ? v / cv : 0; shown = sprintf("%.2f", x) }
    split(t, p, " "); ok = ""
    if (t != "-") {
      if (p[1] == ">=") ok = x >= p[2]; else if (p[1] == "<=") ok = x <= p[2]; else ok = x < p[2]
      ok = ok ? "met" : "MISSED"
    }
    printf format, f, v, u, c == "" ? "-" : c, cv == "" ? "-" : cv, shown, t, ok
  }'
}

# Latency and memory lines of <backend> named <label>: p99 at each connection count, the one
# at 16 held to <p99 target> ("<= 5"); peak memory likewise, held to <memory target> ("-":
# none); p50 at 1 connection beside the baseline's.
summary_latency_memory() {
  local backend=$1 label=$2 p99_target=$3 memory_target=$4 connections
  for connections in "${connection_counts[@]}"; do
    row "$label @$connections p99" "${fig[p99.$backend@$connections]}" ms "" "" "$(at16 "$connections" "$p99_target")"
  done
  for connections in "${connection_counts[@]}"; do
    row "$label @$connections peak memory" "${fig[mem.$backend@$connections]}" MB "" "" \
      "$(at16 "$connections" "$memory_target")"
  done
  [ -z "$baseline_bin" ] ||
    row "$label @1 p50" "${fig[p50.$backend@1]}" ms "before (BASELINE_BIN)" "${fig[p50.$backend@1-before]}" -
}

# <target> for 16 connections <$1>, "-" for the other counts.
at16() { if [ "$1" = 16 ]; then echo "$2"; else echo -; fi; }

# The Idempotency-Key lines of <backend> named <label>: keyed beside unkeyed rows/s, the
# median ratio held to 0.85, and the runs whose replies or stored rows were wrong held to none.
summary_keys() {
  local backend=$1 label=$2
  row "$label @16 keyed rows/s" "${fig[rps.$backend@16-keyed]}" rows/s "unkeyed, medians of $pairs pairs" \
    "${fig[rps.$backend@16-unkeyed]}" -
  row "$label @16 keyed / unkeyed" "${fig[ratio.keys.$backend]}" ratio "median of $pairs pairs" "" ">= 0.85"
  row "$label @16 keys, runs at fault" "${fig[faults.keys.$backend]}" runs \
    "of $((2 * pairs)): replies, rows, ledger" "" "<= 0"
}

summary_all_keys() {
  summary_keys sqlite SQLite
  [ "$postgres" = 0 ] || summary_keys postgres PostgreSQL
}

echo
echo "Summary"
# shellcheck disable=SC2059 # the table's format, shared with row
printf "$table_format" figure value unit comparator value ratio target ""
[ "$only" != keys ] || { summary_all_keys; exit 0; }
for connections in "${connection_counts[@]}"; do
  row "SQLite @$connections rows/s" "${fig[rps.sqlite@$connections]}" rows/s "opt-out @$connections" \
    "${fig[rps.sqlite-normal@$connections]}" -
done
for connections in "${connection_counts[@]}"; do
  row "SQLite opt-out @$connections rows/s" "${fig[rps.sqlite-normal@$connections]}" rows/s \
    "direct normal, 1000 per commit" "${fig[rps.direct/normal/1000]}" -
done
row "SQLite @16 rows/s" "${fig[rps.sqlite@16]}" rows/s "direct full, 1000 per commit" "${fig[rps.direct/full/1000]}" -
row "SQLite @16 rows/s" "${fig[rps.sqlite@16]}" rows/s "direct full, 10 per commit" "${fig[rps.direct/full/10]}" -
row "SQLite opt-out @16 rows/s" "${fig[rps.sqlite-normal@16]}" rows/s "direct normal, 10 per commit" \
  "${fig[rps.direct/normal/10]}" -
for rows_per_commit in 10 1000; do
  row "direct full, $rows_per_commit per commit" "${fig[rps.direct/full/$rows_per_commit]}" rows/s \
    "direct normal, $rows_per_commit per commit" "${fig[rps.direct/normal/$rows_per_commit]}" -
done
row "SQLite @16 durable / opt-out" "${fig[ratio.sqlite-durable]}" ratio "median of $pairs rounds" "" ">= 0.8"
row "  its bound L / (L + S)" "${fig[bound.sqlite]}" ratio "median of $pairs rounds" "" -
row "  S, one sync of the log" "${fig[sync.sqlite]}" ms "L, opt-out's time per request" \
  "${fig[request.sqlite-normal@16]}" -
row "SQLite @16 / direct full 1000" "${fig[ratio.sqlite]}" ratio "median of $pairs rounds" "" -
row "SQLite opt-out @16 / normal 1000" "${fig[ratio.sqlite-normal]}" ratio "median of $pairs rounds" "" ">= 0.45"
[ "$compare_ops" = 0 ] ||
  row "SQLite @16 with / without ops" "${fig[ratio.sqlite-ops]}" ratio "median of $pairs rounds" "" ">= 0.95"
row "SQLite @1 p50, median" "${fig[p50.sqlite@1-median]}" ms "opt-out, median of $pairs rounds" \
  "${fig[p50.sqlite-normal@1-median]}" -
row "SQLite @1 p50 durable - opt-out" "${fig[gap.sqlite@1]}" ms "median of $pairs rounds" "" "<= 0.25"
summary_latency_memory sqlite SQLite - -
summary_latency_memory sqlite-normal "SQLite opt-out" - -
row "SQLite @16 p99" "${fig[p99.sqlite@16-median]}" ms "median of $pairs rounds" "" "<= 5"
row "SQLite @16 peak memory" "${fig[mem.sqlite@16-most]}" MB "highest of $pairs rounds, both modes" "" "< 48"
if [ "$postgres" != 0 ]; then
  for connections in "${connection_counts[@]}"; do
    row "PostgreSQL @$connections rows/s" "${fig[rps.postgres@$connections]}" rows/s "pgbench (b) one 10-row INSERT" \
      "${fig[rps.pgbench/multi]}" -
  done
  row "PostgreSQL @16 rows/s" "${fig[rps.postgres@16]}" rows/s "pgbench (a) 10 INSERTs" "${fig[rps.pgbench/single]}" -
  row "PostgreSQL @16 / pgbench (b)" "${fig[ratio.postgres]}" ratio "median of $pairs pairs" "" ">= 1.0"
  row "writers alone / pgbench (b)" "${fig[ratio.limit]}" ratio "median of $pairs pairs" "" -
  summary_latency_memory postgres PostgreSQL - -
  row "PostgreSQL @16 p99" "${fig[p99.postgres@16-median]}" ms "median of $pairs pairs" "" "<= 10"
  if [ "$scale_out" != 0 ]; then
    for n in 1 2; do
      row "$n behind nginx @16 rows/s" "${fig[rps.nginx/$n]}" rows/s "pgbench (b) one 10-row INSERT" \
        "${fig[rps.pgbench/multi]}" -
    done
  fi
fi
summary_all_keys
