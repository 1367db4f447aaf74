#!/usr/bin/env bash
# Load test of the ingestion endpoint on the embedded default (SQLite), release build:
# wrk with one thread and 16 keep-alive connections on 127.0.0.1 posts bodies of 10 readings
# (post.lua). Prints stored rows/s (rows found in the table afterwards over the run time),
# p50/p99 latency, the service's peak memory (VmHWM), and, in the same run, the ceiling:
# the same rows inserted straight into SQLite by ingest_sqlite_limit; then the ratio.
# Targets: ratio at least 0.8, p99 under 5 ms, peak memory under 48 MB.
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

sed "s/127.0.0.1:8080/127.0.0.1:$port/" conf/app.config.json >"$work/app.config.json"
cp conf/datasource.config.json "$work/"
sqlite3 "$work/device-ingest.db" <conf/schema/sqlite.sql
sqlite3 "$work/limit.db" <conf/schema/sqlite.sql

# The service writes an empty line per request to standard output.
(cd "$work" && exec "$OLDPWD/$build_dir/src/app/device-ingest" >/dev/null 2>"$work/stderr.log") &
pid=$!
for _ in $(seq 100); do
  curl -fs -o /dev/null -X POST -d '{}' "http://127.0.0.1:$port/modbus/data/post" && break
  sleep 0.1
done

out=$(wrk -t 1 -c "$connections" -d "$duration" --latency -s bench/ingest/post.lua "http://127.0.0.1:$port")
if grep -q -E 'Non-2xx|Socket errors' <<<"$out"; then
  echo "wrk reported errors:" >&2
  grep -E 'Non-2xx|Socket errors' <<<"$out" >&2
fi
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

limit=$("$build_dir/bench/ingest/ingest_sqlite_limit" "$work/limit.db" "$rows")
limit_rps=$(awk '{print $(NF-1)}' <<<"$limit")

echo "service:  $requests requests, $rows rows stored in ${seconds}s: $service_rps rows/s; p50 $p50, p99 $p99; peak memory $hwm"
echo "limit:    $limit"
awk -v a="$service_rps" -v b="$limit_rps" 'BEGIN { printf "ratio:    %.2f (target 0.8)\n", a / b }'
