#!/usr/bin/env bash
# Runs the module under the tools R's own maintainers use on compiled code.
# Each check fails on any report. Run from the repository root:
#
#   bash tools/reliability.sh sanitizers  AddressSanitizer + UBSan: the whole
#                                         test suite and every road
#   bash tools/reliability.sh threads     ThreadSanitizer: the tests of the
#                                         transform on plain doubles, threads
#                                         at once and first uses on worker
#                                         threads in fresh processes, while
#                                         R's thread sets variables or forks
#   bash tools/reliability.sh valgrind    memcheck: every road
#   bash tools/reliability.sh gctorture   a collection at every allocation of
#                                         each native call: every road
#   bash tools/reliability.sh identity    10^9 inputs through the kernel the
#                                         process chose, against the scalar loop
#   bash tools/reliability.sh long        one call on 2^31 + 5 elements, end
#                                         to end (tools/lib/long.R): needs about
#                                         17 GB, and says so and skips where
#                                         less memory is available
#   bash tools/reliability.sh all         the six, in this order
#
# "Every road" is tools/lib/roads.R: each accepted and refused type, each error R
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
             Rscript tools/lib/roads.R --lib "$1" >"$2/roads.log" 2>&1' _ "$work/asan" "$work" ||
    status=$?
  unset R_MAKEVARS_USER

  local reports
  # roads.log is missing when the tests failed: cat's failure must not end
  # the script before the logs are shown.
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

threads_check() {
  local tsan
  tsan=$(gcc -print-file-name=libtsan.so)
  [ -e "$tsan" ] || { echo "gcc's ThreadSanitizer runtime (libtsan) is not installed"; exit 1; }
  # The package and the fixtures the tests compile (C and C++) alike.
  cat >"$work/Makevars" <<'MAKEVARS'
CC = gcc -fsanitize=thread
CFLAGS = -g -O1
CXX = g++ -std=gnu++14 -fsanitize=thread
CXXFLAGS = -g -O1
CXX17 = g++ -std=gnu++17 -fsanitize=thread
CXX17FLAGS = -g -O1
MAKEVARS
  export R_MAKEVARS_USER="$work/Makevars"
  install "$work/tsan"
  grep -q -- "-fsanitize=thread" "$work/install.log" ||
    { echo "the sanitizer flag did not reach the compiler"; exit 1; }

  # R is not linked with the runtime: preload it, also into the fresh R
  # processes the tests start (through R's shell scripts). Preloaded, gcc's
  # runtime starts itself only when one of its interceptors is first called,
  # and a program whose main calls setjmp before any of them (the shells do)
  # jumps through a pointer not yet set: a constructor starts it first.
  printf '%s\n' 'void __tsan_init(void);' \
    '__attribute__((constructor)) static void start(void) { __tsan_init(); }' >"$work/tsan_start.c"
  gcc -shared -fPIC -o "$work/tsan_start.so" "$work/tsan_start.c"
  # A report ends the process that makes it.
  local status=0
  LD_PRELOAD="$tsan $work/tsan_start.so" TSAN_OPTIONS="halt_on_error=1:report_signal_unsafe=0" \
    Rscript -e '
      .libPaths(c(commandArgs(TRUE)[1], .libPaths()))
      suppressPackageStartupMessages({ library(testthat); library(quorvel) })
      r <- do.call(rbind, lapply(c("test-doubles.R", "test-first-use.R"), function(file) {
        as.data.frame(test_file(file.path("tests/testthat", file), package = "quorvel",
                                load_package = "installed", stop_on_failure = FALSE,
                                reporter = ProgressReporter$new(show_praise = FALSE)))
      }))
      failed <- sum(r$failed) + sum(r$error)
      cat(sprintf("%d passed, %d failed, %d skipped\n", sum(r$passed), failed, sum(r$skipped)))
      quit(status = if (failed > 0) 1 else 0)' "$work/tsan" >"$work/threads.log" 2>&1 ||
    status=$?
  unset R_MAKEVARS_USER

  local reports
  reports=$({ grep -c "WARNING: ThreadSanitizer\|ERROR: ThreadSanitizer\|FATAL: ThreadSanitizer" \
              "$work/threads.log" || true; })
  tail -n 1 "$work/threads.log"
  echo "threads: $reports reports"
  if [ "$status" -ne 0 ] || [ "$reports" -ne 0 ]; then
    cat "$work/threads.log"
    exit 1
  fi
}

valgrind_check() {
  command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 1; }
  install "$work/plain"
  local status=0
  R -d "valgrind --error-exitcode=97 --leak-check=full --show-leak-kinds=definite \
        --errors-for-leak-kinds=definite --suppressions=tools/lib/valgrind.supp" \
    --vanilla --no-echo -f tools/lib/roads.R --args --lib "$work/plain" >"$work/valgrind.log" 2>&1 ||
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
  Rscript tools/lib/roads.R --gctorture --lib "$work/plain"
}

identity_check() {
  install "$work/plain"
  Rscript tools/lib/identity.R --lib "$work/plain"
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
  Rscript tools/lib/long.R --lib "$work/plain"
}

# gb KIB: KIB kibibytes in gigabytes, to one decimal.
gb() {
  awk -v kb="$1" 'BEGIN { printf "%.1f", kb * 1024 / 1e9 }'
}

case "${1:-all}" in
  sanitizers) sanitizers ;;
  threads) threads_check ;;
  valgrind) valgrind_check ;;
  gctorture) gctorture_check ;;
  identity) identity_check ;;
  long) long_check ;;
  all) sanitizers; threads_check; valgrind_check; gctorture_check; identity_check; long_check ;;
  *) echo "usage: bash tools/reliability.sh [sanitizers|threads|valgrind|gctorture|identity|long|all]"; exit 2 ;;
esac
