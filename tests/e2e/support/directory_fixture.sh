#!/bin/sh
# Starts and stops a throwaway slapd for the directory stand-in. Runs only
# inside the sandbox (private network namespace, loopback only).
#   directory_fixture.sh start STATE_DIR PORT LDIF [SUFFIX]
#   directory_fixture.sh stop STATE_DIR
set -eu

schema_dir=/etc/ldap/schema
scp_schema=/usr/share/quorvaneks/ldap/quorvane-scp.schema

start() {
  state=$1 port=$2 ldif=$3 suffix=${4:-dc=corp,dc=example}
  mkdir -p "$state/db"
  cat >"$state/slapd.conf" <<CONF
include $schema_dir/core.schema
include $schema_dir/cosine.schema
include $scp_schema
pidfile $state/slapd.pid
argsfile $state/slapd.args
modulepath /usr/lib/ldap
moduleload back_mdb
database mdb
maxsize 10485760
suffix "$suffix"
rootdn "cn=admin,$suffix"
directory $state/db
index objectClass eq
access to * by * read
CONF
  slapadd -q -f "$state/slapd.conf" -l "$ldif" >"$state/slapadd.log" 2>&1 || { cat "$state/slapadd.log" >&2; exit 1; }
  slapd -f "$state/slapd.conf" -h "ldap://127.0.0.1:$port/" >"$state/slapd.log" 2>&1 || { cat "$state/slapd.log" >&2; exit 1; }
  i=0
  until ldapsearch -x -LLL -H "ldap://127.0.0.1:$port/" -b "$suffix" -s base dn >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "slapd did not come up" >&2; exit 1; }
    sleep 0.1
  done
}

stop() {
  state=$1
  [ -f "$state/slapd.pid" ] || return 0
  pid=$(cat "$state/slapd.pid")
  kill "$pid" 2>/dev/null || return 0
  i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.1; done
  rm -f "$state/slapd.pid"
}

case "${1:-}" in
  start) shift; start "$@" ;;
  stop) shift; stop "$@" ;;
  *) echo "usage: $0 start STATE_DIR PORT LDIF [SUFFIX] | stop STATE_DIR" >&2; exit 2 ;;
esac
