#!/usr/bin/env bash
# Tests of tools/chroot.sh's refusals and of its clean end, on stand-ins:
# nothing here ever names / or a directory of the host's as the chroot.
#
#   bash tools/test-chroot.sh [--ready DIR SUITE]
#
# Without options (a few seconds, no network):
#   - a directory the script did not make, with a stand-in process chrooted
#     into it (sleep and its libraries, copied per ldd), is refused and left
#     as it was, and the stand-in lives on;
#   - a symlink to /, and "." run from /, are refused before anything else;
#   - a chroot made for another suite is refused;
#   - a half-made chroot (its marker, and some of its files) is made anew,
#     not refused: with the archive pointed at a local port nobody listens
#     on, the run is left out with one plain line and status 75.
# With --ready DIR SUITE, DIR a ready chroot the script made for SUITE (CI's,
# once prepared): a run is killed with SIGKILL while the set-up runs inside,
# and nothing of it may remain (no process, no namespace holding DIR/proc),
# while a stand-in chrooted into DIR by someone else lives on; the next use
# of DIR removes the killed run's copy.
# Needs root. Exits non-zero on any failure; says what each test saw.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
chroot_sh="$root/tools/chroot.sh"

ready_dir="" ready_suite=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --ready) ready_dir=$(realpath -e -- "${2:?}"); ready_suite=${3:?}; shift 3 ;;
    *) echo "usage: bash tools/test-chroot.sh [--ready DIR SUITE]"; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "test-chroot: needs root"; exit 1; }

work=$(mktemp -d)
standins=()
finish() {
  local status=$? pid
  set +e
  for pid in "${standins[@]}"; do kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf --one-file-system "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

failures=0
pass() { echo "test-chroot: ok: $*"; }
fail() { echo "test-chroot: FAILED: $*"; failures=$((failures + 1)); }

# standin DIR: a process whose root directory is DIR (sleep, copied in with
# the libraries it needs), once it runs there; its id in standin_pid.
standin_pid=""
standin() {
  local d=$1 lib
  if [ ! -x "$d/bin/sleep" ]; then
    mkdir -p "$d/bin"
    cp /bin/sleep "$d/bin/"
    for lib in $(ldd /bin/sleep | grep -o '/[^ ]*'); do
      mkdir -p "$d$(dirname "$lib")"
      cp "$lib" "$d$lib"
    done
  fi
  chroot "$d" /bin/sleep 3600 &
  standin_pid=$!
  standins+=("$standin_pid")
  local _
  for _ in $(seq 100); do
    [ "$(readlink "/proc/$standin_pid/root" 2>/dev/null)" = "$d" ] && return 0
    sleep 0.1
  done
  echo "test-chroot: the stand-in did not start in $d"
  exit 1
}
alive_in() {  # PID DIR: PID still runs with DIR as its root
  [ "$(readlink "/proc/$1/root" 2>/dev/null)" = "$2" ]
}
listing() { (cd "$1" && find . -printf '%p %s %T@\n' | sort | md5sum); }

# run_chroot_sh OUT ARGS...: the script's status, its output in OUT.
run_chroot_sh() {
  local out=$1 status=0
  shift
  bash "$chroot_sh" "$@" >"$out" 2>&1 || status=$?
  echo "$status"
}

# A directory someone else made, a process chrooted into it.
foreign="$work/foreign"
mkdir -p "$foreign"
standin "$foreign"
foreign_pid=$standin_pid
before=$(listing "$foreign")
status=$(run_chroot_sh "$work/out" --dir "$foreign" trixie)
if [ "$status" -eq 1 ] && grep -q "was not made by this script" "$work/out"; then
  pass "a foreign directory is refused: $(cat "$work/out")"
else
  fail "a foreign directory: status $status, $(cat "$work/out")"
fi
[ "$(listing "$foreign")" = "$before" ] && pass "the foreign directory is as it was" ||
  fail "the foreign directory changed"
alive_in "$foreign_pid" "$foreign" && pass "the stand-in chrooted there lives on" ||
  fail "the stand-in chrooted into the foreign directory is gone"

# / by a symlink, and by "." from /.
ln -s / "$work/to-root"
status=$(run_chroot_sh "$work/out" --dir "$work/to-root" trixie)
if [ "$status" -eq 1 ] && grep -q "resolves to /, which is refused" "$work/out"; then
  pass "a symlink to / is refused: $(cat "$work/out")"
else
  fail "a symlink to /: status $status, $(cat "$work/out")"
fi
status=0
(cd / && bash "$chroot_sh" --dir . trixie) >"$work/out" 2>&1 || status=$?
if [ "$status" -eq 1 ] && grep -q "resolves to /, which is refused" "$work/out"; then
  pass "\".\" from / is refused"
else
  fail "\".\" from /: status $status, $(cat "$work/out")"
fi
[ ! -e /.quorvel-chroot ] && pass "nothing was written in /" || fail "/.quorvel-chroot exists"
alive_in "$foreign_pid" "$foreign" && pass "the stand-in lives on" || fail "the stand-in is gone"

# A chroot the script made for another suite.
other="$work/other"
mkdir -p "$other/var"
printf '%s\n' "made by quorvel's tools/chroot.sh for sid/$(dpkg --print-architecture)" ready \
  >"$other/.quorvel-chroot"
status=$(run_chroot_sh "$work/out" --dir "$other" trixie)
if [ "$status" -eq 1 ] && grep -q "holds another chroot (sid/" "$work/out"; then
  pass "a chroot made for another suite is refused"
else
  fail "a chroot for another suite: status $status, $(cat "$work/out")"
fi

# A half-made chroot, and an archive that cannot be reached: a local port
# that nothing listens on.
port=""
for p in 9 47 1023 2; do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
done
if [ -z "$port" ]; then
  echo "test-chroot: skipped the unreachable archive: no unused local port among those tried"
else
  half="$work/half"
  mkdir -p "$half/var/lib"
  printf '%s\n' "made by quorvel's tools/chroot.sh for trixie/$(dpkg --print-architecture)" making \
    >"$half/.quorvel-chroot"
  start=$SECONDS
  status=0
  QUORVEL_ARCHIVE="http://127.0.0.1:$port/debian" bash "$chroot_sh" --dir "$half" trixie \
    >"$work/out" 2>&1 || status=$?
  if [ "$status" -eq 75 ] && grep -q "half-made: making it anew" "$work/out" &&
     [ "$(grep -c "left out: the Debian archive at http://127.0.0.1:$port/debian cannot be reached" "$work/out")" -eq 1 ]; then
    pass "a half-made chroot is made anew, and an unreachable archive leaves the run out" \
      "($((SECONDS - start)) s, status 75): $(tail -n 1 "$work/out")"
  else
    fail "a half-made chroot, an unreachable archive: status $status, $(cat "$work/out")"
  fi
fi

if [ -z "$ready_dir" ]; then
  echo "test-chroot: skipped SIGKILL during a run: no ready chroot named (--ready DIR SUITE)"
else
  # Someone else's process in the kept chroot.
  standin_pid=""
  chroot "$ready_dir" /bin/sleep 3600 &
  standin_pid=$!
  standins+=("$standin_pid")
  for _ in $(seq 100); do alive_in "$standin_pid" "$ready_dir" && break; sleep 0.1; done
  alive_in "$standin_pid" "$ready_dir" || { fail "no stand-in in $ready_dir"; exit 1; }

  ls -d "$ready_dir"/tmp/quorvel.* 2>/dev/null | sort >"$work/copies-before" || true
  # Its temporary files outside the chroot go to this test's directory.
  TMPDIR="$work" bash "$chroot_sh" --no-check --dir "$ready_dir" "$ready_suite" >"$work/run.out" 2>&1 &
  run=$!
  copy=""
  for _ in $(seq 600); do
    for c in "$ready_dir"/tmp/quorvel.*; do
      [ -e "$c/set-up.log" ] && ! grep -qx "$c" "$work/copies-before" && copy=$c
    done
    [ -n "$copy" ] && break
    sleep 0.2
  done
  [ -n "$copy" ] || { fail "the run did not reach its set-up: $(cat "$work/run.out")"; exit 1; }
  sleep 5
  # The run's processes, each with its start time (so that a reused id is
  # not taken for one of them), and those among them inside the chroot.
  : >"$work/tree"
  pending=("$run")
  while [ "${#pending[@]}" -gt 0 ]; do
    p=${pending[0]}
    pending=("${pending[@]:1}")
    read -r stat 2>/dev/null <"/proc/$p/stat" || continue
    read -r -a f <<<"${stat##*) }"
    echo "$p ${f[19]}" >>"$work/tree"
    for s in /proc/[0-9]*/stat; do
      read -r st 2>/dev/null <"$s" || continue
      read -r -a g <<<"${st##*) }"
      if [ "${g[1]}" = "$p" ]; then q=${s#/proc/}; pending+=("${q%/stat}"); fi
    done
  done
  inside=0
  while read -r p _; do alive_in "$p" "$ready_dir" && inside=$((inside + 1)); done <"$work/tree"
  echo "test-chroot: the run has $(wc -l <"$work/tree") processes, $inside of them in the chroot"
  [ "$inside" -gt 0 ] || fail "no process of the run was in the chroot when it was killed:" \
    "$(while read -r p _; do tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null; echo; done <"$work/tree")" \
    "$(cat "$work/run.out")"

  kill -KILL "$run"
  wait "$run" 2>/dev/null || true
  left=""
  for _ in $(seq 100); do
    left=""
    while read -r p t; do
      read -r stat 2>/dev/null <"/proc/$p/stat" || continue
      read -r -a f <<<"${stat##*) }"
      [ "${f[19]}" = "$t" ] && left="$left $p"
    done <"$work/tree"
    [ -z "$left" ] && break
    sleep 0.1
  done
  [ -z "$left" ] && pass "SIGKILL of the run left none of its processes" ||
    fail "processes of the killed run remain:$left"
  # Reading only: which processes have the chroot as their root, and which
  # mount namespaces still hold its /proc.
  rooted=""
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$ready_dir" ] && [ "${p#/proc/}" != "$standin_pid" ] &&
      rooted="$rooted ${p#/proc/}"
  done
  [ -z "$rooted" ] && pass "no process but the stand-in has the chroot as its root" ||
    fail "processes in the chroot:$rooted"
  holders=$(grep -l " $ready_dir/proc " /proc/[0-9]*/mounts 2>/dev/null | wc -l || true)
  [ "$holders" -eq 0 ] && pass "no mount of $ready_dir/proc is left, in any namespace" ||
    fail "$holders processes still see a mount of $ready_dir/proc"
  alive_in "$standin_pid" "$ready_dir" && pass "the stand-in in the kept chroot lives on" ||
    fail "the stand-in in the kept chroot is gone"

  status=$(run_chroot_sh "$work/out" --prepare --dir "$ready_dir" "$ready_suite")
  if [ "$status" -eq 0 ] && [ ! -e "$copy" ]; then
    pass "the next use removed the killed run's copy"
  else
    fail "after SIGKILL, the next use: status $status, copy ${copy#"$ready_dir"} $([ -e "$copy" ] && echo left || echo gone)"
  fi
  alive_in "$standin_pid" "$ready_dir" && pass "the stand-in lives on" || fail "the stand-in is gone"
fi

echo "test-chroot: $failures failed"
[ "$failures" -eq 0 ]
