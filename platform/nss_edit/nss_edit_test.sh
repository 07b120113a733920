#!/bin/sh
# Runs the NSS edit script against throwaway copies of nsswitch.conf.
set -u
script=$1
dir=$(mktemp -d /tmp/nss-edit-test.XXXXXX)
trap 'rm -rf "$dir"' EXIT
conf=$dir/nsswitch.conf
fail() { echo "FAIL: $*"; exit 1; }
run() { "$script" --conf "$conf" --lib_name quorvanevx "$@"; }

cat > "$conf" <<'CONF'
# passwd: files quorvanevx
passwd:         files systemd
group:          files systemd
hosts:          files dns # resolver
CONF
chmod 640 "$conf"
cp "$conf" "$dir/original"

run --is_nss_active; [ $? -eq 1 ] || fail "inactive module reported active"
run || fail "hook failed"
grep -qx 'passwd:         files systemd quorvanevx' "$conf" || fail "hook: $(cat "$conf")"
run --is_nss_active || fail "active module not found"
run || fail "second hook failed"
[ "$(grep -c quorvanevx "$conf")" = 2 ] || fail "module added twice"
[ "$(stat -c %a "$conf")" = 640 ] || fail "mode not kept"
run --do_revert || fail "revert failed"
cmp -s "$conf" "$dir/original" || fail "revert did not restore: $(cat "$conf")"
run --do_revert || fail "revert of an absent module failed"

printf 'passwd:quorvanevx files # note\n' > "$conf"
run --is_nss_active || fail "colon-joined module not found"
run --do_revert; [ "$(cat "$conf")" = 'passwd:files # note' ] || fail "colon revert: $(cat "$conf")"
printf 'passwd: files quorvanevxx\n' > "$conf"
run --is_nss_active; [ $? -eq 1 ] || fail "longer word counted"

ln -s nsswitch.conf "$dir/link"
"$script" --conf "$dir/link" --lib_name quorvanevx || fail "hook through link"
[ -L "$dir/link" ] || fail "link replaced"
grep -q 'files quorvanevxx quorvanevx' "$conf" || fail "hook through link: $(cat "$conf")"

: > "$conf"; run; [ $? -eq 2 ] || fail "empty file status"
printf 'group: files\n' > "$conf"; run; [ $? -eq 1 ] || fail "no passwd line status"
run --conf "$dir/missing"; [ $? -eq 1 ] || fail "missing file status"

# Side files of killed runs are swept by the next edit, even one that changes
# nothing; names that only look alike, and links, stay.
printf 'passwd: files quorvanevx\n' > "$conf"
: > "$dir/.nsswitch.Ab_9z0"; : > "$dir/.nsswitch.conf"; : > "$dir/.nsswitch.Ab_9z01"
ln -s nsswitch.conf "$dir/.nsswitch.Link00"
run --is_nss_active || fail "test with a side file present"
[ -e "$dir/.nsswitch.Ab_9z0" ] || fail "a test run swept side files"
run || fail "hook with a stale side file"
[ -e "$dir/.nsswitch.Ab_9z0" ] && fail "stale side file not swept"
[ "$(ls -A "$dir" | grep -c '^\.nsswitch')" = 3 ] || fail "swept too much: $(ls -A "$dir")"
rm -f "$dir/.nsswitch.conf" "$dir/.nsswitch.Ab_9z01" "$dir/.nsswitch.Link00"
[ "$(ls -A "$dir" | grep -c nsswitch)" = 1 ] || fail "side file left: $(ls -A "$dir")"
echo "nss edit ok"
