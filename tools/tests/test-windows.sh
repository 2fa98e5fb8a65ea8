#!/usr/bin/env bash
# Tests of tools/windows-compile.sh: its self-test passes, each of its plants
# failing where it must, with HOME and TMPDIR pointed at fresh directories
# of this test's, which it must leave as they were; and no process of its
# wine prefix (one whose environment names a directory under that TMPDIR)
# may be left when it ends. Needs what the script needs (mmdebstrap, bwrap,
# wine64, the Debian archive).
#
#   bash tools/tests/test-windows.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tools/tests/checks.sh" test-windows

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.config" "$work/tmp/kept"
echo "a user's file" >"$work/home/.profile"
echo "a user's file" >"$work/tmp/kept/file"
# Every entry below DIR, with its size and time; DIR's own time changes with
# the script's temporary directory in it.
listing() { (cd "$1" && find . -mindepth 1 -printf '%p %y %s %T@\n' | LC_ALL=C sort); }
listing "$work/home" >"$work/home-before.txt"
listing "$work/tmp" >"$work/tmp-before.txt"

status=0
HOME=$work/home TMPDIR=$work/tmp bash "$root/tools/windows-compile.sh" --self-test \
  >"$work/out.txt" 2>&1 </dev/null || status=$?
sed 's/^/  | /' "$work/out.txt"

check "the check and its self-test pass (exit status $status)" '[ "$status" -eq 0 ]'
planted=$(grep -cE '^ *expect_failure [a-z]' "$root/tools/windows-compile.sh")
plants=$(grep -c '^windows: self-test: [a-z0-9]*: fails as it must' "$work/out.txt")
check "each of its $planted plants fails as it must ($plants did)" \
  '[ "$planted" -gt 0 ] && [ "$plants" -eq "$planted" ]'
inputs=$(sed -n 's/^const int check_input_count = \([0-9]*\);$/\1/p' "$root/src/kernel_tables.h")
check "the package's $inputs check inputs and 10^6 random ones give their bits" \
  '[ -n "$inputs" ] && grep -q "^windows: $inputs check inputs and 1000000 random ones" "$work/out.txt" &&
   grep -q "^windows: 0 give other bits than they must, 0 others" "$work/out.txt"'

listing "$work/home" >"$work/home-after.txt"
listing "$work/tmp" >"$work/tmp-after.txt"
check "HOME is left as it was" 'diff "$work/home-before.txt" "$work/home-after.txt"'
check "TMPDIR is left as it was" 'diff "$work/tmp-before.txt" "$work/tmp-after.txt"'

left=""
for environ in /proc/[0-9]*/environ; do
  if tr '\0' '\n' 2>/dev/null <"$environ" | grep -q "^WINEPREFIX=$work/tmp/"; then
    pid=${environ#/proc/}
    pid=${pid%/environ}
    left="$left $pid($(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline"))"
  fi
done
check "no process of its wine prefix is left${left:+:$left}" '[ -z "$left" ]'
checks_end
