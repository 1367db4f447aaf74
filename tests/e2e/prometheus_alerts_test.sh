#!/usr/bin/env bash
# The Prometheus files of conf/prometheus checked by promtool: the alerting rules are valid,
# their unit tests (device-ingest-alerts.test.yml) pass, and a prometheus.yml made of the
# scrape example and the rule file is a valid configuration.
# Exit status 0 when all pass, 1 when one fails (promtool's output on stderr), 77 (skipped)
# without promtool (Debian package prometheus, installed by scripts/bootstrap).
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1

if ! command -v promtool >/dev/null; then
  echo "skipped: promtool is not installed (Debian package prometheus)"
  exit 77
fi

readonly conf=conf/prometheus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The scrape example is a top-level scrape_configs: the rule file is added before it as is.
{
  printf 'rule_files:\n  - %s\n' "$PWD/$conf/device-ingest-alerts.yml"
  cat "$conf/device-ingest.yml"
} >"$work/prometheus.yml"

status=0
# promtool <args...>: its output shown only when it fails.
promtool_passes() {
  if ! promtool "$@" >"$work/out" 2>&1; then
    echo "FAILED: promtool $*" >&2
    sed 's/^/  | /' "$work/out" >&2
    status=1
  fi
}
promtool_passes check rules "$conf/device-ingest-alerts.yml"
promtool_passes test rules "$conf/device-ingest-alerts.test.yml"
promtool_passes check config "$work/prometheus.yml"
exit $status
