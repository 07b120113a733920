#!/usr/bin/env bash
# A fleet of three hosts managed with the quorvane.vx collection: one
# playbook (site.yml) applied to all three by one controller. Each host is a
# root of its own, an overlay over the sandbox's root with the build
# installed, its own audit daemon and its own /run and /tmp; the hosts share
# the directory server on the loopback. Ansible reaches a host through the
# local connection with the host's interpreter started inside its root.
#
# Runs inside the sandbox (tests/sandbox/vx-sandbox) only.
set -euo pipefail

[ "${VX_SANDBOX:-}" = 1 ] || { echo "fleet.sh: runs only inside the sandbox" >&2; exit 2; }

here=$(cd "$(dirname "$0")" && pwd -P)
source_dir=$(cd "$here/../.." && pwd -P)
support=$source_dir/tests/e2e/support
hosts=(host1 host2 host3)
fleet=/srv/fleet
work=/tmp/fleet
logs=$work/logs
mkdir -p "$logs"

export LC_ALL=C.UTF-8
export ANSIBLE_CONFIG=$here/ansible.cfg
export ANSIBLE_COLLECTIONS_PATH=$source_dir/contrib/ansible
export ANSIBLE_HOME=$work/ansible
export ANSIBLE_LOCAL_TEMP=$work/ansible/tmp

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
root_of() { echo "$fleet/$1"; }
on() { local host=$1; shift; chroot "$(root_of "$host")" "$@"; }

# ------------------------------------------------------------ the hosts
prepare_common() {
  sh "$support/directory_fixture.sh" start "$work/slapd" 389 "$support/directory_fixture.ldif"
  install -m 755 /dev/null /usr/sbin/ksagent
  mkdir -p /usr/local/bin
  local cmd
  for cmd in fleet-report fleet-backup fleet-extra; do
    install -m 755 /usr/bin/true "/usr/local/bin/$cmd"
  done
}

make_host() {
  local host=$1 root state=$work/$1
  root=$(root_of "$host")
  mkdir -p "$root" "$state/upper" "$state/work"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$state/upper,workdir=$state/work" "$root"
  mount --rbind /dev "$root/dev"
  mount -t proc proc "$root/proc"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/tmp"
  mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$root/run"
  mkdir -p "$root/run/lock"
  chroot "$root" /usr/sbin/vxd >"$state/vxd.log" 2>&1 &
  local i
  for i in $(seq 200); do
    [ -S "$root/var/quorvanevx/audit" ] && return 0
    sleep 0.05
  done
  cat "$state/vxd.log" >&2
  echo "fleet.sh: vxd of $host did not start" >&2
  exit 2
}

write_inventory() {
  {
    echo "[fleet]"
    local host
    for host in "${hosts[@]}"; do
      echo "$host ansible_python_interpreter=\"chroot $(root_of "$host") /usr/bin/python3\""
    done
    echo "[fleet:vars]"
    echo "ansible_connection=local"
  } >"$work/inventory"
}

# ------------------------------------------------------------ checks
# play NAME [ARG...]: applies site.yml to the fleet; the output goes to
# $logs/NAME.log and is shown when a check of it fails.
play() {
  local name=$1; shift
  local rc=0 start=$SECONDS
  ansible-playbook -i "$work/inventory" "$here/site.yml" "$@" >"$logs/$name.log" 2>&1 || rc=$?
  echo "== $name: ansible-playbook exited $rc after $((SECONDS - start)) s"
  sed -n '/^PLAY RECAP/,$p' "$logs/$name.log"
}

# expect_recap NAME HOST CHANGED FAILED: the recap line of HOST in run NAME.
expect_recap() {
  local name=$1 host=$2 changed=$3 failed=$4 line
  line=$(grep -E "^$host +:" "$logs/$name.log" || true)
  if ! [[ $line =~ changed=$changed\ .*unreachable=0\ +failed=$failed\  ]]; then
    fail "$name: $host expected changed=$changed failed=$failed, recap: ${line:-none}"
    cat "$logs/$name.log" >&2
  fi
}

# expect_output NAME TEXT: run NAME printed TEXT (a fixed string).
expect_output() {
  grep -qF -- "$2" "$logs/$1.log" || { fail "$1: no '$2' in the output"; cat "$logs/$1.log" >&2; }
}

# expect_audited HOST PATH yes|no: what the tool's own query says.
expect_audited() {
  local host=$1 path=$2 want=$3 out
  out=$(on "$host" vxcontrol -c "$path" 2>&1 || true)
  case $want in
    yes) [ "$out" = "Vexilor has enabled auditing of $path" ] || fail "$host: $path not audited: $out" ;;
    no) [ "$out" = "Vexilor has not enabled auditing of $path" ] || fail "$host: $path audited: $out" ;;
  esac
}

# expect_requested_state HOST: the state site.yml asks for.
expect_requested_state() {
  local host=$1 root report
  root=$(root_of "$host")
  report=$(on "$host" vxcontrol -q 2>&1)
  grep -qx "This machine has been configured locally to use installation 'Staging'" <<<"$report" \
    || fail "$host: not bound to Staging: $report"
  grep -qx "Vexilor NSS module: Active" <<<"$report" || fail "$host: NSS module not active: $report"
  grep -qx /bin/quorvanevx "$root/etc/shells" || fail "$host: product shell not in /etc/shells"
  [ ! -e "$root/var/quorvanevx/NSSPurposelyInactivated" ] || fail "$host: sessions marked disabled"
  [ -e "$root/var/VexilorSessionContWithoutVxd" ] || fail "$host: no daemon-less marker"
  expect_audited "$host" /usr/local/bin/fleet-report yes
  expect_audited "$host" /usr/local/bin/fleet-backup yes
  expect_audited "$host" /usr/local/bin/fleet-extra no
  on "$host" /usr/local/bin/fleet-report || fail "$host: the wrapped command no longer runs"
}

# fingerprint HOST: every file the tool keeps state in, with mode, size, time
# and content. The fallback shell and its copies are left out: every run of
# the tool, a query too, replaces them.
fingerprint() {
  local root
  root=$(root_of "$1")
  (cd "$root" && find etc/shells etc/nsswitch.conf etc/quorvanevx var/quorvanevx \
      var/VexilorSessionContWithoutVxd usr/local/bin bin/qvxx \
      -name vx.emergency.shell -prune -o -print 2>/dev/null | sort | while read -r f; do
    if [ -d "$f" ]; then printf '%s directory\n' "$f"; continue; fi
    printf '%s %s' "$f" "$(stat -c '%F %a %s %Y' "$f")"
    [ -f "$f" ] && [ ! -L "$f" ] && printf ' %s' "$(sha256sum <"$f" | cut -d' ' -f1)"
    printf '\n'
  done)
}

# fingerprints: those of every host, each under its name.
fingerprints() {
  local host
  for host in "${hosts[@]}"; do fingerprint "$host" | sed "s|^|$host |"; done
}

# expect_unchanged NAME FINGERPRINTS: run NAME left every host as it was.
expect_unchanged() {
  local now
  now=$(fingerprints)
  [ "$now" = "$2" ] || { fail "$1 changed a host"; diff <(echo "$2") <(echo "$now") >&2 || true; }
}

# upgrade HOST PATH: a new program put over PATH as a package upgrade does
# (written beside it, renamed over it).
upgrade() {
  local file
  file=$(root_of "$1")$2
  cp /usr/bin/true "$file.dpkg-new"
  mv -f "$file.dpkg-new" "$file"
}

# ------------------------------------------------------------ the scenario
start=$SECONDS
prepare_common
for host in "${hosts[@]}"; do make_host "$host"; done
write_inventory
echo "== fleet ready after $((SECONDS - start)) s"

# First run: every host is changed as asked.
play first
for host in "${hosts[@]}"; do
  expect_recap first "$host" 1 0
  expect_requested_state "$host"
done

# Second run: nothing left to do anywhere.
play second
for host in "${hosts[@]}"; do expect_recap second "$host" 0 0; done

# Check mode against a host changed with the tool and one that drifted
# under it (a package upgrade of a wrapped command, the twin shells taken
# out of /etc/shells by hand): both reported, no host touched.
on host2 vxcontrol -d >/dev/null
on host2 vxcontrol -d -c /usr/local/bin/fleet-report >/dev/null
on host2 vxcontrol -e -c /usr/local/bin/fleet-extra >/dev/null
upgrade host1 /usr/local/bin/fleet-report
sed -i '\#/qvxx/#d' "$(root_of host1)/etc/shells"
on host1 vxcontrol --verify >/dev/null && fail "host1: --verify finds no drift"
unchanged=$(fingerprints)
play check --check --diff
expect_recap check host1 1 0
expect_recap check host2 1 0
expect_recap check host3 0 0
expect_output check "+session_auditing: on"
expect_output check "+  /usr/local/bin/fleet-report: audited"
expect_output check "+  /usr/local/bin/fleet-extra: not audited"
expect_output check "-  tracked-not-wrapped /usr/local/bin/fleet-report"
expect_output check "+drift: none"
expect_unchanged check "$unchanged"
expect_audited host2 /usr/local/bin/fleet-report no

# The drifted host is repaired, the other brought back with the tool. The
# results are shown (-v): host1's repair ran with its JSON report, and it
# says each finding was repaired.
play repair -v
expect_recap repair host1 1 0
expect_recap repair host2 1 0
expect_recap repair host3 0 0
expect_output repair '"commands_planned": [["--repair"]'
expect_output repair '"--repair", "--json"]'
expect_output repair '"code": "tracked-not-wrapped", "path": "/usr/local/bin/fleet-report"'
expect_output repair '"repaired": true'
! grep -qF '"repaired": false' "$logs/repair.log" || fail "repair: a finding was not repaired"
for host in "${hosts[@]}"; do
  expect_requested_state "$host"
  on "$host" vxcontrol --verify >/dev/null || fail "$host: --verify still finds drift"
done

# A host whose command is gone fails with the tool's message; it is the
# last batch, so the others have been brought to the requested state.
on host2 vxcontrol -d -c /usr/local/bin/fleet-report >/dev/null
on host3 vxcontrol -d -c /usr/local/bin/fleet-backup >/dev/null
rm "$(root_of host3)/usr/local/bin/fleet-backup"
play broken
expect_recap broken host1 0 0
expect_recap broken host2 1 0
expect_recap broken host3 0 1
expect_output broken "fatal: [host3]: FAILED!"
expect_output broken '"msg": "Unable to enable auditing of /usr/local/bin/fleet-backup. File not found."'
expect_output broken '"rc": 2'
expect_requested_state host2

# The rollout stops at the first failing host: with host1, the first batch,
# failing, host2 (which differs from the request) and host3 are not touched.
on host1 vxcontrol -d -c /usr/local/bin/fleet-backup >/dev/null
rm "$(root_of host1)/usr/local/bin/fleet-backup"
on host2 vxcontrol -d -c /usr/local/bin/fleet-report >/dev/null
unchanged=$(fingerprints)
play stopped
expect_recap stopped host1 0 1
for host in host2 host3; do
  ! grep -qE "^$host +:" "$logs/stopped.log" || fail "stopped: $host was run after host1 failed"
done
expect_output stopped "NO MORE HOSTS LEFT"
expect_unchanged stopped "$unchanged"

if [ "$failures" -ne 0 ]; then
  echo "fleet.sh: $failures check(s) failed" >&2
  exit 1
fi
echo "fleet.sh: all checks passed"
