#!/usr/bin/env bash
# Records (record FILE) or compares (compare FILE) the state of the machine's
# own files that the isolation scenario changes inside its sandbox.
set -euo pipefail
mode=$1 state=$2

paths=(/etc/shells /bin/qvxx /etc/quorvanevx /usr/share/quorvaneks /usr/sbin/vxcontrol
       /bin/quorvanevx /bin/vx.emergency.shell /var/log/sandbox-syslog.log)

describe() {
  local p
  for p in "${paths[@]}"; do
    if [ -e "$p" ] || [ -L "$p" ]; then
      printf '%s %s' "$p" "$(stat -c '%F %a %u:%g %s %Y' "$p")"
      [ -f "$p" ] && printf ' %s' "$(sha256sum <"$p" | cut -d' ' -f1)"
      printf '\n'
    else
      printf '%s absent\n' "$p"
    fi
  done
}

case $mode in
  record) describe >"$state"; cat "$state" ;;
  compare)
    if ! diff -u "$state" <(describe); then
      echo "host_files: the machine's own files changed (see diff above)" >&2
      exit 1
    fi
    echo "host files unchanged" ;;
  *) echo "usage: $0 record|compare FILE" >&2; exit 2 ;;
esac
