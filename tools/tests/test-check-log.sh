#!/usr/bin/env bash
# Tests of .ci/check-log.R, CI's judge of R CMD check's log, on logs written
# here: a clean log and the one note the package means to give pass; any
# other note, a warning, an error, that note with more in it, and a check
# that never finished fail.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tools/tests/checks.sh" test-check-log
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# judge BODY STATUS_LINE: .ci/check-log.R on a log of a few sections, BODY
# (printf's format) among them; its status in status.
judge() {
  {
    echo "* using R version 4.2.2 Patched (2022-11-10 r83330)"
    echo "* checking for file 'quorvel/DESCRIPTION' ... OK"
    printf "$1"
    echo "* checking examples ... OK"
    [ -z "$2" ] || echo "$2"
  } >"$work/00check.log"
  status=0
  Rscript "$root/.ci/check-log.R" "$work/00check.log" >"$work/out" 2>&1 || status=$?
}

registration="* checking compiled code ... NOTE
File 'quorvel/libs/quorvel.so':
  Found no calls to: 'R_registerRoutines', 'R_useDynamicSymbols'

It is good practice to register native routines and to disable symbol
search.

See 'Writing portable packages' in the 'Writing R Extensions' manual.
"

judge "" "Status: OK"
check "a clean log passes (status $status)" '[ "$status" -eq 0 ]'
judge "$registration" "Status: 1 NOTE"
check "the registration note alone passes (status $status)" '[ "$status" -eq 0 ]'
judge "${registration}and one line more\n" "Status: 1 NOTE"
check "the registration note with a line more fails (status $status)" '[ "$status" -ne 0 ]'
judge "* checking foreign function calls ... NOTE\n${registration#*$'\n'}" "Status: 1 NOTE"
check "the same lines under another check's heading fail (status $status)" '[ "$status" -ne 0 ]'
judge "* checking R code for possible problems ... NOTE\nf: no visible binding for global variable 'x'\n" "Status: 1 NOTE"
check "any other note fails (status $status)" '[ "$status" -ne 0 ]'
judge "* checking whether package 'quorvel' can be installed ... WARNING\nFound the following significant warnings:\n" \
  "Status: 1 WARNING"
check "a warning fails (status $status)" '[ "$status" -ne 0 ]'
judge "* checking tests ... ERROR\n  Running 'testthat.R'\n" "Status: 1 ERROR"
check "an error fails (status $status)" '[ "$status" -ne 0 ]'
judge "" ""
check "a check that did not finish fails (status $status)" '[ "$status" -ne 0 ] && grep -q "did not finish" "$work/out"'
status=0
Rscript "$root/.ci/check-log.R" "$work/no-such.log" >"$work/out" 2>&1 || status=$?
check "a log that is not there fails (status $status)" '[ "$status" -ne 0 ]'
checks_end
