#!/usr/bin/env bash
# Load test: the project's HTTP server with a trivial JSON handler against nginx answering
# the same static {"code":0}, both on 127.0.0.1, measured with wrk (one thread per core,
# 10 s, keep-alive) at 16 and 256 connections. nginx gets as many worker processes as our
# server has I/O threads. Each connection count runs ROUNDS times, ours and nginx in turn:
# on this small shared machine a figure moves by a third from one run to the next. Prints
# requests/s and p99 latency of each run, the ratio ours/nginx of each round, and their
# median (target: at least 0.8).
#   bench/http/run.sh            (BUILD_DIR defaults to build/release, the release preset)
# Environment: BUILD_DIR, DURATION (10s), ROUNDS (3), OURS_PORT (18080), NGINX_PORT (18081),
#              IO_THREADS and WORKERS (server defaults when unset).
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/stats.sh

build_dir=${BUILD_DIR:-build/release}
duration=${DURATION:-10s}
rounds=${ROUNDS:-3}
ours_port=${OURS_PORT:-18080}
nginx_port=${NGINX_PORT:-18081}
threads=$(nproc)
# The server's own default (DefaultIOThreads): the number of cores, at most 4.
io_threads=${IO_THREADS:-$((threads < 4 ? threads : 4))}

cmake --preset release -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j "$threads" --target http_bench_server >/dev/null

work=$(mktemp -d /tmp/http-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$build_dir/bench/http/http_bench_server" "127.0.0.1:$ours_port" "$io_threads" ${WORKERS:-0} \
  2>"$work/ours.log" &
pids+=($!)

mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $io_threads;
daemon off;
master_process on;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      default_type application/json;
      return 200 '{"code":0}';
    }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
pids+=($!)

wait_ready() {
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$1/" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  exit 1
}
wait_ready "$ours_port"
wait_ready "$nginx_port"
echo "ours:  $(curl -si "http://127.0.0.1:$ours_port/" | tr -d '\r' | grep -i -E '^(HTTP|content-type)' | paste -sd ' ') $(curl -s "http://127.0.0.1:$ours_port/")"
echo "nginx: $(curl -si "http://127.0.0.1:$nginx_port/" | tr -d '\r' | grep -i -E '^(HTTP|content-type)' | paste -sd ' ') $(curl -s "http://127.0.0.1:$nginx_port/")"

# "<requests/s> <p99>" from one wrk run.
measure() {
  local out
  out=$(wrk -t "$threads" -c "$2" -d "$duration" --latency "http://127.0.0.1:$1/")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if grep -q -E 'Non-2xx|Socket errors' <<<"$out"; then
    echo "wrk reported errors against port $1:" >&2
    grep -E 'Non-2xx|Socket errors' <<<"$out" >&2
  fi
  echo "$rps $p99"
}

echo "I/O threads (ours) and worker processes (nginx): $io_threads; target: median ratio at least 0.8"
printf '%-12s %6s %14s %10s %14s %10s %8s\n' connections round ours-req/s ours-p99 nginx-req/s nginx-p99 ratio
summary=()
for connections in 16 256; do
  ratios=()
  for round in $(seq "$rounds"); do
    read -r ours_rps ours_p99 < <(measure "$ours_port" "$connections")
    read -r nginx_rps nginx_p99 < <(measure "$nginx_port" "$connections")
    ratios+=("$(ratio "$ours_rps" "$nginx_rps")")
    printf '%-12s %6s %14s %10s %14s %10s %8s\n' "$connections" "$round" "$ours_rps" "$ours_p99" "$nginx_rps" \
      "$nginx_p99" "${ratios[-1]}"
  done
  summary+=("$(printf '%-12s median ratio of %d rounds: %s' "$connections" "$rounds" "$(median "${ratios[@]}")")")
done
printf '%s\n' "${summary[@]}"
