#!/usr/bin/env bash
# Shows that scripts/check-layers passes a tree that keeps the layer rule and
# fails, naming the place, one that breaks it in each way it can be broken.
# Usage: check_layers_test.sh <path of check-layers>
set -uo pipefail

check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A small tree that keeps the rule.
base_tree() {
  rm -rf "$work/src"
  mkdir -p "$work/src"/{qfw,log,config,lrpc,host,directory,cli}
  echo '#include "qfw/a.h"' >"$work/src/qfw/a.cpp"
  echo '#include "qfw/a.h"' >"$work/src/log/b.h"
  printf '#include <string>\n#include "log/b.h"\n' >"$work/src/config/c.cpp"
  echo '#include "config/c.h"' >"$work/src/host/d.cpp"
  printf '#include "host/d.h"\n#include "directory/e.h"\n#include "lrpc/f.h"\n' >"$work/src/cli/g.cpp"
  echo '#include "cli/g.h"' >"$work/src/log/b_test.cpp"
  echo '#include "host/host_test_support.h"' >"$work/src/host/d_test.cpp"
  echo '#include "testing/temp_dir.h"' >"$work/src/host/host_test_support.h"
}

# case name | file to write | its text | expected exit status | text the report must hold
cases=(
  'rule kept||x|0|'
  'layer includes a later layer|src/log/up.cpp|#include "config/c.h"|1|src/log/up.cpp:1: log may not include "config/c.h"'
  'siblings stay apart|src/host/side.cpp|#  include "directory/e.h"|1|host may not include "directory/e.h"'
  'stand-in header|src/directory/s.cpp|#include "qapi/qapi_standin.h"|1|"qapi/qapi_standin.h" is not a header of a layer'
  'bare header name|src/qfw/bare.cpp|#include "bare.h"|1|"bare.h" is not a header of a layer'
  'code uses test support|src/host/h.cpp|#include "host/host_test_support.h"|1|host code includes test support'
  'code uses the shared test helpers|src/config/t.cpp|#include "testing/temp_dir.h"|1|"testing/temp_dir.h" is not a header of a layer'
  'unknown layer|src/extra/x.cpp|#include "qfw/a.h"|1|src/extra: is not a known layer'
)

for row in "${cases[@]}"; do
  IFS='|' read -r name file text expected needle <<<"$row"
  base_tree
  if [[ -n $file ]]; then
    mkdir -p "$(dirname "$work/$file")"
    echo "$text" >"$work/$file"
  fi
  out=$("$check" "$work" 2>&1)
  status=$?
  if [[ $status != "$expected" ]]; then
    echo "FAIL $name: exit status $status, expected $expected"$'\n'"$out"
    failures=$((failures + 1))
  elif [[ -n $needle && $out != *"$needle"* ]]; then
    echo "FAIL $name: report lacks: $needle"$'\n'"$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
done
exit $((failures > 0))
