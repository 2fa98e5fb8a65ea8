# The checks every bash test of the tools makes, sourced by each:
#
#   source tools/tests/checks.sh NAME
#   check WHAT CONDITION   passes or fails WHAT by CONDITION, a command line
#                          (expanded when it runs)
#   pass WHAT / fail WHAT  the same, decided by the caller
#   checks_end             the closing line "N passed, N failed", and the
#                          test's status: non-zero on any failure
checks_name=${1:?usage: source tools/tests/checks.sh NAME}
checks_passed=0 checks_failed=0
pass() { echo "$checks_name: ok: $*"; checks_passed=$((checks_passed + 1)); }
fail() { echo "$checks_name: FAILED: $*"; checks_failed=$((checks_failed + 1)); }
check() {
  if eval "$2"; then pass "$1"; else fail "$1"; fi
}
checks_end() {
  echo "$checks_passed passed, $checks_failed failed"
  [ "$checks_failed" -eq 0 ]
}
