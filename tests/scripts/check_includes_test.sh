#!/usr/bin/env bash
# scripts/check_includes.sh against small trees built here, one case a row,
# and against the real tree.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
check="$here/../../scripts/check_includes.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0; passed=0

# A three-layer map: base, net on base, api on net (so api reaches base).
make_tree() {
  local tree="$1"
  mkdir -p "$tree/vexmoor/base" "$tree/vexmoor/net/sub" "$tree/vexmoor/api"
  cat >"$tree/CMakeLists.txt" <<'CMAKE'
set(VX_LAYERS base net
              api)  # lowest first
set(VX_DEPS_base "")
set(VX_DEPS_net base)
set(VX_DEPS_api net)
CMAKE
  echo '#pragma once' >"$tree/vexmoor/base/b.hpp"
  printf '#pragma once\n#include "vexmoor/base/b.hpp"\n' >"$tree/vexmoor/net/n.hpp"
  printf '#include "vexmoor/net/n.hpp"\n#include <vector>\n' >"$tree/vexmoor/net/n.cpp"
  printf '#include "vexmoor/net/n.hpp"\n#include "vexmoor/base/b.hpp"\n' >"$tree/vexmoor/api/a.cpp"
}

# name | expected exit | file to write (under vexmoor/) | its text
cases=(
  "clean tree|0||"
  "transitive use (api includes base)|0|api/t.cpp|#include \"vexmoor/base/b.hpp\""
  "system header in angle brackets|0|net/sub/s.cpp|#include <boost/asio.hpp>"
  "upward include (net includes api)|1|net/up.cpp|#include \"vexmoor/api/a.hpp\""
  "upward include with angle brackets|1|base/up.cpp|#  include <vexmoor/net/n.hpp>"
  "relative include upward|1|net/sub/r.cpp|#include \"../../api/a.hpp\""
  "relative include beside the file|1|net/sub/r.cpp|#include \"n.hpp\""
  "dot segments inside a rooted path|1|net/d.cpp|#include \"vexmoor/net/../api/a.hpp\""
  "folder missing from VX_LAYERS|1|store/s.cpp|#include \"vexmoor/base/b.hpp\""
)
i=0
for row in "${cases[@]}"; do
  IFS='|' read -r name want file text <<<"$row"
  i=$((i + 1)); tree="$work/t$i"
  make_tree "$tree"
  if [ -n "$file" ]; then
    mkdir -p "$(dirname "$tree/vexmoor/$file")"
    printf '%s\n' "$text" >"$tree/vexmoor/$file"
  fi
  out="$(bash "$check" "$tree" 2>&1)"; got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: $name: exit $got, expected $want"; echo "$out"; failures=$((failures + 1))
  elif [ "$want" = 1 ] && ! grep -q "^vexmoor/${file%%/*}/" <<<"$out"; then
    echo "FAIL: $name: the report does not name the file"; echo "$out"; failures=$((failures + 1))
  else
    passed=$((passed + 1))
  fi
done

# A VX_DEPS line missing for a listed layer is an error, not a pass.
make_tree "$work/nodeps"
sed -i '/VX_DEPS_api/d' "$work/nodeps/CMakeLists.txt"
if bash "$check" "$work/nodeps" >/dev/null 2>&1; then
  echo "FAIL: a layer without VX_DEPS passed"; failures=$((failures + 1))
else
  passed=$((passed + 1))
fi

# The real tree keeps the rule.
if out="$(bash "$check" 2>&1)"; then
  passed=$((passed + 1))
else
  echo "FAIL: the real tree"; echo "$out"; failures=$((failures + 1))
fi

echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
