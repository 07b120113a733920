#!/usr/bin/env bash
# Runs lintian on the two packages: no error and no warning may be left
# (overrides carry their reasons in debian/*.lintian-overrides).
#
#   lintian_test.sh DEB_DIR
#
# Exits 77 (skipped) when DEB_DIR holds no packages (see `make package`).
set -euo pipefail
debs=()
for p in vxcontrol vxcontrol-standins; do
  for f in "$1/${p}_"*.deb; do [ -f "$f" ] && debs+=("$f"); done
done
if [ ${#debs[@]} -ne 2 ]; then
  echo "no packages in $1: run make package"
  exit 77
fi
rc=0
out=$(lintian --fail-on error,warning "${debs[@]}" 2>&1) || rc=$?
printf '%s\n' "$out" | grep -v 'running with root privileges' || true
exit "$rc"
