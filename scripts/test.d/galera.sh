# Sourced by scripts/test: the MySQL store's cluster tests (GaleraClusterTest)
# start a three-node MariaDB Galera cluster of their own for each test with
# scripts/galera-test-cluster. This checks that the machine can run one
# (galera-4, mariadb-backup and socat come from scripts/packages.d/galera.txt)
# and says so; under CI=true a machine that cannot ends the test command
# here instead of skipping the tests.

quorin_galera_check() {
  local here why
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  if why="$("$here/galera-test-cluster" check 2>&1)"; then
    echo "== Galera cluster tests: each starts three nodes of its own (scripts/galera-test-cluster) =="
  elif [ "${CI:-}" = true ]; then
    echo "The Galera cluster tests cannot run here: $why" >&2
    exit 1
  else
    echo "== Galera cluster tests will be skipped: $why =="
  fi
}

quorin_galera_check
