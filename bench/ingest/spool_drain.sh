#!/usr/bin/env bash
# Spool drain benchmark: what an outage of PostgreSQL costs when the spool is on, and whether
# the spool drains while the collectors keep posting at full load. Release build, PostgreSQL 15
# started here in a temporary folder with the default settings (fsync on), the service with
# conf/postgres/app.config.json (the spool on, its file in the service's folder under TMPDIR)
# and only the address changed; wrk (one thread, keep-alive on 127.0.0.1) posts bodies of 10
# readings (post.lua, through post_keyed.lua without keys, which counts every reply other than
# 200 {"code":0}). Each run on an empty table after a checkpoint, with a new service and spool;
# the first after one unreported 10 s run (a new server makes its WAL files as it needs them).
# ROUNDS rounds of two runs, the order of the two turned in even rounds:
#   R0: wrk at CONNECTIONS for DURATION with the server up all along: the rows in device_rt
#     over wrk's run time.
#   The outage: wrk at CONNECTIONS for the whole run; WARMUP after it starts the server is
#     stopped (pg_ctl -m fast stop), OUTAGE after that started again (pg_ctl start -w), and
#     wrk posts on until the spool is empty. The metrics page, read once a second, gives:
#       before: rows/s stored (ingest_readings_stored_total) from 2 s after wrk started
#         until the stop;
#       spooled rows: ingest_spooled_rows_total at the end; spool rows/s, those spooled until
#         the server's return over the time from the stop to the return;
#       drain time: from the return (pg_ctl start done) to the first reading of
#         ingest_spool_requests 0 (to the second);
#       drain rows/s: the growth of ingest_readings_stored_total (new and forwarded rows)
#         over the drain time; forwarded rows/s, that of ingest_spool_forwarded_rows_total;
#         new rows/s, the difference;
#       503s: replies other than {"code":0} (post_keyed.lua) and
#         ingest_db_errors_total{kind="unavailable"} (every {"code":503}); there must be none.
#     Beside them, from the same round: drain rows/s / R0, new rows/s / R0, spool rows/s / R0
#     and forwarded rows/s / drain rows/s (the forwarded share). After wrk stops: rows in
#     device_rt must equal ingest_readings_stored_total (a request the fast stop cut off after
#     its commit is spooled, found stored and dropped: ingest_spool_dropped_total, 10 rows
#     each, shown beside), and the spool file must hold no request and no row.
#   A spool still not empty MAX_DRAIN after the return: "did not drain" with its figures, wrk
#     stopped, up to 60 s more for it to drain without load, and no further rounds.
# Medians over the rounds and a table of every round end the run. Exit status 1 when a round
# did not drain, had a 503 or failed a check. One round takes about DURATION + WARMUP +
# OUTAGE + the drain, plus the server's stop and start.
#   bench/ingest/spool_drain.sh
#   OUTAGE=10s ROUNDS=1 bench/ingest/spool_drain.sh
# Runs as root (the PostgreSQL server runs as user postgres) or as a user who may run initdb.
# Environment:
#   BUILD_DIR       release preset build folder, configured and built here (build/release)
#   DURATION        length of each R0 run: 10s, 1m (60s)
#   WARMUP          wrk's time before the server is stopped (10s)
#   OUTAGE          how long the server is away, from its stop to its start (60s)
#   MAX_DRAIN       longest wait for the spool to empty after the return (10m)
#   CONNECTIONS     wrk connections (16)
#   ROUNDS          rounds of R0 and outage (3)
#   SPOOL_MAX_SIZE  ingest.spool-max-size ("1G", as the example configuration)
#   PORT            the service's port on 127.0.0.1 (18290); PostgreSQL takes any free port
#   TMPDIR          where the databases and the spool live (/tmp)
#   PG_BIN          PostgreSQL's programs (/usr/lib/postgresql/15/bin)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/stats.sh

fail() { echo "spool_drain.sh: $*" >&2; exit 1; }

# Seconds of a duration in wrk's format ("10s", "1m", "90").
seconds_of() {
  local n
  case $2 in
    *m) n=$((${2%m} * 60)) ;;
    *s) n=${2%s} ;;
    *) n=$2 ;;
  esac
  [[ $n =~ ^[0-9]+$ ]] || fail "$1 $2: give whole seconds or minutes (10s, 1m)"
  echo "$n"
}

build_dir=${BUILD_DIR:-build/release}
duration=$(seconds_of DURATION "${DURATION:-60s}")
warmup=$(seconds_of WARMUP "${WARMUP:-10s}")
outage=$(seconds_of OUTAGE "${OUTAGE:-60s}")
max_drain=$(seconds_of MAX_DRAIN "${MAX_DRAIN:-10m}")
connections=${CONNECTIONS:-16}
rounds=${ROUNDS:-3}
spool_max_size=${SPOOL_MAX_SIZE:-1G}
port=${PORT:-18290}
pg_bin=${PG_BIN:-/usr/lib/postgresql/15/bin}

for tool in wrk sqlite3 curl python3 "$pg_bin/psql" "$pg_bin/initdb" "$pg_bin/pg_ctl"; do
  command -v "$tool" >/dev/null || fail "$tool not found (scripts/bootstrap installs wrk, sqlite3, curl and postgresql)"
done
[[ $connections =~ ^[1-9][0-9]*$ ]] || fail "CONNECTIONS $connections: give a whole number, at least 1"
[[ $rounds =~ ^[1-9][0-9]*$ ]] || fail "ROUNDS $rounds: give a whole number, at least 1"
((duration > 0 && outage > 0 && max_drain > 0)) || fail "DURATION, OUTAGE and MAX_DRAIN must be positive"
((warmup >= 4)) || fail "WARMUP $warmup: at least 4 s, for the rate before the stop"

# shellcheck source=bench/ingest/pg_server.sh
source bench/ingest/pg_server.sh
# shellcheck source=bench/ingest/service.sh
source bench/ingest/service.sh
service_build "$build_dir"

work=$(mktemp -d "${TMPDIR:-/tmp}/ingest-spool-XXXXXX")
pid=""
wrk_pid=""
poller=""
pg_dir=""
cleanup() {
  [ -z "$poller" ] || kill "$poller" 2>/dev/null || true
  [ -z "$wrk_pid" ] || { kill "$wrk_pid" 2>/dev/null || true; wait "$wrk_pid" 2>/dev/null || true; }
  service_stop
  pg_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Figures by name and round: r0/1, drain.rps/2, ...
declare -A fig

# ---------------------------------------------------------------- PostgreSQL server


# The outage: the server stopped as an administrator would, and started again (pg_up).
pg_down() { as_postgres "$pg_bin/pg_ctl" -D "$pg_dir/data" -m fast -w stop >/dev/null; }

# ---------------------------------------------------------------- the service

# A new service with the example configuration of conf/postgres/, on PORT, its spool a new
# file in the work folder, on an empty table.
start_service() {
  pg_empty
  rm -f "$work"/spool.db*
  python3 - "$work/app.config.json" "$port" "$work/spool.db" "$spool_max_size" <<'PY'
import json, sys
config = json.load(open("conf/postgres/app.config.json"))
config["http"]["addr"] = "127.0.0.1:" + sys.argv[2]
config["ingest"]["spool-path"] = sys.argv[3]
config["ingest"]["spool-max-size"] = sys.argv[4]
json.dump(config, open(sys.argv[1], "w"))
PY
  pg_datasource_file "$work"
  service_launch "$service_bin" "$work"
}

# Stops the service and prints its log's warnings and errors other than the spool's own.
stop_service() {
  service_end
  local spool_lines problems
  # each line as "<time> spool: ...", without the date, the level and the source place
  spool_lines=$(grep -E '\] spool: ' "$work/service.log" |
    sed -E 's/^\[[0-9-]+ ([0-9:]+) [A-Z]*\] \[[A-Z]+\] /      \1 /; s/ \([^)]*:[0-9]+\)$//' | cut -c1-160 || true)
  [ -z "$spool_lines" ] || printf '    service log, the spool:\n%s\n' "$spool_lines"
  problems=$(grep -E '^\[[^]]*\] \[(WARN|EROR)\]' "$work/service.log" | grep -v -c '\] spool: ' || true)
  [ "$problems" = 0 ] ||
    echo "    service log: $problems other warnings and errors, the first:" \
      "$(grep -E '\[(WARN|EROR)\]' "$work/service.log" | grep -v -m 1 '\] spool: ' | cut -c1-200)"
}

metrics_page() { curl -fs --max-time 2 "http://127.0.0.1:$port/metrics"; }

# metric <name> <page>: its value on the page, 0 when missing.
metric() { awk -v n="$1" '$1 == n { v = $2 } END { print v + 0 }' <<<"$2"; }

# The columns of a sample line, once a second in $work/samples while a run goes on.
sample_columns=(t requests rows forwarded stored spooled unavailable refused dropped)
sample_metrics=(ingest_spool_requests ingest_spool_rows ingest_spool_forwarded_rows_total
  ingest_readings_stored_total ingest_spooled_rows_total 'ingest_db_errors_total{kind="unavailable"}'
  ingest_spool_refused_total ingest_spool_dropped_total)

start_poller() {
  : >"$work/samples"
  (
    names="${sample_metrics[*]}"
    while true; do
      sleep 1 &
      tick=$!
      now=$EPOCHREALTIME
      page=$(metrics_page || true)
      [ -z "$page" ] || awk -v t="$now" -v names="$names" '
        { v[$1] = $2 }
        END { n = split(names, m, " "); line = t; for (i = 1; i <= n; i++) line = line " " (v[m[i]] + 0); print line }
      ' <<<"$page" >>"$work/samples"
      wait "$tick"
    done
  ) &
  poller=$!
}

stop_poller() {
  kill "$poller" 2>/dev/null || true
  wait "$poller" 2>/dev/null || true
  poller=""
}

# column <name>: its field number in a sample line.
column() {
  local i
  for i in "${!sample_columns[@]}"; do [ "${sample_columns[i]}" != "$1" ] || { echo $((i + 1)); return; }; done
  fail "no sample column $1"
}

# last_sample_before <time>, first_sample_after <time>: a sample line, empty when there is none.
last_sample_before() { awk -v t="$1" '$1 <= t { line = $0 } END { print line }' "$work/samples"; }
first_sample_after() { awk -v t="$1" '$1 >= t { print; exit }' "$work/samples"; }
# first_empty_after <time>: the first sample from <time> on with no request in the spool.
first_empty_after() { awk -v t="$1" -v c="$(column requests)" '$1 >= t && $c == 0 { print; exit }' "$work/samples"; }

# field <name> <sample line>
field() { awk -v c="$(column "$1")" '{ print $c }' <<<"$2"; }

# rate <name> <from line> <to line> [<from time>]: the growth of column <name> per second
# between two samples, the time counted from <from time> when given.
rate() {
  awk -v a="$(field "$1" "$2")" -v b="$(field "$1" "$3")" -v s="${4:-$(field t "$2")}" -v e="$(field t "$3")" \
    'BEGIN { printf "%.0f", (e > s ? (b - a) / (e - s) : 0) }'
}

sleep_until() { sleep "$(awk -v t="$1" -v now="$EPOCHREALTIME" 'BEGIN { d = t - now; printf "%.3f", (d > 0 ? d : 0) }')"; }
since() { awk -v t="$1" -v now="$EPOCHREALTIME" 'BEGIN { printf "%.1f", now - t }'; }

# From wrk's output: its requests, its run time (s) and the replies post_keyed.lua found unexpected.
wrk_requests() { awk '/requests in/ {print $1}' <<<"$1"; }
wrk_seconds() {
  awk '/requests in/ { t = $4; sub(/,$/, "", t); n = t + 0
    if (t ~ /ms$/) n /= 1000; else if (t ~ /m$/) n *= 60; else if (t ~ /h$/) n *= 3600
    print n }' <<<"$1"
}
wrk_unexpected() { awk '/^Unexpected replies:/ {sub(/,$/, "", $3); print $3}' <<<"$1" | grep . || echo 0; }

# check_stored <round> <kind> <page>: rows in device_rt against ingest_readings_stored_total
# (and the rows of dropped requests); fig[ok.<kind>/<round>] 1 when equal.
check_stored() {
  local round=$1 kind=$2 page=$3 rows stored dropped
  rows=$(pg_psql -A -t -c 'SELECT count(*) FROM device_rt')
  stored=$(metric ingest_readings_stored_total "$page")
  dropped=$(metric ingest_spool_dropped_total "$page")
  fig[ok.$kind/$round]=$([ "$rows" = "$stored" ] && echo 1 || echo 0)
  if [ "$rows" = "$stored" ]; then
    local note=""
    ((dropped == 0)) || note="; $dropped requests dropped as found stored"
    echo "    device_rt $rows rows = ingest_readings_stored_total$note"
  else
    echo "    CHECK FAILED: device_rt $rows rows, ingest_readings_stored_total $stored" \
      "(difference $((rows - stored)); $dropped requests dropped as found stored, $((dropped * 10)) rows)"
  fi
}

# ---------------------------------------------------------------- the runs

# run_r0 <round>: fig[r0/<round>], rows/s with the server up.
run_r0() {
  local round=$1 out page
  start_service
  out=$(wrk -t 1 -c "$connections" -d "${duration}s" -s bench/ingest/post_keyed.lua "http://127.0.0.1:$port" -- none)
  sleep 1
  page=$(metrics_page) || fail "no metrics page after the R0 run"
  local secs rows
  secs=$(wrk_seconds "$out")
  rows=$(pg_psql -A -t -c 'SELECT count(*) FROM device_rt')
  fig[r0/$round]=$(awk -v r="$rows" -v s="$secs" 'BEGIN { printf "%.0f", r / s }')
  fig[r0.bad/$round]=$(($(wrk_unexpected "$out") + $(metric 'ingest_db_errors_total{kind="unavailable"}' "$page")))
  printf '  R0: %s requests, %s rows in %ss: %s rows/s; %s replies other than {"code":0}\n' "$(wrk_requests "$out")" \
    "$rows" "$secs" "${fig[r0/$round]}" "$(wrk_unexpected "$out")"
  check_stored "$round" r0 "$page"
  stop_service
}

# run_outage <round>: the outage run's figures as fig[<name>/<round>]; fig[drained/<round>] 0
# when the spool did not empty within MAX_DRAIN.
run_outage() {
  local round=$1 t_wrk t_stop t_down t_start t_back
  start_service
  start_poller
  t_wrk=$EPOCHREALTIME
  wrk -t 1 -c "$connections" -d "$((warmup + outage + max_drain + 120))s" -s bench/ingest/post_keyed.lua \
    "http://127.0.0.1:$port" -- none >"$work/wrk.out" 2>&1 &
  wrk_pid=$!
  sleep_until "$(calc "$t_wrk + $warmup")"
  t_stop=$EPOCHREALTIME
  pg_down || fail "PostgreSQL did not stop: $(tail -5 "$pg_dir/log")"
  t_down=$EPOCHREALTIME
  sleep_until "$(calc "$t_stop + $outage")"
  t_start=$EPOCHREALTIME
  pg_up
  t_back=$EPOCHREALTIME
  printf '  outage: server stopped %s s after wrk started (the stop took %s s), started %s s after the stop' \
    "$(calc "$t_stop - $t_wrk")" "$(calc "$t_down - $t_stop")" "$(calc "$t_start - $t_stop")"
  printf ' (the start took %s s); stopped at %s, back at %s\n' "$(calc "$t_back - $t_start")" \
    "$(date -u -d "@$t_stop" +%T.%2N)" "$(date -u -d "@$t_back" +%T.%2N)"

  local empty=""
  while true; do
    empty=$(first_empty_after "$t_back")
    [ -z "$empty" ] || break
    awk -v s="$(since "$t_back")" -v m="$max_drain" 'BEGIN { exit !(s >= m) }' && break
    kill -0 "$pid" 2>/dev/null || fail "the service ended during the drain: $(tail -5 "$work/service.log")"
    kill -0 "$wrk_pid" 2>/dev/null || fail "wrk ended during the drain: $(cat "$work/wrk.out")"
    sleep 0.25
  done
  # the last reading under load: at the drain's end, or at MAX_DRAIN
  local last=${empty:-$(last_sample_before "$EPOCHREALTIME")}
  local t_wrk_end=$EPOCHREALTIME
  kill -INT "$wrk_pid" 2>/dev/null || true
  wait "$wrk_pid" || true
  wrk_pid=""
  local out
  out=$(cat "$work/wrk.out")
  sleep 1
  local page
  page=$(metrics_page) || fail "no metrics page after the outage run"
  stop_poller

  local before_from before_to at_back
  before_from=$(first_sample_after "$(calc "$t_wrk + 2")")
  before_to=$(last_sample_before "$t_stop")
  at_back=$(last_sample_before "$t_back")
  fig[before/$round]=$(rate stored "$before_from" "$before_to")
  fig[spooled/$round]=$(metric ingest_spooled_rows_total "$page")
  fig[spool.rps/$round]=$(awk -v r="$(field spooled "$at_back")" -v s="$(calc "$t_back - $t_stop")" \
    'BEGIN { printf "%.0f", r / s }')
  fig[peak/$round]=$(awk -v c="$(column rows)" '$c > m { m = $c } END { print m + 0 }' "$work/samples")
  fig[drain.s/$round]=$(calc "$(field t "$last") - $t_back")
  fig[drain.rps/$round]=$(rate stored "$at_back" "$last" "$t_back")
  fig[fwd.rps/$round]=$(rate forwarded "$at_back" "$last" "$t_back")
  fig[new.rps/$round]=$((${fig[drain.rps/$round]} - ${fig[fwd.rps/$round]}))
  fig[unexpected/$round]=$(wrk_unexpected "$out")
  fig[unavailable/$round]=$(metric 'ingest_db_errors_total{kind="unavailable"}' "$page")
  fig[refused/$round]=$(metric ingest_spool_refused_total "$page")
  fig[dropped/$round]=$(metric ingest_spool_dropped_total "$page")
  fig[drained/$round]=$([ -n "$empty" ] && echo 1 || echo 0)
  local left_requests left_rows
  left_requests=$(metric ingest_spool_requests "$page")
  left_rows=$(metric ingest_spool_rows "$page")

  printf '  outage run: %s requests in %ss; %s replies other than {"code":0}%s; %s {"code":503} (unavailable), %s refused by the spool\n' \
    "$(wrk_requests "$out")" "$(wrk_seconds "$out")" "${fig[unexpected/$round]}" \
    "$(awk '/^Unexpected replies:/ {sub(/^[^,]*, /, ", "); print}' <<<"$out")" "${fig[unavailable/$round]}" \
    "${fig[refused/$round]}"
  echo "    before the stop ${fig[before/$round]} rows/s; spooled ${fig[spooled/$round]} rows" \
    "(${fig[spool.rps/$round]} rows/s until the return, at most ${fig[peak/$round]} waiting)"
  if [ -n "$empty" ]; then
    echo "    drained in ${fig[drain.s/$round]} s: ${fig[drain.rps/$round]} rows/s stored," \
      "${fig[fwd.rps/$round]} of them forwarded, ${fig[new.rps/$round]} new"
  else
    echo "    DID NOT DRAIN within $max_drain s of the return under full load:" \
      "$(field requests "$last") requests, $(field rows "$last") rows still waiting at the last reading;" \
      "${fig[drain.rps/$round]} rows/s stored, ${fig[fwd.rps/$round]} of them forwarded," \
      "${fig[new.rps/$round]} new"
    local idle_page
    while idle_page=$(metrics_page || true) && [ -n "$idle_page" ] && [ "$(metric ingest_spool_requests "$idle_page")" != 0 ]; do
      awk -v s="$(since "$t_wrk_end")" 'BEGIN { exit !(s >= 60) }' && break
      sleep 1
    done
    if [ "$(metric ingest_spool_requests "$idle_page")" = 0 ]; then
      echo "    without load it drained within $(since "$t_wrk_end") s of wrk's stop"
    else
      echo "    without load still $(metric ingest_spool_requests "$idle_page") requests," \
        "$(metric ingest_spool_rows "$idle_page") rows waiting 60 s after wrk stopped"
    fi
    page=$idle_page
    left_requests=$(metric ingest_spool_requests "$page")
    left_rows=$(metric ingest_spool_rows "$page")
  fi
  check_stored "$round" outage "$page"
  stop_service
  local file_requests file_rows
  file_requests=$(sqlite3 "$work/spool.db" 'SELECT count(*) FROM spool_requests')
  file_rows=$(sqlite3 "$work/spool.db" 'SELECT count(*) FROM spool_rows')
  fig[left/$round]=$((file_requests + file_rows))
  echo "    the spool file: $file_requests requests, $file_rows rows left (metrics said $left_requests, $left_rows);" \
    "$(du -sh "$work/spool.db" | cut -f1) on disk"
}

# ---------------------------------------------------------------- the rounds

echo "service: $service_bin; $(nproc) cores; $(uptime | sed 's/.*load/load/')"
echo "R0 ${duration}s; outage: wrk ${warmup}s, then the server away ${outage}s, wrk on until the spool is empty" \
  "(at most ${max_drain}s); $connections connections; $rounds rounds"
pg_ingest_start
echo "PostgreSQL $(pg_psql -A -t -c 'SHOW server_version'), fsync $(pg_psql -A -t -c 'SHOW fsync')," \
  "synchronous_commit $(pg_psql -A -t -c 'SHOW synchronous_commit')"
# Not reported: a new server makes its WAL files as it first needs them.
start_service
wrk -t 1 -c "$connections" -d 10s -s bench/ingest/post.lua "http://127.0.0.1:$port" >/dev/null
stop_service >/dev/null

done_rounds=0
for round in $(seq "$rounds"); do
  echo "round $round: $(uptime | sed 's/.*load/load/')"
  if ((round % 2)); then run_r0 "$round"; run_outage "$round"; else run_outage "$round"; run_r0 "$round"; fi
  r0=${fig[r0/$round]}
  fig[ratio.drain/$round]=$(ratio "${fig[drain.rps/$round]}" "$r0")
  fig[ratio.new/$round]=$(ratio "${fig[new.rps/$round]}" "$r0")
  fig[ratio.spool/$round]=$(ratio "${fig[spool.rps/$round]}" "$r0")
  fig[ratio.before/$round]=$(ratio "${fig[before/$round]}" "$r0")
  fig[share.fwd/$round]=$(ratio "${fig[fwd.rps/$round]}" "${fig[drain.rps/$round]}")
  fig[bad/$round]=$((${fig[unexpected/$round]} + ${fig[unavailable/$round]} + ${fig[r0.bad/$round]}))
  echo "  round $round: R0 $r0 rows/s; drain / R0 ${fig[ratio.drain/$round]}, new / R0 ${fig[ratio.new/$round]}," \
    "forwarded share ${fig[share.fwd/$round]}, spool / R0 ${fig[ratio.spool/$round]}"
  done_rounds=$round
  [ "${fig[drained/$round]}" = 1 ] || { echo "  the spool did not drain: no further rounds"; break; }
done

# ---------------------------------------------------------------- summary

# over <figure>: its values over the rounds run.
over() { local r; for r in $(seq "$done_rounds"); do echo "${fig[$1/$r]}"; done; }
median_of() { local values; mapfile -t values < <(over "$1"); median "${values[@]}"; }

echo
echo "Every round (rows/s unless named)"
columns='%5s %8s %8s %9s %8s %6s %8s %8s %6s %8s %6s %8s %6s %5s %6s %6s\n'
# shellcheck disable=SC2059 # the table's format
printf "$columns" round R0 before spooled spool/s s/R0 drain_s drain d/R0 fwd share new n/R0 503s rows_ok left
for r in $(seq "$done_rounds"); do
  drain_s=${fig[drain.s/$r]}
  [ "${fig[drained/$r]}" = 1 ] || drain_s=">$max_drain"
  # shellcheck disable=SC2059
  printf "$columns" "$r" "${fig[r0/$r]}" "${fig[before/$r]}" "${fig[spooled/$r]}" "${fig[spool.rps/$r]}" \
    "${fig[ratio.spool/$r]}" "$drain_s" "${fig[drain.rps/$r]}" "${fig[ratio.drain/$r]}" "${fig[fwd.rps/$r]}" \
    "${fig[share.fwd/$r]}" "${fig[new.rps/$r]}" "${fig[ratio.new/$r]}" "${fig[bad/$r]}" \
    "$((${fig[ok.r0/$r]} + ${fig[ok.outage/$r]}))/2" "${fig[left/$r]}"
done

echo
echo "Summary, medians of $done_rounds rounds"
table_format='%-34s %10s %-6s %-26s %10s %6s\n'
# line <figure> <value> <unit> [<comparator> <its value>]: with a comparator, value / it beside.
line() {
  # shellcheck disable=SC2059
  printf "$table_format" "$1" "$2" "$3" "${4:--}" "${5:--}" "$([ -n "${5:-}" ] && ratio "$2" "$5" || echo -)"
}
# shellcheck disable=SC2059
printf "$table_format" figure value unit comparator value ratio
line "R0, no outage" "$(median_of r0)" rows/s
line "before the stop" "$(median_of before)" rows/s "R0" "$(median_of r0)"
line "spooled during the outage" "$(median_of spooled)" rows "R0 x outage ($outage s)" \
  "$(awk -v r="$(median_of r0)" -v s="$outage" 'BEGIN { printf "%.0f", r * s }')"
line "spooling" "$(median_of spool.rps)" rows/s "R0" "$(median_of r0)"
drained=$(over drained | grep -c 1 || true)
if ((drained == done_rounds)); then
  line "drain time" "$(median_of drain.s)" s "outage" "$outage"
else
  line "drain time: DID NOT DRAIN" ">$max_drain" s "drained in $drained of $done_rounds rounds"
fi
line "stored during the drain" "$(median_of drain.rps)" rows/s "R0" "$(median_of r0)"
line "  forwarded" "$(median_of fwd.rps)" rows/s "stored during the drain" "$(median_of drain.rps)"
line "  new" "$(median_of new.rps)" rows/s "R0" "$(median_of r0)"
line "drain / R0 (median of ratios)" "$(median_of ratio.drain)" ratio
line "forwarded share (median)" "$(median_of share.fwd)" ratio
line "new / R0 (median of ratios)" "$(median_of ratio.new)" ratio
bad=$(over bad | awk '{ s += $1 } END { print s + 0 }')
line "replies other than {\"code\":0}" "$bad" "" "all runs, must be 0"
faults=$(for r in $(seq "$done_rounds"); do echo $((2 - ${fig[ok.r0/$r]} - ${fig[ok.outage/$r]})); done |
  awk '{ s += $1 } END { print s + 0 }')
line "device_rt != stored_total" "$faults" runs "of $((2 * done_rounds)), must be 0"
left=$(over left | awk '{ s += $1 } END { print s + 0 }')
line "left in the spool file" "$left" rows "requests + rows, must be 0"
((drained == done_rounds && bad == 0 && faults == 0 && left == 0)) || exit 1
