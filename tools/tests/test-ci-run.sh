#!/usr/bin/env bash
# Tests of .ci/run's outcome logic, on stand-ins for every command its
# stages run (QUORVEL_CI_STAGES names a directory of this test's own; each
# stand-in notes its arguments and says what it is told to). What is
# judged is .ci/run's own: any stage failing fails the run, the background
# chroot stage among them, which an early exit (SIGTERM, SIGINT) stops and
# shows; every run of the test command must end with a count line that
# counts no failure; each build with users' flags must show them and choose
# the default build's kernel; a passing run ends with the suite's count
# line; the run removes its work directory; CI refuses stand-ins.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tools/tests/checks.sh" test-ci-run
work=$(mktemp -d)
jobs_started=()
finish() {
  local pid
  for pid in "${jobs_started[@]}"; do kill -KILL -- "-$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap finish EXIT
st="$work/stand-ins"
calls="$work/calls"
export TEST_CI_RUN_CALLS="$calls" TEST_CI_RUN_WORK="$work"

# Every command .ci/run's stages run, by the key .ci/run gives it.
keys="system-tools chroots rcpp-current setup tools-tests bench install-default kernel-default
  install-clang kernel-clang tests-clang install-gcc kernel-gcc tests-gcc
  debian-rcpp rcpp-lib tests tests-debian-rcpp devlib test-local check
  install-tarball downstream site reliability"

# put KEY BODY: the stand-in for KEY, which notes its arguments in $calls
# and then runs BODY (bash).
put() {
  printf 'echo "%s $*" >>"$TEST_CI_RUN_CALLS"\n%s\n' "$1" "$2" >"$st/$1"
}
# stand_ins: a stand-in for every key, each as a passing stage would be.
stand_ins() {
  rm -rf "$st"
  mkdir -p "$st"
  : >"$calls"
  local key
  for key in $keys; do put "$key" "echo 'stand-in $key'"; done
  put chroots 'echo "the chroot stand-in ran"'
  put kernel-default 'echo avx2-fma'
  put kernel-clang 'echo avx2-fma'
  put kernel-gcc 'echo avx2-fma'
  local build
  for build in default clang gcc; do
    put "install-$build" 'cp "${2#R_MAKEVARS_USER=}" "$TEST_CI_RUN_WORK/makevars-'"$build"'"'
  done
  echo 'echo "clang++-14 -std=gnu++17 -I. -fpic  -O3 -march=native -c a.cpp -o a.o"
echo "clang++-14 -std=gnu++17 -I. -fpic  -O3 -march=native -c b.cpp -o b.o"' >>"$st/install-clang"
  echo 'echo "g++ -std=gnu++17 -I. -fpic  -O3 -march=native -ffp-contract=off -c a.cpp -o a.o"' >>"$st/install-gcc"
  put tests-clang 'echo "7 passed, 0 failed, 1 skipped"'
  put tests-gcc 'echo "8 passed, 0 failed, 1 skipped"'
  put debian-rcpp 'mkdir -p "$2" && echo 1.0.10 >"$2/version"'
  put tests 'echo "testing with R 4.2.2, Rcpp 1.1.2"; echo "12 passed, 0 failed, 2 skipped"'
  put tests-debian-rcpp 'echo "testing with R 4.2.2, Rcpp 1.0.10"; echo "11 passed, 0 failed, 2 skipped"'
  put check 'mkdir -p "$2/quorvel.Rcheck"
printf "* checking for file quorvel/DESCRIPTION ... OK\nStatus: OK\n" >"$2/quorvel.Rcheck/00check.log"'
  put downstream 'mkdir -p "$2/usequorvel.Rcheck" && echo "Status: OK" >"$2/usequorvel.Rcheck/00check.log"'
}

# ci: .ci/run on the stand-ins, outside CI, with a TMPDIR of its own; its
# status in status, its output in $work/out, its last line in last.
ci() {
  rm -rf "$work/tmp"
  mkdir "$work/tmp"
  status=0
  env -u CI QUORVEL_CI_STAGES="$st" TMPDIR="$work/tmp" bash "$root/.ci/run" </dev/null >"$work/out" 2>&1 ||
    status=$?
  last=$(tail -n 1 "$work/out")
}
said() { grep -q -F -- "$1" "$work/out"; }
cleaned() { [ -z "$(ls -A "$work/tmp")" ]; }

stand_ins
ci
check "every stage passing passes (status $status)" '[ "$status" -eq 0 ]'
check "  and the last line is the suite's count line (last: $last)" '[ "$last" = "12 passed, 0 failed, 2 skipped" ]'
check "  with every stage's command run" \
  '[ "$(grep -E -o "^[a-z][-a-z]*" "$calls" | sort -u | tr "\n" " ")" = "$(echo $keys | tr " " "\n" | sort | tr "\n" " ")" ]'
check "  the tools' tests by tools/test-tools.sh, all of them" 'grep -q -x "tools-tests bash tools/test-tools.sh" "$calls"'
check "  the clang build by clang++-14 -O3 -march=native through R_MAKEVARS_USER" \
  '[ "$(cat "$work/makevars-clang")" = "$(printf "CXX17 = clang++-14\nCXX17FLAGS = -O3 -march=native")" ]'
check "  the gcc build by g++ -O3 -march=native -ffp-contract=off through R_MAKEVARS_USER" \
  '[ "$(cat "$work/makevars-gcc")" = "$(printf "CXX17 = g++\nCXX17FLAGS = -O3 -march=native -ffp-contract=off")" ]'
check "  the default build with an empty Makevars, so that no ~/.R/Makevars applies" \
  '[ -e "$work/makevars-default" ] && [ ! -s "$work/makevars-default" ]'
check "  each build from its own copy of the tree, cleaned first of objects an install left there" \
  '[ "$(grep -c "^install-\(default\|clang\|gcc\) env R_MAKEVARS_USER=[^ ]* R CMD INSTALL --preclean -l [^ ]*/flags-[a-z]*/lib [^ ]*/flags-[a-z]*/tree$" "$calls")" -eq 3 ]'
check "  each build's suite on its own installation, with its Makevars" \
  'grep -q "^tests-clang env -C [^ ]*/flags-clang/tree R_MAKEVARS_USER=[^ ]*/flags-clang/Makevars Rscript tools/run-tests.R --lib [^ ]*/flags-clang/lib$" "$calls" &&
   grep -q "^tests-gcc env -C [^ ]*/flags-gcc/tree R_MAKEVARS_USER=[^ ]*/flags-gcc/Makevars Rscript tools/run-tests.R --lib [^ ]*/flags-gcc/lib$" "$calls"'
check "  the chroot stage's and the flag builds' output shown" \
  'said "the chroot stand-in ran" && said "7 passed, 0 failed, 1 skipped" && said "8 passed, 0 failed, 1 skipped"'
check "  each stage's time, and the jobs'" \
  'said "-- tests: " && said "-- set-up: " && said "-- clang: " && said "-- gcc: " && said "-- chroots: " && said "-- all: "'
check "  and its work directory removed" cleaned

for key in $keys; do
  stand_ins
  put "$key" 'echo "'"$key"' fails"; exit 1'
  ci
  check "$key failing fails the run (status $status, last: $last)" \
    '[ "$status" -ne 0 ] && [[ $last == "CI failed "* ]] && cleaned'
done

stand_ins
put chroots 'sleep 3; echo "the chroot stand-in failed"; exit 1'
ci
check "the chroot stage failing after all else has passed fails the run (status $status)" \
  '[ "$status" -ne 0 ] && said "the chroot stand-in failed" && said "the background job chroots failed"'
check "  and the suite's count line comes before the line saying so (last: $last)" \
  '[ "$(tail -n 2 "$work/out" | head -n 1)" = "12 passed, 0 failed, 2 skipped" ] && [[ $last == "CI failed "* ]]'

stand_ins
put chroots 'sleep 3; echo "the chroot stand-in is done"'
ci
check "a chroot stage slower than the rest is waited for (status $status)" \
  '[ "$status" -eq 0 ] && said "the chroot stand-in is done" && [ "$last" = "12 passed, 0 failed, 2 skipped" ]'

# early SIGNAL STATUS: .ci/run signalled while a foreground stage runs, the
# chroot stage still going.
early() {
  stand_ins
  put chroots 'echo $$ >"$TEST_CI_RUN_WORK/chroots.pid"
trap "sleep 1; echo the chroot stand-in was stopped; exit 143" TERM
sleep 60 & wait $!
echo "the chroot stand-in was not stopped"'
  put setup 'touch "$TEST_CI_RUN_WORK/set-up"; sleep 1'
  rm -f "$work/set-up" "$work/chroots.pid"
  rm -rf "$work/tmp"
  mkdir "$work/tmp"
  # Job control gives the run a process group of its own, and python3 the
  # signals' default actions: a shell started in the background (as this
  # test may be) ignores SIGINT, and passes that on.
  set -m
  env -u CI QUORVEL_CI_STAGES="$st" TMPDIR="$work/tmp" python3 -c '
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
signal.signal(signal.SIGTERM, signal.SIG_DFL)
os.execvp("bash", ["bash"] + sys.argv[1:])' "$root/.ci/run" </dev/null >"$work/out" 2>&1 &
  local pid=$!
  set +m
  jobs_started+=("$pid")
  for _ in $(seq 100); do [ -e "$work/set-up" ] && [ -s "$work/chroots.pid" ] && break; sleep 0.1; done
  kill "-$1" "$pid"
  status=0
  wait "$pid" || status=$?
  expected=$2
  check "SIG$1 ends the run with status $2 (status $status)" '[ "$status" -eq "$expected" ]'
  check "  and the chroot stage was stopped, its output shown" \
    'said "the chroot stand-in was stopped" && ! kill -0 "$(cat "$work/chroots.pid")" 2>/dev/null'
  check "  and its work directory removed" cleaned
  last=$(tail -n 1 "$work/out")
  check "  and no count line at the end (last: $last)" '[[ $last == "CI failed "* ]]'
}
early TERM 143
early INT 130

# suite_case KEY BODY WHAT: a run of the test command (KEY) that does BODY
# fails the run.
suite_case() {
  stand_ins
  put "$1" "$2"
  ci
  check "$3 ($1; status $status, last: $last)" '[ "$status" -ne 0 ] && [[ $last == "CI failed "* ]]'
}
suite_case tests 'echo "11 passed, 1 failed, 2 skipped"' "a count with a failure fails the run, under status 0"
check "  and that count comes before the line saying so" '[ "$(tail -n 2 "$work/out" | head -n 1)" = "11 passed, 1 failed, 2 skipped" ]'
suite_case tests 'echo "12 passed, 0 failed, 2 skipped"; exit 1' "a count of no failure under a non-zero status fails the run"
suite_case tests 'echo "12 passed, 0 failed, 2 skipped"; echo "after the count"' "a count line not last fails the run"
suite_case tests 'echo "ran the suite"' "no count line fails the run"
suite_case tests-debian-rcpp 'echo "testing with R 4.2.2, Rcpp 1.0.10"; echo "11 passed, 3 failed, 2 skipped"' \
  "a count with failures against Debian's Rcpp fails the run"
suite_case tests-debian-rcpp 'echo "testing with R 4.2.2, Rcpp 1.1.2"; echo "11 passed, 0 failed, 2 skipped"' \
  "a suite against Debian's Rcpp that tested another Rcpp fails the run"
suite_case tests-clang 'echo "7 passed, 2 failed, 1 skipped"' "the clang build's count with failures fails the run"
suite_case tests-gcc 'echo "the suite broke"' "the gcc build's suite without its count line fails the run"
suite_case kernel-clang 'echo avx512' "the clang build choosing another kernel than the default fails the run"
suite_case kernel-gcc 'echo scalar' "the gcc build choosing another kernel than the default fails the run"
suite_case kernel-default 'true' "no default kernel named fails the run"
stand_ins
put kernel-default 'true'
put kernel-clang 'true'
put kernel-gcc 'true'
ci
check "no kernel named by any build fails the run (status $status, last: $last)" '[ "$status" -ne 0 ] && [[ $last == "CI failed "* ]]'
suite_case install-clang 'echo "clang++-14 -std=gnu++17 -fpic  -g -O2 -c a.cpp -o a.o"' \
  "a clang build compiled without its flags fails the run"
suite_case install-gcc 'echo "clang++-14 -std=gnu++17 -fpic  -O3 -march=native -ffp-contract=off -c a.cpp -o a.o"' \
  "a gcc build compiled by another compiler fails the run"
suite_case install-gcc 'echo "g++ -std=gnu++17 -fpic  -O3 -march=native -ffp-contract=off -c a.cpp -o a.o"
echo "g++ -std=gnu++17 -fpic  -O2 -c b.cpp -o b.o"' "a gcc build with one compile without its flags fails the run"
suite_case install-clang 'echo "installed"' "a flag build whose log shows no compile fails the run"
suite_case check 'mkdir -p "$2/quorvel.Rcheck"
printf "* checking whatever ... WARNING\nsomething\nStatus: 1 WARNING\n" >"$2/quorvel.Rcheck/00check.log"' \
  "a warning of R CMD check fails the run"
suite_case check 'mkdir -p "$2/quorvel.Rcheck"; echo "* checking whatever ... OK" >"$2/quorvel.Rcheck/00check.log"' \
  "an R CMD check that did not finish fails the run"
suite_case downstream 'mkdir -p "$2/usequorvel.Rcheck" && echo "Status: 1 NOTE" >"$2/usequorvel.Rcheck/00check.log"' \
  "a downstream package that does not check clean fails the run"

stand_ins
: >"$calls"
status=0
CI=true QUORVEL_CI_STAGES="$st" TMPDIR="$work/tmp" bash "$root/.ci/run" </dev/null >"$work/out" 2>&1 || status=$?
check "stand-ins are refused where CI is set (status $status)" '[ "$status" -eq 2 ] && [ ! -s "$calls" ]'

checks_end
