#!/usr/bin/env bash
# ansible-lint of the collection at its production profile, offline: run in
# the sandbox, whose network namespace has the loopback only, so a lint that
# tried to download from a galaxy server would fail here too.
set -euo pipefail

[ "${VX_SANDBOX:-}" = 1 ] || { echo "lint.sh: runs only inside the sandbox" >&2; exit 2; }

here=$(cd "$(dirname "$0")" && pwd -P)
collections=$(cd "$here/../../contrib/ansible" && pwd -P)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

cd "$collections/ansible_collections/quorvane/vx"
HOME=$home ANSIBLE_HOME=$home/.ansible ANSIBLE_LOCAL_TEMP=$home/.ansible/tmp \
  ANSIBLE_COLLECTIONS_PATH=$collections LC_ALL=C.UTF-8 NO_COLOR=1 \
  ansible-lint --offline --profile production --nocolor -p
