#!/usr/bin/env bash
# Tests of tools/test-tools.sh itself, on stand-in tests in a directory of
# this test's own: each way a test can end is summed as it should be, and
# every failure gives a non-zero status.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tools/tests/checks.sh" test-test-tools
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# runner TEST...: tools/test-tools.sh on a directory holding only the
# stand-in tests named (each a bash body); its status in status, its last
# line in last.
runner() {
  rm -rf "$work/dir"
  mkdir "$work/dir"
  local name
  for name in "$@"; do
    case "$name" in
      passes) printf 'echo "3 passed, 0 failed"\n' ;;
      fails) printf 'echo "2 passed, 1 failed"; exit 1\n' ;;
      errs) printf 'echo "something broke"; exit 1\n' ;;
      silent-error) printf 'echo "1 passed, 0 failed"; exit 3\n' ;;
      failed-but-0) printf 'echo "0 passed, 2 failed"\n' ;;
      skips-line) printf 'echo "1 passed, 0 failed, 4 skipped"\n' ;;
    esac >"$work/dir/test-$name.sh"
  done
  status=0
  bash "$root/tools/test-tools.sh" --dir "$work/dir" >"$work/out" 2>&1 || status=$?
  last=$(tail -n 1 "$work/out")
}

runner passes skips-line
check "passing tests sum to a pass (last: $last)" '[ "$status" -eq 0 ] && [ "$last" = "4 passed, 0 failed" ]'
runner passes fails
check "a failed check fails the run (last: $last)" '[ "$status" -ne 0 ] && [ "$last" = "5 passed, 1 failed" ]'
runner passes errs
check "a test that ends without its count is a failure (last: $last)" '[ "$status" -ne 0 ] && [ "$last" = "3 passed, 1 failed" ]'
runner silent-error
check "a non-zero status under a count of 0 failed is a failure (last: $last)" '[ "$status" -ne 0 ] && [ "$last" = "1 passed, 1 failed" ]'
runner failed-but-0
check "failures counted under status 0 fail the run (last: $last)" '[ "$status" -ne 0 ] && [ "$last" = "0 passed, 3 failed" ]'
runner
check "no test at all is a failure (last: $last)" '[ "$status" -ne 0 ] && [ "$last" = "0 passed, 1 failed" ]'
status=0
bash "$root/tools/test-tools.sh" --dir "$work/dir" no-such >"$work/out" 2>&1 || status=$?
check "an unknown test name is refused with status 2" '[ "$status" -eq 2 ]'
checks_end
