#!/usr/bin/env bash
# Completes vxcontrol command lines with the bash completion file and checks
# what is offered: options, file paths after -c, nothing after -i.
#
#   completion_test.sh COMPLETION_FILE
set -uo pipefail
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion || { echo "bash-completion is not installed"; exit 1; }
# shellcheck disable=SC1090
source "$1"

checks=0 failures=0
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/alpha" "$dir/beta"
cd "$dir" || exit 1

# Completes the command line (the cursor at its end) and prints the offers, sorted.
complete_line() {
  local line=$1
  COMP_LINE=$line
  COMP_POINT=${#line}
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _vxcontrol vxcontrol "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' '
}

check() {
  local line=$1 want=$2 got
  checks=$((checks + 1))
  got=$(complete_line "$line")
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$line' offers '$got', expected '$want'"
    failures=$((failures + 1))
  fi
}

all_options='--all-commands --command --disable --enable --help --installation --json --query --repair --resume --suspend --verbose --verify --version -V -a -c -d -e -h -i -q -r -s -v '
check 'vxcontrol ' "$all_options"
check 'vxcontrol -' "$all_options"
check 'vxcontrol --' '--all-commands --command --disable --enable --help --installation --json --query --repair --resume --suspend --verbose --verify --version '
check 'vxcontrol --ver' '--verbose --verify --version '
check 'vxcontrol --re' '--repair --resume '
check 'vxcontrol -e --com' '--command '
check 'vxcontrol -q --j' '--json '
check 'vxcontrol -e -c ' 'alpha beta '
check 'vxcontrol -d --command a' 'alpha '
check 'vxcontrol --command=b' 'beta '
check 'vxcontrol -ec ' 'alpha beta '
check 'vxcontrol -i ' ''
check 'vxcontrol --installation P' ''
check 'vxcontrol -i P' ''
check 'vxcontrol --installation=P' ''
check 'vxcontrol -qi ' ''

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" = 0 ]
