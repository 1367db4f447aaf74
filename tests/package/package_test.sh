#!/usr/bin/env bash
# The Debian package on this machine: made by scripts/package, installed with dpkg, the
# service run the way its unit runs it (without a running systemd, the unit's user, group,
# umask, working folder and command are read from the unit file), an upgrade over an edited
# /etc/device-ingest/app.config.json, then removal and purge.
# It installs a package and adds a system user: run it as root on a machine to spare, with
# the package not installed. The package is purged and the user deleted at the end, also
# when a check fails. Uses 127.0.0.1:8080, the shipped configuration's address.
# Usage: tests/package/package_test.sh [build folder]   (handed to scripts/package)
# Prints a line for each failed check, then "N passed, N failed"; exit status 1 on a failure.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1

readonly pkg=device-ingest user=device-ingest state=/var/lib/device-ingest etc=/etc/device-ingest
readonly lib=/usr/lib/device-ingest unit=/lib/systemd/system/device-ingest.service
readonly base=http://127.0.0.1:8080
readonly readme_body='{"data":"0010:temp\nt:21.5\nh:40.2\n0011:temp\nt:22.0\nh:41.0"}'

passed=0
failed=0
work=$(mktemp -d)
service_pid=

# check <what> <command...>: the command's success is the check's.
check() {
  local what=$1
  shift
  if "$@" >"$work/check.out" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what" >&2
    sed 's/^/  | /' "$work/check.out" >&2
  fi
}

# same <expected> <command...>: the command prints exactly expected.
same() {
  local expected=$1 got
  shift
  got=$("$@" 2>&1)
  [ "$got" = "$expected" ] || { printf 'expected: %s\ngot:      %s\n' "$expected" "$got"; return 1; }
}

stop_service() {
  [ -n "$service_pid" ] || return 0
  kill -TERM "$service_pid" 2>/dev/null
  local status=0
  wait "$service_pid" || status=$?
  service_pid=
  return "$status"
}

cleanup() {
  [ -z "$service_pid" ] || { kill -KILL "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null; }
  dpkg --purge "$pkg" >/dev/null 2>&1
  if getent passwd "$user" >/dev/null; then userdel "$user"; fi
  if getent group "$user" >/dev/null; then groupdel "$user"; fi
  rm -rf "$work"
}

finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# Installed, or removed with its configuration kept.
package_known() {
  local status
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)
  [ -n "$status" ] && [ "${status##* }" != not-installed ]
}

if package_known || getent passwd "$user" >/dev/null; then
  echo "FAILED: $pkg is installed or the user $user exists here; this test would remove them" >&2
  failed=1
  finish
  exit
fi
trap cleanup EXIT
trap 'exit 1' INT TERM

value_of() { sed -n "s/^$1=//p" "$unit"; }

# Starts the service as the unit would and waits until it is healthy.
start_as_unit() {
  local command wd umask_ run_user run_group
  command=$(value_of ExecStart) wd=$(value_of WorkingDirectory) umask_=$(value_of UMask)
  run_user=$(value_of User) run_group=$(value_of Group)
  (cd "$wd" && umask "$umask_" &&
     exec setpriv --reuid="$run_user" --regid="$run_group" --init-groups --no-new-privs -- "$command") \
    >>"$work/service.out" 2>&1 &
  service_pid=$!
  for _ in $(seq 200); do
    curl -sf "$base/healthz" >/dev/null && return 0
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/service.out"
  return 1
}

post_readme_example() { same '{"code":0}' curl -s -d "$readme_body" "$base/modbus/data/post"; }
# The database as its user reads it: a read as root could leave root's WAL files behind.
db() { runuser -u "$user" -- sqlite3 "$state/device-ingest.db" "$@"; }
rows() { db 'SELECT fsid, fval1, fval2 FROM device_rt ORDER BY fsid'; }
link_to() { same "$2" readlink "$1"; }
mode_owner() { same "$2" stat -c '%a %U:%G' "$1"; }
port_free() { ! (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; }

# --- The package file.
deb=$(scripts/package "$@")
if [ ! -f "$deb" ]; then
  echo "FAILED: scripts/package made no package" >&2
  failed=$((failed + 1))
  finish
  exit
fi
version=$(dpkg-deb -f "$deb" Version)
check "the file is named after the package's version" same "build/package/${pkg}_${version}_amd64.deb" echo "$deb"
depends=$(dpkg-deb -f "$deb" Depends)
for lib_dep in 'libc6 (>= ' 'libsqlite3-0 (>= ' 'libpq5 (>= ' 'libssl3 (>= ' 'libodbc2 (>= ' adduser sqlite3; do
  check "Depends names $lib_dep: $depends" grep -qF "$lib_dep" <<<"$depends"
done

# --- Install.
check "port 8080 is free for the service" port_free
check "dpkg installs the package" dpkg -i "$deb"
check "the service's binary" test -x "$lib/device-ingest"
for file in app.config.json datasource.config.json log.xml; do
  check "$etc/$file is the shipped conf/$file" cmp "conf/$file" "$etc/$file"
  check "$lib/$file links to $etc/$file" link_to "$lib/$file" "$etc/$file"
done
check "the unit is conf/systemd's" cmp conf/systemd/device-ingest.service "$unit"
check "dpkg holds the three conffiles" same "$etc/app.config.json $etc/datasource.config.json $etc/log.xml" \
  sh -c "dpkg-query -W -f='\${Conffiles}' $pkg | awk 'NF {print \$1}' | sort | xargs"
for file in schema/sqlite.sql schema/postgres.sql grafana/device-ingest.json prometheus/device-ingest.yml \
  postgres/app.config.json postgres/datasource.config.json; do
  check "/usr/share/$pkg/$file" cmp "conf/$file" "/usr/share/$pkg/$file"
done
check "the copyright file" test -s "/usr/share/doc/$pkg/copyright"
check "the unit is enabled" link_to "/etc/systemd/system/multi-user.target.wants/$pkg.service" "$unit"
if command -v systemd-analyze >/dev/null; then
  check "the unit passes systemd-analyze" systemd-analyze verify "$unit"
else
  echo "skipped: systemd-analyze verify, systemd is not installed here" >&2
fi
# shellcheck disable=SC2016 # the awk program's own $ fields
check "a system user with its home in $state and no login" \
  awk -F: -v state="$state" '$1 == "device-ingest" && $3 < 1000 && $6 == state && $7 ~ /nologin$/ {found = 1}
    END {exit !found}' /etc/passwd
check "the state folder belongs to the user" mode_owner "$state" "750 $user:$user"
check "the configuration is readable by root and the service only" mode_owner "$etc" "750 root:$user"
check "the database has its tables" same "device_rt ingest_idempotency_keys" \
  db "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name)"

# --- The service as its unit runs it, on the shipped configuration.
check "the service starts and is healthy" start_as_unit
check "the README's example is stored" post_readme_example
check "its two rows are in the state folder's database" same $'16|21.5|40.2\n17|22.0|41.0' rows
check "the metrics page counts them" grep -qx 'ingest_readings_stored_total 2' <(curl -s "$base/metrics")
check "the log folder the service made is its user's, under the unit's umask" mode_owner "$state/log" "770 $user:$user"
check "a stop ends the service with status 0" stop_service

# --- A reinstall and an upgrade (the same package with a later version) keep the admin's edit.
sed -i 's/"sid-offset": 0/"sid-offset": 1000/' "$etc/app.config.json"
check "dpkg reinstalls the package without asking" dpkg -i "$deb" </dev/null
check "the edit is kept" grep -q '"sid-offset": 1000' "$etc/app.config.json"
mkdir "$work/deb"
dpkg-deb -R "$deb" "$work/deb/root"
sed -i "s/^Version: .*/Version: $version.1/" "$work/deb/root/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/deb/root" "$work/deb/upgrade.deb" >/dev/null
check "dpkg upgrades the package without asking" dpkg -i "$work/deb/upgrade.deb" </dev/null
check "the edit is kept across the upgrade" grep -q '"sid-offset": 1000' "$etc/app.config.json"
check "no copy of the shipped file is left beside it" \
  sh -c "! ls $etc | grep -q dpkg"
check "the service starts again" start_as_unit
check "the edit reaches the service" post_readme_example
check "rows before and after the upgrade" same $'16|21.5|40.2\n17|22.0|41.0\n1016|21.5|40.2\n1017|22.0|41.0' rows
check "a stop ends the service with status 0" stop_service

# --- Removal keeps configuration and state; a purge takes them.
check "dpkg removes the package" dpkg -r "$pkg"
check "the binary is gone" test ! -e "$lib"
check "the unit is gone" test ! -e "$unit"
check "the configuration stays" test -f "$etc/app.config.json"
check "the database stays" test -f "$state/device-ingest.db"
check "dpkg purges the package" dpkg --purge "$pkg"
for path in "$etc" "$state" "/usr/share/$pkg" "/usr/share/doc/$pkg" \
  "/etc/systemd/system/multi-user.target.wants/$pkg.service"; do
  check "$path is gone" test ! -e "$path" -a ! -L "$path"
done
check "no status override is left" sh -c "! dpkg-statoverride --list $etc"

finish
