#!/usr/bin/env bash
# Tests of tools/chroot.sh and of CI's chroot stage (.ci/chroots), on
# stand-ins: an mmdebstrap on PATH whose chroot is a few of this machine's
# own programs and an Rscript that says what it is told to, a Debian archive
# served from this test's directory on 127.0.0.1 and one that cannot be
# reached (a local port nobody listens on). Nothing here ever names / or a
# directory of the host's as the cache.
#
#   bash tools/tests/test-chroot.sh [--ready DIR SUITE]
#
# Without options (half a minute, no network):
#   - directories the script did not make (empty, dotfiles only, a user's
#     file and a process chrooted there, by a symlink), / in any spelling,
#     and names holding a control character (a newline at the end among
#     them) are refused, and every directory is left exactly as it was;
#   - a --dir that does not exist yet is made, and an unreachable archive
#     leaves the run out with one line and status 75, before mmdebstrap runs;
#   - a user's files in the cache survive a sequence of failed, repeated and
#     finished runs: archive unreachable (75); mmdebstrap failing, killed or
#     out of time with the archive reachable (1); made, run;
#   - a set-up step killed, or out of time, in the chroot exits 1;
#   - SIGKILL of the script while mmdebstrap runs, or while a step runs in
#     the chroot, leaves none of its processes; the next run removes the
#     killed run's directory, but not what is mounted inside it;
#   - CI's chroot stage with stand-ins for chroot.sh: runs left out give one
#     line each and a pass; a killed run, a run past the stage's time limit
#     (stopped) and SIGTERM give a failure.
# With --ready DIR SUITE, DIR a cache in which the script made SUITE's
# chroot (CI's, once prepared): a real run is killed with SIGKILL while the
# set-up runs inside, and nothing of it may remain (no process, no namespace
# of its sandbox), while a stand-in chrooted elsewhere lives on; the next use
# of DIR removes the killed run's directory and keeps the chroot.
# Needs root. Exits non-zero on any failure; says what each test saw.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
chroot_sh="$root/tools/chroot.sh"

ready_dir="" ready_suite=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --ready) ready_dir=$(realpath -e -- "${2:?}"); ready_suite=${3:?}; shift 3 ;;
    *) echo "usage: bash tools/tests/test-chroot.sh [--ready DIR SUITE]"; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "test-chroot: needs root"; exit 1; }

work=$(mktemp -d)
standins=() server="" mounted=""
finish() {
  local status=$? pid
  set +e
  for pid in "${standins[@]}" $server; do kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  [ -z "$mounted" ] || umount "$mounted"
  rm -rf --one-file-system "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

source "$root/tools/tests/checks.sh" test-chroot

# A directory's every entry with its type, size, mode and time, itself
# included.
listing() { (cd "$1" && find . -printf '%p %y %s %m %T@\n' | LC_ALL=C sort | md5sum); }

# run_chroot_sh ARGS...: the script's status in status, its output in
# $work/out.
status=0
run_chroot_sh() {
  status=0
  bash "$chroot_sh" "$@" >"$work/out" 2>&1 </dev/null || status=$?
}
said() { grep -qF -- "$1" "$work/out"; }
out() { tr '\n' '|' <"$work/out" | cut -c 1-2000; }

# copy_program ROOT PROGRAM...: each program into ROOT at its own path, with
# the libraries it needs (per ldd).
copy_program() {
  local r=$1 p f
  shift
  for p in "$@"; do
    for f in "$p" $(ldd "$p" | grep -o '/[^ ]*'); do
      mkdir -p "$r$(dirname "$f")"
      [ -e "$r$f" ] || cp -L "$f" "$r$f"
    done
  done
}

# standin DIR: a process whose root directory is DIR (sleep, copied in),
# once it runs there; its id in standin_pid.
standin_pid=""
standin() {
  local d=$1
  [ -x "$d/bin/sleep" ] || { copy_program "$d" /bin/sleep; }
  chroot "$d" /bin/sleep 3600 &
  standin_pid=$!
  standins+=("$standin_pid")
  for _ in $(seq 100); do
    alive_in "$standin_pid" "$d" && return 0
    sleep 0.1
  done
  echo "test-chroot: the stand-in did not start in $d"
  exit 1
}
alive_in() { [ "$(readlink "/proc/$1/root" 2>/dev/null)" = "$2" ]; }

# descendants PID FILE: PID and every process below it, each with its start
# time (so that a reused id is not taken for one of them), into FILE.
descendants() {
  local p stat st q pending=("$1")
  local -a f g
  : >"$2"
  while [ "${#pending[@]}" -gt 0 ]; do
    p=${pending[0]}
    pending=("${pending[@]:1}")
    read -r stat 2>/dev/null <"/proc/$p/stat" || continue
    read -r -a f <<<"${stat##*) }"
    echo "$p ${f[19]}" >>"$2"
    for s in /proc/[0-9]*/stat; do
      read -r st 2>/dev/null <"$s" || continue
      read -r -a g <<<"${st##*) }"
      if [ "${g[1]}" = "$p" ]; then q=${s#/proc/}; pending+=("${q%/stat}"); fi
    done
  done
}
# survivors FILE: those of FILE's processes still running, after waiting up
# to 10 s for them to go.
survivors() {
  local left p t stat
  local -a f
  for _ in $(seq 100); do
    left=""
    while read -r p t; do
      read -r stat 2>/dev/null <"/proc/$p/stat" || continue
      read -r -a f <<<"${stat##*) }"
      [ "${f[19]}" = "$t" ] && left="$left $p"
    done <"$1"
    [ -z "$left" ] && break
    sleep 0.1
  done
  echo "$left"
}
# sandbox_namespaces FILE: the PID and mount namespaces of FILE's processes
# that are not this test's own.
sandbox_namespaces() {
  local p t own_pid own_mnt
  own_pid=$(readlink /proc/self/ns/pid) own_mnt=$(readlink /proc/self/ns/mnt)
  while read -r p t; do
    readlink "/proc/$p/ns/pid" "/proc/$p/ns/mnt" 2>/dev/null || true
  done <"$1" | grep -vxF -e "$own_pid" -e "$own_mnt" | sort -u
}
# holders NAMESPACES...: the processes in any of them, after waiting up to
# 10 s for them to go (the kernel kills them once the namespace's first
# process is gone).
holders() {
  local p found=""
  for _ in $(seq 100); do
    found=$(holders_now "$@")
    [ -z "$found" ] && return 0
    sleep 0.1
  done
  for p in $found; do echo -n " $p ($(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null))"; done
}
holders_now() {
  local p found=""
  for p in /proc/[0-9]*; do
    for ns in "$@"; do
      if [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$ns" ] || [ "$(readlink "$p/ns/mnt" 2>/dev/null)" = "$ns" ]; then
        found="$found ${p#/proc/}"
      fi
    done
  done
  echo "$found"
}

# --- The stand-ins ------------------------------------------------------------

# The chroot: bash, timeout and sleep, an os-release, a dpkg that names this
# machine's architecture, and an Rscript whose set-up does what
# /etc/standin-run says: pass (the default), kill (itself, with SIGKILL) or
# hang.
chroot_root="$work/standin-chroot"
copy_program "$chroot_root" /bin/bash "$(command -v timeout)" "$(command -v sleep)"
for l in bin lib lib64 sbin; do [ -e "$chroot_root/$l" ] || [ ! -L "/$l" ] || ln -s "usr/$l" "$chroot_root/$l"; done
mkdir -p "$chroot_root"/{etc,tmp,proc,dev,root,build}
echo 'PRETTY_NAME="a stand-in for Debian"' >"$chroot_root/etc/os-release"
printf '#!/bin/bash\necho %s\n' "$(dpkg --print-architecture)" >"$chroot_root/usr/bin/dpkg"
cat >"$chroot_root/usr/bin/Rscript" <<'STANDIN'
#!/bin/bash
road=pass
[ ! -f /etc/standin-run ] || read -r road </etc/standin-run
case "$*" in
  *tools/setup.R*)
    case "$road" in
      kill) kill -KILL $$ ;;
      hang) exec sleep 600 ;;
    esac
    echo "set up" ;;
  *tools/run-tests.R*) echo "testing with a stand-in R"; echo "1 passed, 0 failed, 0 skipped" ;;
  *) printf 'R, a stand-in' ;;
esac
STANDIN
chmod +x "$chroot_root/usr/bin/dpkg" "$chroot_root/usr/bin/Rscript"
for road in kill hang; do
  mkdir -p "$work/road-$road/etc"
  echo "$road" >"$work/road-$road/etc/standin-run"
done

# mmdebstrap: does what STANDIN_MMDEBSTRAP says: make (the default: the
# chroot above, as the tarball asked for, with STANDIN_RUN's road), fail,
# kill (itself) or hang; each call noted in $work/mmdebstrap.calls, the
# process's id in $work/mmdebstrap.pid.
mkdir -p "$work/bin"
cat >"$work/bin/mmdebstrap" <<STANDIN
#!/bin/bash
echo "\$*" >>"$work/mmdebstrap.calls"
echo \$\$ >"$work/mmdebstrap.pid"
target=\${@: -2:1}
case "\${STANDIN_MMDEBSTRAP:-make}" in
  fail) echo "E: a stand-in's failure"; exit 1 ;;
  kill) kill -KILL \$\$ ;;
  hang) exec sleep 600 ;;
esac
extra=()
[ -z "\${STANDIN_RUN:-}" ] || extra=(-C "$work/road-\$STANDIN_RUN" .)
tar -c -f "\$target" -C "$chroot_root" . "\${extra[@]}"
STANDIN
chmod +x "$work/bin/mmdebstrap"
# debootstrap's name too, so that these roads hold whichever of Debian's
# tools makes the tree.
ln -s mmdebstrap "$work/bin/debootstrap"
export PATH="$work/bin:$PATH" QUORVEL_ARCHIVE_WAITS=0
calls() { cat "$work/mmdebstrap.calls" 2>/dev/null | wc -l; }

# The archives: one served from here (a Release file of trixie's is all the
# script fetches itself), one that nobody answers.
mkdir -p "$work/archive/debian/dists/trixie"
echo "Suite: trixie" >"$work/archive/debian/dists/trixie/Release"
python3 -c '
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
with open(sys.argv[2] + ".new", "w") as f: f.write(str(server.server_address[1]))
import os; os.rename(sys.argv[2] + ".new", sys.argv[2])
server.serve_forever()' "$work/archive" "$work/port" 2>"$work/server.log" &
server=$!
for _ in $(seq 100); do [ -e "$work/port" ] && break; sleep 0.1; done
reachable="http://127.0.0.1:$(cat "$work/port")/debian"
closed=""
for p in 9 47 1023 2; do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then closed=$p; break; fi
done
[ -n "$closed" ] || { echo "test-chroot: no unused local port among those tried"; exit 1; }
unreachable="http://127.0.0.1:$closed/debian"
left_out="left out: the Debian archive at $unreachable cannot be reached"

# --- Directories the script did not make, and names it refuses --------------

place="$work/place"
mkdir -p "$place/empty" "$place/dotfiles/.config" "$place/users" "$place/named"
echo "settings" >"$place/dotfiles/.profile"
echo "notes" >"$place/users/notes.txt"
echo "kept" >"$place/named/kept.txt"
ln -s "$place/users" "$place/link"
standin "$place/users"
users_pid=$standin_pid
before=$(listing "$place")
for d in empty dotfiles users link; do
  QUORVEL_ARCHIVE=$reachable run_chroot_sh --prepare --dir "$place/$d" trixie
  check "a directory the script did not make ($d) is refused: $(out)" \
    '[ "$status" -eq 1 ] && said "exists and was not made by this script"'
done
ln -s / "$work/to-root"
run_chroot_sh --dir "$work/to-root" trixie
check "a symlink to / is refused" '[ "$status" -eq 1 ] && said "resolves to /, which is refused"'
status=0
(cd / && bash "$chroot_sh" --dir . trixie) >"$work/out" 2>&1 || status=$?
check "\".\" from / is refused" '[ "$status" -eq 1 ] && said "resolves to /, which is refused"'
check "nothing was written in /" '[ ! -e /.quorvel-chroot-cache ]'
for name in "$place/named"$'\n' "$place/fresh"$'\n' "$place/tab"$'\t'"x" "$place/new"$'\n'"line"; do
  QUORVEL_ARCHIVE=$reachable run_chroot_sh --prepare --dir "$name" trixie
  check "a name holding a control character is refused ($(printf '%q' "$name")): $(out)" \
    '[ "$status" -eq 1 ] && said "holds a control character: refused"'
done
# A symlink whose target's name ends in a newline.
ln -s "$place/fresh"$'\n' "$work/to-newline"
QUORVEL_ARCHIVE=$reachable run_chroot_sh --prepare --dir "$work/to-newline" trixie
check "a symlink to a name ending in a newline is refused: $(out)" \
  '[ "$status" -eq 1 ] && said "which holds a control character: refused"'
check "every refused directory, and the one beside them, is exactly as it was" \
  '[ "$(listing "$place")" = "$before" ]'
check "mmdebstrap never ran for a refused directory" '[ "$(calls)" -eq 0 ]'
check "the stand-in chrooted into the user's directory lives on" 'alive_in "$users_pid" "$place/users"'

# --- A cache the script makes, and a user's files in it -----------------------

cache="$work/cache"
QUORVEL_ARCHIVE=$unreachable run_chroot_sh --dir "$cache" trixie
check "a --dir that does not exist yet is made, and an unreachable archive leaves the run out in one line (status 75): $(out)" \
  '[ "$status" -eq 75 ] && [ "$(wc -l <"$work/out")" -eq 1 ] && said "$left_out"'
check "the archive is tried before mmdebstrap runs" '[ "$(calls)" -eq 0 ]'
check "the cache holds its mark, a lock, and nothing else: $(ls -A "$cache" | tr '\n' ' ')" \
  '[ "$(ls -A "$cache" | grep -v -x -e .quorvel-chroot-cache -e "trixie-.*[.]tar[.]lock")" = "" ]'

echo "a user's notes" >"$cache/notes.txt"
mkdir "$cache/.mine"
echo "a user's settings" >"$cache/.mine/settings"
users_files() { (cd "$cache" && md5sum notes.txt .mine/settings && stat -c '%n %s %Y' notes.txt .mine .mine/settings); }
users_before=$(users_files)
# road: EXPECTED ENVIRONMENT... -- ARGS...: a run on the cache, its status
# and the user's files checked.
road() {
  local expected=$1 environment=()
  shift
  while [ "$1" != -- ]; do environment+=("$1"); shift; done
  shift
  status=0
  env "${environment[@]}" bash "$chroot_sh" "$@" --dir "$cache" trixie >"$work/out" 2>&1 </dev/null || status=$?
  check "${environment[*]} $*: status $expected (got $status: $(out))" '[ "$status" -eq "$expected" ]'
  check "  and the user's files in the cache are as they were" '[ "$(users_files 2>&1)" = "$users_before" ]'
  check "  and no run's directory is left" '[ -z "$(find "$cache" -maxdepth 1 -name "work.*")" ]'
}
road 75 QUORVEL_ARCHIVE="$unreachable" -- --prepare
road 1 QUORVEL_ARCHIVE="$reachable" STANDIN_MMDEBSTRAP=fail -- --prepare
said "mmdebstrap failed with status 1" || fail "the failure is not named: $(out)"
road 1 QUORVEL_ARCHIVE="$reachable" STANDIN_MMDEBSTRAP=kill -- --prepare
said "mmdebstrap killed by signal 9" || fail "the kill is not named: $(out)"
road 1 QUORVEL_ARCHIVE="$reachable" STANDIN_MMDEBSTRAP=hang QUORVEL_MAKE_LIMIT=2 -- --prepare
said "mmdebstrap stopped at its time limit of 2 s" || fail "the time limit is not named: $(out)"
road 75 QUORVEL_ARCHIVE="$unreachable" --
check "no chroot was kept from a failed attempt" '[ -z "$(find "$cache" -maxdepth 1 -name "*.tar")" ]'
calls_before=$(calls)
road 0 QUORVEL_ARCHIVE="$reachable" -- --prepare
road 0 QUORVEL_ARCHIVE="$reachable" -- --no-check
check "a made chroot is used again, not made anew" '[ "$(calls)" -eq $((calls_before + 1)) ]'
check "a run gives the suite's count: $(out)" 'said "[trixie/$(dpkg --print-architecture)] 1 passed, 0 failed, 0 skipped"'
road 0 QUORVEL_ARCHIVE="$unreachable" -- --no-check

# --- Steps in the chroot, and SIGKILL -----------------------------------------

# step_road ROAD EXPECTED MESSAGE ENVIRONMENT...: a run whose set-up takes
# ROAD, in a cache of its own.
step_road() {
  local road=$1 expected=$2 message=$3
  shift 3
  status=0
  env QUORVEL_ARCHIVE="$reachable" STANDIN_RUN="$road" "$@" \
    bash "$chroot_sh" --no-check --dir "$work/steps-$road" trixie >"$work/out" 2>&1 </dev/null || status=$?
  check "a set-up that is $road in the chroot: status $expected, \"$message\": $(out)" \
    '[ "$status" -eq "$expected" ] && said "$message"'
}
step_road kill 1 "set-up killed by signal 9"
step_road hang 1 "set-up stopped at its time limit of 2 s" QUORVEL_STEP_LIMIT=2

# kill_during WHAT FILE CACHE ENVIRONMENT... -- ARGS...: SIGKILL of a run on
# CACHE once FILE exists (a glob), then none of its processes may remain,
# nor its sandbox.
kill_during() {
  local what=$1 file=$2 cache=$3 environment=() run
  shift 3
  while [ "$1" != -- ]; do environment+=("$1"); shift; done
  shift
  env QUORVEL_ARCHIVE="$reachable" "${environment[@]}" \
    bash "$chroot_sh" "$@" --dir "$cache" trixie >"$work/run.out" 2>&1 </dev/null &
  run=$!
  for _ in $(seq 600); do
    compgen -G "$file" >/dev/null && break
    sleep 0.1
  done
  compgen -G "$file" >/dev/null || { fail "$what: not reached: $(cat "$work/run.out")"; kill -KILL "$run" 2>/dev/null || true; return; }
  sleep 1
  descendants "$run" "$work/tree"
  mapfile -t namespaces < <(sandbox_namespaces "$work/tree")
  kill -KILL "$run"
  wait "$run" 2>/dev/null || true
  left=$(survivors "$work/tree")
  check "SIGKILL $what leaves none of the run's $(wc -l <"$work/tree") processes (left:$left)" '[ -z "$left" ]'
  if [ "${#namespaces[@]}" -gt 0 ]; then
    left=$(holders "${namespaces[@]}")
    check "  nor any process in its sandbox's ${#namespaces[@]} namespaces (left:$left)" '[ -z "$left" ]'
  fi
}
killed="$work/killed"
rm -f "$work/mmdebstrap.pid"
kill_during "while mmdebstrap runs" "$work/mmdebstrap.pid" "$killed" STANDIN_MMDEBSTRAP=hang -- --prepare
rm -f "$work/mmdebstrap.pid"
kill_during "while a step runs in the chroot" "$killed/work.*/set-up.log" "$killed" STANDIN_RUN=hang -- --no-check
check "  with processes in a sandbox of their own" '[ "${#namespaces[@]}" -gt 0 ]'
leftovers=("$killed"/work.*)
# What someone mounted in a killed run's directory stays where it is.
mkdir "${leftovers[0]}/mounted"
mount -t tmpfs -o size=1m tmpfs "${leftovers[0]}/mounted"
mounted="${leftovers[0]}/mounted"
echo "on a file system of its own" >"$mounted/kept"
QUORVEL_ARCHIVE=$reachable run_chroot_sh --prepare --dir "$killed" trixie
check "the next run removes the killed runs' directories (status $status: $(out))" \
  '[ "$status" -eq 0 ] && [ ! -e "${leftovers[0]}/lock" ] && [ ! -e "${leftovers[0]}/root" ]'
check "  but not what is mounted in one" '[ -f "$mounted/kept" ]'
umount "$mounted"
mounted=""

# --- CI's chroot stage ----------------------------------------------------------

# stage ROAD ENVIRONMENT...: .ci/chroots with a chroot.sh that takes ROAD:
# left-out, killed or hang; its status in status, its output in
# $work/stage.out.
mkdir -p "$work/stage-tools/tests"
cat >"$work/stage-tools/chroot.sh" <<STANDIN
#!/bin/bash
echo \$\$ >>"$work/stage.pids"
case "\$STAGE_ROAD" in
  left-out) echo "[\$*] $left_out"; exit 75 ;;
  killed) kill -KILL \$\$ ;;
  hang) exec sleep 600 ;;
esac
STANDIN
printf '#!/bin/bash\necho "the tests of the chroot tool"\n' >"$work/stage-tools/tests/test-chroot.sh"
stage() {
  local road=$1
  shift
  rm -rf "$work/stage" "$work/stage.pids"
  mkdir "$work/stage"
  status=0
  env STAGE_ROAD="$road" "$@" bash "$root/.ci/chroots" --tools "$work/stage-tools" "$work/stage" \
    >"$work/stage.out" 2>&1 </dev/null || status=$?
}
stage_said() { grep -qF -- "$1" "$work/stage.out"; }
stage_out() { tr '\n' '|' <"$work/stage.out" | cut -c 1-2000; }
stage left-out
check "CI's chroot stage passes where every run is left out: $(stage_out)" \
  '[ "$status" -eq 0 ] && [ "$(grep -c "$left_out" "$work/stage.out")" -eq 3 ]'
for name in trixie sid arm64; do
  check "  the $name run's log is its one line" '[ "$(wc -l <"$work/stage/chroot-$name.log")" -eq 1 ]'
done
stage killed
check "CI's chroot stage fails where a run is killed: $(stage_out)" \
  '[ "$status" -eq 1 ] && stage_said "the trixie run in a chroot failed"'
stage hang QUORVEL_CHROOT_LIMIT=3
check "CI's chroot stage fails where runs pass its time limit: $(stage_out)" \
  '[ "$status" -eq 1 ] && stage_said "the chroot runs were still going 3 s after the start: stopped"'
left=""
for _ in $(seq 50); do
  left=""
  while read -r p; do [ ! -e "/proc/$p" ] || left="$left $p"; done <"$work/stage.pids"
  [ -z "$left" ] && break
  sleep 0.1
done
check "  and stops them (left:$left)" '[ -z "$left" ]'
rm -rf "$work/stage" "$work/stage.pids"
mkdir "$work/stage"
env STAGE_ROAD=hang bash "$root/.ci/chroots" --tools "$work/stage-tools" "$work/stage" \
  >"$work/stage.out" 2>&1 </dev/null &
stage_pid=$!
for _ in $(seq 100); do [ "$(wc -l 2>/dev/null <"$work/stage.pids" || echo 0)" -ge 3 ] && break; sleep 0.1; done
kill -TERM "$stage_pid"
status=0
wait "$stage_pid" || status=$?
check "CI's chroot stage stopped by SIGTERM fails, its runs stopped: status $status" \
  '[ "$status" -ne 0 ] && [ -z "$(while read -r p; do [ ! -e "/proc/$p" ] || echo "$p"; done <"$work/stage.pids")" ]'

# --- A real run, killed ---------------------------------------------------------

if [ -z "$ready_dir" ]; then
  echo "test-chroot: skipped SIGKILL during a real run: no ready chroot named (--ready DIR SUITE)"
else
  standin "$work/elsewhere"
  elsewhere_pid=$standin_pid
  tarballs=$(cd "$ready_dir" && ls -l --time-style=+%s -- *.tar)
  ls -d "$ready_dir"/work.* 2>/dev/null | sort >"$work/copies-before" || true
  env -u QUORVEL_ARCHIVE_WAITS PATH="${PATH#"$work/bin:"}" TMPDIR="$work" \
    bash "$chroot_sh" --no-check --dir "$ready_dir" "$ready_suite" >"$work/run.out" 2>&1 </dev/null &
  run=$!
  copy=""
  for _ in $(seq 1200); do
    for c in "$ready_dir"/work.*; do
      [ -e "$c/set-up.log" ] && ! grep -qxF "$c" "$work/copies-before" && copy=$c
    done
    [ -n "$copy" ] && break
    sleep 0.2
  done
  if [ -z "$copy" ]; then
    fail "the real run did not reach its set-up: $(cat "$work/run.out")"
    kill -KILL "$run" 2>/dev/null || true
  else
    sleep 5
    descendants "$run" "$work/tree"
    mapfile -t namespaces < <(sandbox_namespaces "$work/tree")
    echo "test-chroot: the real run has $(wc -l <"$work/tree") processes, in ${#namespaces[@]} namespaces of its sandbox"
    check "the real run's set-up runs in a sandbox of its own" '[ "${#namespaces[@]}" -gt 0 ]'
    kill -KILL "$run"
    wait "$run" 2>/dev/null || true
    left=$(survivors "$work/tree")
    check "SIGKILL of the real run left none of its processes (left:$left)" '[ -z "$left" ]'
    if [ "${#namespaces[@]}" -gt 0 ]; then
      left=$(holders "${namespaces[@]}")
      check "  nor any process in its sandbox's namespaces (left:$left)" '[ -z "$left" ]'
    fi
    check "  and the stand-in elsewhere lives on" 'alive_in "$elsewhere_pid" "$work/elsewhere"'
    PATH="${PATH#"$work/bin:"}" run_chroot_sh --prepare --dir "$ready_dir" "$ready_suite"
    check "the next use removed the killed run's directory (status $status: $(out))" \
      '[ "$status" -eq 0 ] && [ ! -e "$copy" ]'
    check "  and kept the chroot as it was" '[ "$(cd "$ready_dir" && ls -l --time-style=+%s -- *.tar)" = "$tarballs" ]'
  fi
fi

checks_end
