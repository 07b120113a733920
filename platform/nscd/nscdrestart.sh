#!/bin/sh
# Restarts and/or flushes the name-service cache daemon when it is installed
# and running; does nothing otherwise. Always exits 0.
#   nscdrestart.sh restart|flush|restartandflush
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

nscd_running() {
  command -v nscd >/dev/null 2>&1 || return 1
  pidof nscd >/dev/null 2>&1
}

restart() {
  if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
    systemctl restart nscd >/dev/null 2>&1
  elif command -v service >/dev/null 2>&1; then
    service nscd restart >/dev/null 2>&1
  else
    nscd -K >/dev/null 2>&1
    nscd >/dev/null 2>&1
  fi
}

flush() {
  for table in passwd group; do
    nscd -i "$table" >/dev/null 2>&1
  done
}

nscd_running || exit 0
case "${1:-}" in
  restart) restart ;;
  flush) flush ;;
  restartandflush) restart; flush ;;
esac
exit 0
