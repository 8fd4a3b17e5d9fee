# Sourced by scripts/test: installs the npm readers the workbook tests use
# (SheetJS "xlsx" and "exceljs", versions pinned in
# tests/support/node-readers/package.json) with Debian's node and npm into
# the build folder, and exports where they are as QUORIN_NODE_MODULES.
# Idempotent: nothing is fetched when the installed versions already match;
# npm's download cache is kept beside them.

quorin_node_readers_setup() {
  local here dir
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  dir="${QUORIN_BUILD_ROOT:-$here}/build/node-readers"
  mkdir -p "$dir"
  if ! cmp -s "$here/tests/support/node-readers/package.json" "$dir/package.json" ||
    [ ! -f "$dir/node_modules/xlsx/package.json" ] ||
    [ ! -f "$dir/node_modules/exceljs/package.json" ]; then
    echo "== npm readers into $dir =="
    cp "$here/tests/support/node-readers/package.json" "$dir/package.json"
    (cd "$dir" && npm install --no-audit --no-fund --no-save --loglevel=error \
      --cache "$dir/.npm-cache")
  fi
  export QUORIN_NODE_MODULES="$dir/node_modules"
}
quorin_node_readers_setup
