#!/usr/bin/env bash
# The tests of the tools and of CI's own scripts: every tools/tests/test-*.sh
# (run with bash) and tools/tests/test-*.R (run with Rscript), from the
# package's top folder, one after the other. Each ends with a line
# "N passed, N failed"; a test that ends without that line, or whose status
# disagrees with it, counts as one failure more. Ends with the sum,
# "N passed, N failed", and exits non-zero on any failure.
#
#   bash tools/test-tools.sh [--dir DIR] [NAME...]
#     --dir DIR  the tests in DIR instead of tools/tests
#     NAME       only test-NAME.sh or test-NAME.R
#
# Some tests need root (the chroot tool's) or tools CI installs (mingw-w64,
# wine): each says what it lacks and fails.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

dir=tools/tests
if [ "${1:-}" = --dir ]; then
  [ -n "${2:-}" ] && [ -d "$2" ] || { echo "test-tools: --dir needs a directory"; exit 2; }
  dir=$2
  shift 2
fi
tests=()
if [ "$#" -eq 0 ]; then
  tests=("$dir"/test-*.sh "$dir"/test-*.R)
else
  for name in "$@"; do
    found=("$dir/test-$name".sh "$dir/test-$name".R)
    found=($(ls -d "${found[@]}" 2>/dev/null))
    [ "${#found[@]}" -gt 0 ] || { echo "test-tools: no test named $name in $dir"; exit 2; }
    tests+=("${found[@]}")
  done
fi

passed=0 failed=0 ran=0
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for test in "${tests[@]}"; do
  [ -f "$test" ] || continue
  ran=$((ran + 1))
  echo "== $test"
  status=0
  case "$test" in
    *.sh) bash "$test" </dev/null 2>&1 | tee "$out" ;;
    *.R) Rscript "$test" </dev/null 2>&1 | tee "$out" ;;
  esac
  status=${PIPESTATUS[0]}
  counts=$(tail -n 1 "$out" | sed -n -E 's/^([0-9]+) passed, ([0-9]+) failed.*$/\1 \2/p')
  if [ -z "$counts" ]; then
    echo "test-tools: $test ended (status $status) without its line \"N passed, N failed\""
    failed=$((failed + 1))
    continue
  fi
  read -r p f <<<"$counts"
  passed=$((passed + p)) failed=$((failed + f))
  if [ "$f" -eq 0 ] && [ "$status" -ne 0 ]; then
    echo "test-tools: $test counted no failure but exited $status"
    failed=$((failed + 1))
  elif [ "$f" -gt 0 ] && [ "$status" -eq 0 ]; then
    echo "test-tools: $test counted $f failed but exited 0"
    failed=$((failed + 1))
  fi
done
[ "$ran" -gt 0 ] || { echo "test-tools: no test in $dir"; failed=$((failed + 1)); }
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
