#!/bin/sh
# The daemon's unit, as systemd's own analysis rates it: exposure 2.0 or lower.
set -u
unit=$1
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not installed"; exit 77; }
out=$(systemd-analyze security --offline=true --threshold=20 "$unit" 2>&1)
rc=$?
echo "$out" | grep 'Overall exposure'
[ $rc -eq 0 ] || { echo "$out"; echo "FAIL: exposure above 2.0"; exit 1; }
