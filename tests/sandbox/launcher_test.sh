#!/usr/bin/env bash
# Checks the launcher from outside: exit statuses pass through, processes
# left inside die with the sandbox, and its temp dirs are gone afterwards.
#   launcher_test.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
build=$1
state=$(mktemp -d /tmp/vx-sandbox-selftest.XXXXXX)
trap 'rm -rf --one-file-system "$state"' EXIT
export VX_SANDBOX_TMP=$state
unset VX_BUILD_DIR
failures=0

expect_status() {
  local want=$1; shift
  "$here/vx-sandbox" --build "$build" -- "$@" >/dev/null 2>&1
  local got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$*' gave status $got, expected $want"
    failures=$((failures + 1))
  fi
}

expect_status 0 true
expect_status 7 sh -c 'exit 7'
expect_status 137 sh -c 'kill -KILL $$'
# Inside: PID namespace, own host name, loopback only, installed tool.
expect_status 0 sh -c '[ "$(hostname)" = vx-sandbox ] && [ $$ -lt 100 ] && [ -x /usr/sbin/vxcontrol ] &&
                       [ "$(ls /sys/class/net 2>/dev/null || echo lo)" = lo ] && [ -S /dev/log ] && [ "$VX_SANDBOX" = 1 ]'
# Without --build nothing is installed and no syslog catcher runs.
if ! "$here/vx-sandbox" -- sh -c '! [ -S /dev/log ] && [ -e /run/vx-sandbox ]'; then
  echo "FAIL: a sandbox without a build tree"
  failures=$((failures + 1))
fi

# A process left behind inside dies with the sandbox.
marker=$((RANDOM + 40000))
expect_status 0 sh -c "sleep $marker >/dev/null 2>&1 &"
sleep 0.2
if pgrep -f "^sleep $marker\$" >/dev/null; then
  echo "FAIL: a process left inside the sandbox survived it"
  failures=$((failures + 1))
fi

leftovers=$(find "$state" -mindepth 1 -maxdepth 1 | wc -l)
if [ "$leftovers" != 0 ]; then
  echo "FAIL: $leftovers temp dirs left in $state"
  failures=$((failures + 1))
fi

[ "$failures" = 0 ] && echo "launcher checks passed"
exit $((failures > 0))
