# shellcheck shell=bash
# Building and starting the service in the benchmarks, sourced by run.sh, growth.sh and
# spool_drain.sh. Uses port and fail of the sourcing script.

# service_build <build dir> [<target> ...]: configures the release preset there and builds
# device-ingest and the targets given; sets service_bin.
service_build() {
  local dir=$1 log
  shift
  log=$( (cmake --preset release -B "$dir" && cmake --build "$dir" -j 6 --target device-ingest "$@") 2>&1) ||
    fail "the build in $dir failed:"$'\n'"$(tail -30 <<<"$log")"
  service_bin=$(realpath "$dir/src/app/device-ingest")
}

# service_launch <binary> <folder>: runs the binary in folder (its output in
# folder/service.log), sets pid and service_dir, and waits until the ingestion path answers
# on port.
service_launch() {
  service_dir=$2
  (cd "$2" && exec "$1" >"$2/service.log" 2>&1) &
  pid=$!
  local _
  for _ in $(seq 100); do
    curl -fs -o /dev/null -X POST -d '{}' "http://127.0.0.1:$port/modbus/data/post" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "the service ($1) did not answer on port $port: $(tail -5 "$2/service.log")"
}

# service_stop: stops the service service_launch started, if any, and clears pid.
service_stop() {
  [ -z "$pid" ] || { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  pid=""
}

# service_end: as service_stop, for a service that must still be running: fails with the end
# of its log when it ended by itself.
service_end() {
  kill -0 "$pid" 2>/dev/null || fail "the service ended by itself: $(tail -5 "$service_dir/service.log")"
  service_stop
}
