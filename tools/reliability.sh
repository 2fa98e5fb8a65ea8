#!/usr/bin/env bash
# Runs the module under the tools R's own maintainers use on compiled code.
# Each check fails on any report. Run from the repository root:
#
#   bash tools/reliability.sh sanitizers  AddressSanitizer + UBSan: the whole
#                                         test suite and every road
#   bash tools/reliability.sh valgrind    memcheck: every road
#   bash tools/reliability.sh gctorture   a collection at every allocation of
#                                         each native call: every road
#   bash tools/reliability.sh identity    10^9 inputs through the kernel the
#                                         process chose, against the scalar loop
#   bash tools/reliability.sh long        one call on 2^31 + 5 elements, end
#                                         to end (tools/long.R): needs about
#                                         17 GB, and says so and skips where
#                                         less memory is available
#   bash tools/reliability.sh all         the five, in this order
#
# "Every road" is tools/roads.R: each accepted and refused type, each error R
# raises inside the call, and each clause of the guard. Each road says which
# kernel it ran.
set -euo pipefail

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# install LIB: the package from this tree into LIB, with the flags in force.
install() {
  mkdir -p "$1"
  R CMD INSTALL --preclean --no-test-load -l "$1" . >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
}

sanitizers() {
  # Test fixtures compiled during the run get the same flags; the package's
  # own units are C++17, the fixtures R's default standard.
  cat >"$work/Makevars" <<'MAKEVARS'
CXX = g++ -std=gnu++14 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
CXXFLAGS = -g -O1
CXX17 = g++ -std=gnu++17 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
CXX17FLAGS = -g -O1
MAKEVARS
  export R_MAKEVARS_USER="$work/Makevars"
  install "$work/asan"
  grep -q -- "-fsanitize=address,undefined" "$work/install.log" ||
    { echo "the sanitizer flags did not reach the compiler"; exit 1; }

  # R itself is not linked with the sanitizer runtimes: preload them.
  local status=0
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    bash -c 'Rscript tools/run-tests.R --lib "$1" >"$2/tests.log" 2>&1 &&
             Rscript tools/roads.R --lib "$1" >"$2/roads.log" 2>&1' _ "$work/asan" "$work" ||
    status=$?
  unset R_MAKEVARS_USER

  local reports
  # roads.log is missing where the tests failed: the count, and the logs
  # below, must still come.
  reports=$({ cat "$work"/tests.log "$work"/roads.log 2>/dev/null || true; } |
    { grep -c -E "ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer" || true; })
  tail -n 1 "$work/tests.log"
  tail -n 1 "$work/roads.log" 2>/dev/null || true
  echo "sanitizers: $reports reports"
  if [ "$status" -ne 0 ] || [ "$reports" -ne 0 ]; then
    cat "$work/tests.log" "$work/roads.log" 2>/dev/null || true
    exit 1
  fi
}

valgrind_check() {
  command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 1; }
  install "$work/plain"
  local status=0
  R -d "valgrind --error-exitcode=97 --leak-check=full --show-leak-kinds=definite \
        --errors-for-leak-kinds=definite --suppressions=tools/valgrind.supp" \
    --vanilla --no-echo -f tools/roads.R --args --lib "$work/plain" >"$work/valgrind.log" 2>&1 ||
    status=$?
  local errors
  errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$work/valgrind.log" | tail -n 1)
  grep -E "^roads" "$work/valgrind.log" || true
  echo "valgrind: ${errors:-no} errors, $(sed -n 's/.*definitely lost: \(.*\)/\1/p' "$work/valgrind.log" | tail -n 1) definitely lost"
  if [ "$status" -ne 0 ] || [ "${errors:-1}" -ne 0 ]; then
    cat "$work/valgrind.log"
    exit 1
  fi
}

gctorture_check() {
  install "$work/plain"
  Rscript tools/roads.R --gctorture --lib "$work/plain"
}

identity_check() {
  install "$work/plain"
  Rscript tools/identity.R --lib "$work/plain"
}

long_check() {
  # The result alone is 2^31 + 5 doubles, 17.2 GB; R and the checks need a
  # little more. MemAvailable is in KiB.
  local needed_kb=17500000 available_kb
  available_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null || true)
  if [ -z "$available_kb" ]; then
    echo "long: skipped, the available memory is unknown (no MemAvailable in /proc/meminfo)" \
         "and the check needs $(gb "$needed_kb") GB"
    return 0
  fi
  if [ "$available_kb" -lt "$needed_kb" ]; then
    echo "long: skipped, $(gb "$available_kb") GB available and the check needs $(gb "$needed_kb") GB"
    return 0
  fi
  echo "long: $(gb "$available_kb") GB available, $(gb "$needed_kb") GB needed"
  install "$work/plain"
  Rscript tools/long.R --lib "$work/plain"
}

# gb KIB: KIB kibibytes in gigabytes, to one decimal.
gb() {
  awk -v kb="$1" 'BEGIN { printf "%.1f", kb * 1024 / 1e9 }'
}

case "${1:-all}" in
  sanitizers) sanitizers ;;
  valgrind) valgrind_check ;;
  gctorture) gctorture_check ;;
  identity) identity_check ;;
  long) long_check ;;
  all) sanitizers; valgrind_check; gctorture_check; identity_check; long_check ;;
  *) echo "usage: bash tools/reliability.sh [sanitizers|valgrind|gctorture|identity|long|all]"; exit 2 ;;
esac
