# Sourced by scripts/test: starts a private MariaDB server for the MySQL store
# tests (scripts/mariadb-test-server), exports its connection as
# QUORIN_TEST_MYSQL_* and stops it when the test command exits. Installs
# nothing: mariadb-server comes from scripts/packages.d/mysql.txt.
#
# Tests that stop and start a server (the restart test) start one of their own
# with QUORIN_TEST_MYSQL_SERVER_SCRIPT, so parallel tests keep this one.

quorin_mariadb_setup() {
  local here script dir line
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  script="$here/mariadb-test-server"
  dir="$(mktemp -d "${TMPDIR:-/tmp}/quorin-mariadb.XXXXXX")"
  QUORIN_MARIADB_HOOK_DIR="$dir"
  QUORIN_MARIADB_HOOK_SCRIPT="$script"

  # Chain onto whatever exit trap an earlier hook set, so both run.
  local previous=""
  eval "set -- $(trap -p EXIT)"
  [ $# -ge 3 ] && previous="$3"
  # shellcheck disable=SC2064
  trap "quorin_mariadb_teardown; $previous" EXIT

  echo "== private MariaDB server in $dir =="
  # One pristine data folder that this server and the tests' own servers copy.
  "$script" template "$dir/template" >/dev/null
  export QUORIN_TEST_MYSQL_TEMPLATE="$dir/template/data"
  local settings
  settings="$("$script" up "$dir/shared")"
  while IFS= read -r line; do
    [ -n "$line" ] && export "${line?}"
  done <<<"$settings"
  export QUORIN_TEST_MYSQL_SERVER_SCRIPT="$script"
  echo "MariaDB on ${QUORIN_TEST_MYSQL_HOST}:${QUORIN_TEST_MYSQL_PORT}"
}

quorin_mariadb_teardown() {
  if [ -n "${QUORIN_MARIADB_HOOK_DIR:-}" ]; then
    "$QUORIN_MARIADB_HOOK_SCRIPT" stop "$QUORIN_MARIADB_HOOK_DIR/shared" || true
    rm -rf "$QUORIN_MARIADB_HOOK_DIR"
    QUORIN_MARIADB_HOOK_DIR=""
  fi
}

quorin_mariadb_setup
