#!/usr/bin/env bash
# The demo tour, run as root inside the sandbox (see demo.sh). Each step
# echoes its command, its output and its exit status; a failing step does
# not stop the tour. Append new steps at the end.
set -uo pipefail

# step CMD [ARG...]: run as root.
step() {
  echo
  echo "\$ $*"
  "$@" 2>&1
  echo "[exit $?]"
}

# step_as USER CMD [ARG...]: run as an unprivileged user.
step_as() {
  local user=$1; shift
  echo
  echo "$user\$ $*"
  setpriv --reuid="$user" --regid="$user" --init-groups \
    env HOME="$(getent passwd "$user" | cut -d: -f6)" USER="$user" LOGNAME="$user" "$@" 2>&1
  echo "[exit $?]"
}

# note TEXT: a line of explanation between steps.
note() {
  echo
  echo "== $*"
}

# syslog_news: the syslog records captured since the previous call.
syslog_seen=0
syslog_news() {
  local log=/var/log/sandbox-syslog.log total
  total=$(wc -l <"$log" 2>/dev/null || echo 0)
  echo "-- syslog:"
  tail -n +"$((syslog_seen + 1))" "$log" 2>/dev/null | sed 's/^/   /'
  syslog_seen=$total
}

# syslog_skip: forget the records captured so far.
syslog_skip() { syslog_seen=$(wc -l </var/log/sandbox-syslog.log 2>/dev/null || echo 0); }

# quiet CMD [ARG...]: preparation whose output is not part of the tour.
quiet() {
  "$@" >/dev/null 2>&1 || echo "(preparation failed: $*)"
}

quiet useradd --create-home --shell /bin/bash demo
syslog_skip

note "The tool and its version"
step vxcontrol --version
step vxcontrol --help
note "Only root may change anything"
step_as demo vxcontrol -q
syslog_news

# ---- later steps go below this line

# ---- directory: installations, binding and the status report
support=$(cd "$(dirname "$0")/../e2e/support" && pwd -P)
note "A directory server (slapd on the sandbox's loopback) publishing two installations"
quiet sh "$support/directory_fixture.sh" start /tmp/demo-slapd 389 "$support/directory_fixture.ldif"
step cat /usr/share/quorvaneks/qapi.conf
note "The audit daemon vxd answers the report's NSS question"
if ! pgrep -x vxd >/dev/null; then
  /usr/sbin/vxd >/tmp/vxd.log 2>&1 &
  for _ in $(seq 50); do [ -S /var/quorvanevx/audit ] && break; sleep 0.1; done
fi
note "The report: no installation bound yet, so the installations found are listed"
step vxcontrol -q
note "Bind the host to an installation by its exact name; success prints nothing"
step vxcontrol -i Staging
step ls -l /var/quorvanevx/kset.vx.installation.id /var/quorvanevx/kset.vx.installation.name
note "Names compare exactly: another case is refused with the listing"
step vxcontrol -i staging
note "The report now shows the local binding"
step vxcontrol -q

# ---- session auditing (-e / -d) and the daemon-less switches
note "Session auditing on a host with the directory agent: twin shells, /etc/shells, the NSS hook"
[ -e /usr/sbin/ksagent ] || quiet install -m 755 /dev/null /usr/sbin/ksagent
[ -d /var/quorvanevx ] || quiet mkdir -p /var/quorvanevx
syslog_skip
step grep '^passwd:' /etc/nsswitch.conf
step vxcontrol -e
step grep '^passwd:' /etc/nsswitch.conf
step ls -li /bin/qvxx/sh /bin/qvxx/bash
step tail -n 4 /etc/shells
syslog_news
note "A login through a twin shell runs the real shell and leaves a record"
step su -s /bin/qvxx/bash demo -c 'echo "hello from $0"'
syslog_news

# ---- per-command auditing, suspend and resume
quiet mkdir -p /etc/quorvanevx /usr/local/bin
syslog_skip
note "Audit single commands: each is moved aside and replaced by a link to a copy of the product shell"
step vxcontrol -V -e -c /usr/bin/id
step vxcontrol -V -e -c /usr/bin/uname
step ls -l /usr/bin/id /usr/bin/id.vxaudit /usr/bin/qvxsh
step cat /etc/quorvanevx/audited.lst
step vxcontrol -c /usr/bin/id
note "Refusals: a link to another command, and a shell"
quiet ln -s /usr/bin/whoami /usr/local/bin/me
step vxcontrol -e -c /usr/local/bin/me
step vxcontrol -e -c /usr/bin/sh
sleep 0.3; syslog_news
note "The wrapped command still works; the product shell leaves an audit record"
step_as demo id
step uname -s
sleep 0.3; syslog_news
note "Suspend command auditing: the commands are restored and remembered"
step vxcontrol -s
step ls -l /usr/bin/id
step cat /etc/quorvanevx/audited.spd
step vxcontrol -s
note "Resume: exactly those commands are wrapped again"
step vxcontrol -r
step ls -l /usr/bin/id
step cat /etc/quorvanevx/audited.lst
sleep 0.3; syslog_news
note "Disable auditing of all commands"
step vxcontrol -d -a
step ls -l /usr/bin/id /usr/bin/uname
step vxcontrol -c /usr/bin/id
sleep 0.3; syslog_news

# ---- session auditing off, and the daemon-less switches
note "Session auditing off: the module leaves the passwd line, the marker is written, the product shell leaves /etc/shells"
step vxcontrol -d
step grep '^passwd:' /etc/nsswitch.conf
step cat /var/quorvanevx/NSSPurposelyInactivated
step tail -n 3 /etc/shells
syslog_news
note "Audited sessions while the audit daemon is down: continue, then hang again"
step vxcontrol --qvxshContWithoutVxd
step vxcontrol --qvxshContWithoutVxd
step vxcontrol --qvxshHangWithoutVxd
step ls /var/VexilorSessionContWithoutVxd
