#!/usr/bin/env bash
# Installs the two Debian packages in a sandbox as an administrator would,
# runs the tool and the daemon's unit commands, then removes and purges both
# and checks that no file of theirs is left.
#
#   install_remove.sh DEB_DIR BUILD_DIR
#
# Exits 77 (skipped) when DEB_DIR holds no packages (see `make package`).
set -euo pipefail

self=$(readlink -f "${BASH_SOURCE[0]}")
here=$(dirname "$self")

if [ "${1:-}" != --inside ]; then
  debs=$(cd "$1" 2>/dev/null && pwd -P) || { echo "no directory $1: run make package"; exit 77; }
  if ! ls "$debs"/vxcontrol_*.deb "$debs"/vxcontrol-standins_*.deb >/dev/null 2>&1; then
    echo "no packages in $debs: run make package"
    exit 77
  fi
  exec "$here/../sandbox/vx-sandbox" --build "$2" --no-install -- "$self" --inside "$debs"
fi
debs=$2
export DEBIAN_FRONTEND=noninteractive LC_ALL=C

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

# Runs a command, shows its output, and checks its exit status.
expect_status() {
  local want=$1 rc=0; shift
  echo "\$ $*"
  "$@" || rc=$?
  [ "$rc" = "$want" ] || fail "$* exited $rc, expected $want"
}

# Every path of the system's trees, except package-manager state, logs and
# caches, which installing anything changes.
snapshot() {
  local roots=() d
  for d in /bin /boot /etc /lib /lib32 /lib64 /opt /sbin /srv /usr /var; do
    if [ -d "$d" ] && [ ! -L "$d" ]; then roots+=("$d"); fi
  done
  find "${roots[@]}" -xdev \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache \
    -o -path /var/log -o -path /etc/ld.so.cache \) -prune -o -print | LC_ALL=C sort
}

# The man-db trigger rebuilds its whole index; the sandbox has no use for it.
rm -f /var/lib/man-db/auto-update

before=$(mktemp)
snapshot >"$before"

step "install"
apt-get install -y -q --no-install-recommends "$debs"/vxcontrol_*.deb "$debs"/vxcontrol-standins_*.deb
owned=$(mktemp)
dpkg -L vxcontrol vxcontrol-standins | LC_ALL=C sort -u >"$owned"
for f in /usr/sbin/vxcontrol /usr/share/man/man8/vxcontrol.8.gz /usr/share/bash-completion/completions/vxcontrol \
  /usr/share/vxcontrol/vxcontrol-state.schema.json \
  /usr/sbin/vxd /lib/systemd/system/vxd.service /bin/quorvanevx /usr/share/quorvaneks/lib64/libqapi.so; do
  grep -qxF "$f" "$owned" || fail "$f is not in the packages"
done

step "unit"
verify=$(systemd-analyze verify /lib/systemd/system/vxd.service 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify warns: $verify"
exec_start=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/vxd.service)
[ -n "$exec_start" ] || fail "the unit has no ExecStart"
[ ! -e /etc/quorvanevx/lrpc.keys ] || fail "a key file exists before the first start"
# The steps before the daemon, without their prefixes ("+": run unrestricted).
while read -r pre; do
  # shellcheck disable=SC2086 # each line is a command with its arguments
  $pre || fail "ExecStartPre $pre failed"
done < <(sed -n 's/^ExecStartPre=[-+!@:]*//p' /lib/systemd/system/vxd.service)
# shellcheck disable=SC2086 # the ExecStart line is a command with its arguments
$exec_start &
vxd=$!
for _ in $(seq 100); do
  [ -S /var/quorvanevx/audit ] && break
  kill -0 "$vxd" 2>/dev/null || fail "vxd ended at start"
  sleep 0.1
done
[ -S /var/quorvanevx/audit ] || fail "vxd made no socket"
[ "$(stat -c %a /etc/quorvanevx/lrpc.keys)" = 600 ] || fail "key file not created with mode 0600"

step "tool"
expect_status 0 vxcontrol -v
expect_status 0 vxcontrol -q
expect_status 0 vxcontrol -e
# A state report keeps what it read in /var/cache/vxcontrol once it has
# been still for two seconds (the snapshots leave /var/cache out: it is
# checked by name after the purge).
sleep 2
expect_status 0 vxcontrol -q --json
[ -d /var/cache/vxcontrol ] || fail "the state report kept nothing"
expect_status 0 vxcontrol -d
kill -TERM "$vxd"
wait "$vxd" || fail "vxd did not end cleanly on SIGTERM"

step "remove"
# Configuration files stay until purge, as Debian keeps them; the APT hook
# among them must then do nothing, and the APT runs below must not fail.
conffiles=$(mktemp)
dpkg-query -W -f='${Conffiles}\n' vxcontrol vxcontrol-standins | awk 'NF { print $1 }' >"$conffiles"
grep -qxF /etc/apt/apt.conf.d/90vxcontrol-repair "$conffiles" || fail "the APT hook is not a configuration file"
apt-get remove -y -q vxcontrol vxcontrol-standins
while read -r f; do
  # Directories that hold what the tool made while it ran stay until purge.
  if grep -qxF "$f" "$conffiles"; then continue; fi
  if [ -e "$f" ] && [ ! -d "$f" ]; then fail "$f is left after removal"; fi
done <"$owned"

step "purge"
apt-get purge -y -q vxcontrol vxcontrol-standins
after=$(mktemp)
snapshot >"$after"
if ! diff "$before" "$after"; then
  fail "the file system differs after purge (< before, > after)"
fi
if grep -E 'qvxx|quorvanevx' /etc/shells; then fail "/etc/shells still lists product shells"; fi
[ ! -e /var/cache/vxcontrol ] || fail "/var/cache/vxcontrol is left after purge"
echo "install, use, remove and purge: no file left"
