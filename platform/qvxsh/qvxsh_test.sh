#!/bin/sh
# Runs the product shell stand-in in both modes from a throwaway directory:
# as a wrapped command's link (directly and through PATH) and as a twin shell.
set -u
qvxsh=$1
dir=$(mktemp -d /tmp/qvxsh-test.XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$dir/bin" "$dir/qvxx"
cp "$qvxsh" "$dir/bin/qvxsh"
ln -s qvxsh "$dir/bin/tool"
printf '#!/bin/sh\necho "real $*"\necho "err" >&2\nexit 7\n' > "$dir/bin/tool.vxaudit"
chmod 755 "$dir/bin/tool.vxaudit"

out=$("$dir/bin/tool" a 'b c' 2>/dev/null); rc=$?
[ "$out" = "real a b c" ] || fail "wrapped command output: $out"
[ $rc -eq 7 ] || fail "wrapped command status $rc"
err=$("$dir/bin/tool" 2>&1 >/dev/null)
[ "$err" = "err" ] || fail "wrapped command stderr: $err"

out=$(PATH="$dir/bin:/usr/bin:/bin" tool through path 2>/dev/null); rc=$?
[ "$out" = "real through path" ] && [ $rc -eq 7 ] || fail "through PATH: $out ($rc)"

ln -s qvxsh "$dir/bin/orphan"
err=$("$dir/bin/orphan" 2>&1); rc=$?
[ $rc -eq 127 ] || fail "orphan status $rc"
case $err in *"$dir/bin/orphan.vxaudit does not exist"*) ;; *) fail "orphan message: $err" ;; esac

# Unwrapped after its link was started: the program is back at the command
# path, so the path itself runs. Shown by starting the stand-in under that name.
printf '#!/bin/sh\necho "unwrapped $*"\n' > "$dir/bin/gone"
chmod 755 "$dir/bin/gone"
out=$(bash -c 'exec -a "$0" "$1" x y' "$dir/bin/gone" "$dir/bin/qvxsh" 2>&1); rc=$?
[ "$out" = "unwrapped x y" ] && [ $rc -eq 0 ] || fail "unwrapped command: $out ($rc)"

cp "$qvxsh" "$dir/qvxx/sh"
ln "$dir/qvxx/sh" "$dir/qvxx/ksh"
printf '#!/bin/sh\necho "sh $*"\n' > "$dir/sh"
printf '#!/bin/sh\necho "ksh $*"\n' > "$dir/ksh"
chmod 755 "$dir/sh" "$dir/ksh"
out=$("$dir/qvxx/sh" -c 'echo ok'); [ "$out" = "sh -c echo ok" ] || fail "twin shell: $out"
out=$("$dir/qvxx/ksh" -l); [ "$out" = "ksh -l" ] || fail "hard-linked twin: $out"
echo "qvxsh modes ok"
