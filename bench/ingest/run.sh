#!/usr/bin/env bash
# Load test of the ingestion endpoint on the embedded default (SQLite), release build:
# wrk with one thread and 16 keep-alive connections on 127.0.0.1 posts bodies of 10 readings
# (post.lua). Prints stored rows/s (rows found in the table afterwards over the run time),
# p50/p99 latency, the service's peak memory (VmHWM), and, in the same run, the ceiling:
# the same rows inserted straight into SQLite by ingest_sqlite_limit; then the ratio.
# Targets: ratio at least 0.8, p99 under 5 ms, peak memory under 48 MB. The service runs
# twice in the same run, without and with health and metrics (the default configuration).
#   bench/ingest/run.sh            (BUILD_DIR defaults to build/release, the release preset)
# Environment: BUILD_DIR, DURATION (10s), PORT (18090), CONNECTIONS (16), TMPDIR (where the
# databases live; /tmp by default).
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir=${BUILD_DIR:-build/release}
duration=${DURATION:-10s}
port=${PORT:-18090}
connections=${CONNECTIONS:-16}

cmake --preset release -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target device-ingest ingest_sqlite_limit >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/ingest-bench-XXXXXX")
pid=""
cleanup() {
  [ -z "$pid" ] || { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

cp conf/datasource.config.json "$work/"
sqlite3 "$work/limit.db" <conf/schema/sqlite.sql

# One GET of path $1 on a fresh connection, its reply read to the end.
probe() {
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 0
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$1" >&3
  while IFS= read -r -u 3 _; do :; done
  exec 3<&-
}

# One load run of the service with the configuration in $1 ("ops": the default, health and
# metrics on and probed once a second; "plain": without them), on a fresh database.
# Sets rows, service_rps and prints one line.
run_service() {
  local variant=$1
  if [ "$variant" = ops ]; then
    sed "s/127.0.0.1:8080/127.0.0.1:$port/" conf/app.config.json >"$work/app.config.json"
  else
    grep -v -E '"(health|metrics)-path"' conf/app.config.json | sed "s/127.0.0.1:8080/127.0.0.1:$port/" \
      >"$work/app.config.json"
  fi
  rm -f "$work"/device-ingest.db*
  sqlite3 "$work/device-ingest.db" <conf/schema/sqlite.sql

  (cd "$work" && exec "$OLDPWD/$build_dir/src/app/device-ingest" >/dev/null 2>"$work/stderr.log") &
  pid=$!
  for _ in $(seq 100); do
    curl -fs -o /dev/null -X POST -d '{}' "http://127.0.0.1:$port/modbus/data/post" && break
    sleep 0.1
  done
  local prober=""
  if [ "$variant" = ops ]; then
    # A monitor probing once a second. Bash builtins only: starting a curl per probe costs
    # this small machine more than the probes themselves and shows up in the tail latency.
    (mkfifo "$work/tick" && exec 4<>"$work/tick"
     while true; do probe /healthz; probe /metrics; read -r -t 1 -u 4 || true; done) &
    prober=$!
  fi

  local out
  out=$(wrk -t 1 -c "$connections" -d "$duration" --latency -s bench/ingest/post.lua "http://127.0.0.1:$port")
  [ -z "$prober" ] || kill "$prober"
  if grep -q -E 'Non-2xx|Socket errors' <<<"$out"; then
    echo "wrk reported errors:" >&2
    grep -E 'Non-2xx|Socket errors' <<<"$out" >&2
  fi
  local hwm requests seconds p50 p99
  hwm=$(awk '/^VmHWM:/ {print $2, $3}' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""

  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  seconds=$(awk '/requests in/ {sub(/s,$/, "", $4); print $4}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  rows=$(sqlite3 "$work/device-ingest.db" 'SELECT count(*) FROM device_rt')
  service_rps=$(awk -v r="$rows" -v s="$seconds" 'BEGIN { printf "%.0f", r / s }')
  printf 'service (%s): %s requests, %s rows stored in %ss: %s rows/s; p50 %s, p99 %s; peak memory %s\n' \
    "$variant" "$requests" "$rows" "$seconds" "$service_rps" "$p50" "$p99" "$hwm"
}

run_service plain
plain_rps=$service_rps
run_service ops
ops_rps=$service_rps

limit=$("$build_dir/bench/ingest/ingest_sqlite_limit" "$work/limit.db" "$rows")
limit_rps=$(awk '{print $(NF-1)}' <<<"$limit")

echo "limit:    $limit"
awk -v a="$ops_rps" -v b="$limit_rps" 'BEGIN { printf "ratio:    %.2f (target 0.8)\n", a / b }'
awk -v a="$ops_rps" -v b="$plain_rps" 'BEGIN { printf "health and metrics on / off: %.3f (target at least 0.95)\n", a / b }'
