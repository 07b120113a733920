#!/usr/bin/env bash
# make demo: tours the installed tool inside a throwaway sandbox.
#   demo.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
build=${1:?usage: demo.sh BUILD_DIR}
exec "$here/vx-sandbox" --build "$build" -- bash "$here/demo-tour.sh"
