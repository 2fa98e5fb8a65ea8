#!/usr/bin/env bash
# Tests of tools/chroot.sh and of CI's chroot stage (.ci/chroots), on
# stand-ins: an mmdebstrap on PATH whose chroot is a few of this machine's
# own programs and an Rscript that says what it is told to; Debian archives
# on 127.0.0.1 served from this test's directory, answering 404 to
# everything, accepting and answering nothing, going away while mmdebstrap
# runs, and a local port nobody listens on. The script's cache directory is
# always one inside this test's own (XDG_CACHE_HOME), and so is HOME.
#
#   bash tools/tests/test-chroot.sh [--ready CACHE_HOME SUITE]
#
# Without options (a minute or two, no network):
#   - a command line it cannot read exits 2: an option without its value, a
#     SUITE or ARCH that is not a plain name (nothing is written then);
#   - the script's own directory is refused where it is not one of this
#     user's with mode 700 (a symlink to a user's directory among them);
#   - 75 only where no connection can be made (a closed port, a server that
#     answers nothing); an archive answering 404, a full disk, mmdebstrap
#     killed even as the archive goes away: 1, each said;
#   - a kept chroot: used again; truncated or changed, refused with 1 and
#     said; four first runs at once all pass; SIGKILL at any moment leaves
#     nothing that stops the next run; a user's files beside it (a work.*
#     folder, a file a symlink there leads to) are never touched;
#   - a full disk while unpacking gives 1, said;
#   - a set-up step killed, or out of time, in the chroot exits 1;
#   - SIGKILL of the script while mmdebstrap runs, or while a step runs in
#     the chroot, leaves none of its processes, no namespace, no mount and
#     no file;
#   - CI's chroot stage with stand-ins for chroot.sh: runs left out give one
#     line each and a pass; a killed run, a run that never wrote its status,
#     a run past the stage's time limit (stopped) and SIGTERM give a
#     failure.
# With --ready CACHE_HOME SUITE, CACHE_HOME an XDG_CACHE_HOME in which the
# script kept SUITE's chroot for the check (CI's, once prepared, with
# --prepare and no --no-check): a real run is killed
# with SIGKILL while the set-up runs inside, and nothing of it may remain
# (no process, no namespace of its sandbox, no mount, no file), while a
# stand-in chrooted elsewhere lives on; the kept chroot is as it was.
# Needs root. Exits non-zero on any failure; says what each test saw.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
chroot_sh=${QUORVEL_TEST_CHROOT_SH:-$root/tools/chroot.sh}

ready_dir="" ready_suite=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --ready) ready_dir=$(realpath -e -- "${2:?}"); ready_suite=${3:?}; shift 3 ;;
    *) echo "usage: bash tools/tests/test-chroot.sh [--ready CACHE_HOME SUITE]"; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "test-chroot: needs root"; exit 1; }

work=$(mktemp -d)
standins=() servers=()
finish() {
  local status=$? pid
  set +e
  for pid in "${standins[@]}" "${servers[@]}"; do kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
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
  *tools/lib/identity.R*) echo "identity: 0 mismatches in a stand-in's $*" ;;
  *) printf 'R, a stand-in' ;;
esac
STANDIN
chmod +x "$chroot_root/usr/bin/dpkg" "$chroot_root/usr/bin/Rscript"
for road in kill hang; do
  mkdir -p "$work/road-$road/etc"
  echo "$road" >"$work/road-$road/etc/standin-run"
done

# mmdebstrap: does what STANDIN_MMDEBSTRAP says: make (the default: the
# chroot above, as the tarball or the directory asked for, with
# STANDIN_RUN's road), fail, kill (itself), hang, or offline-fail and
# offline-kill (the same once the archive that goes away has gone); each
# call noted in $work/mmdebstrap.calls, the process's id in
# $work/mmdebstrap.pid.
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
  offline-*)
    touch "$work/offline"
    for _ in \$(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/\$(cat "$work/going.port")") 2>/dev/null || break; sleep 0.1; done
    [ "\$STANDIN_MMDEBSTRAP" = offline-kill ] && kill -KILL \$\$
    echo "E: a stand-in's failure, the archive gone"; exit 1 ;;
esac
extra=()
[ -z "\${STANDIN_RUN:-}" ] || extra=(-C "$work/road-\$STANDIN_RUN" .)
case "\$target" in
  *.tar) tar -c -f "\$target" -C "$chroot_root" . "\${extra[@]}" ;;
  *) mkdir -p "\$target" && tar -c -C "$chroot_root" . "\${extra[@]}" | tar -x -C "\$target" ;;
esac
STANDIN
chmod +x "$work/bin/mmdebstrap"
export PATH="$work/bin:$PATH" QUORVEL_ARCHIVE_WAITS=0 QUORVEL_ARCHIVE_TIMEOUT=2
calls() { cat "$work/mmdebstrap.calls" 2>/dev/null | wc -l; }

# The archives: one served from here (a Release file of trixie's is all the
# script fetches itself), one answering 404 to everything, one that accepts
# and never answers, one that goes away once $work/offline exists, and a
# closed port.
mkdir -p "$work/archive/debian/dists/trixie" "$work/empty-archive"
echo "Suite: trixie" >"$work/archive/debian/dists/trixie/Release"
# serve DIRECTORY PORTFILE [silent|going]
serve() {
  python3 -c '
import functools, http.server, os, socket, sys, threading, time
directory, portfile, road = sys.argv[1], sys.argv[2], sys.argv[3]
if road == "silent":
    s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(64); port = s.getsockname()[1]
else:
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    port = server.server_address[1]
with open(portfile + ".new", "w") as f: f.write(str(port))
os.rename(portfile + ".new", portfile)
if road == "silent":
    held = []
    while True: held.append(s.accept())
if road == "going":
    def watch():
        while not os.path.exists(os.path.join(os.path.dirname(portfile), "offline")): time.sleep(0.05)
        server.shutdown()
    threading.Thread(target=watch, daemon=True).start()
server.serve_forever()
server.server_close()' "$1" "$2" "${3:-plain}" 2>>"$work/server.log" &
  servers+=($!)
  for _ in $(seq 100); do [ -e "$2" ] && break; sleep 0.1; done
}
serve "$work/archive" "$work/archive.port"
reachable="http://127.0.0.1:$(cat "$work/archive.port")/debian"
serve "$work/empty-archive" "$work/404.port"
answers_404="http://127.0.0.1:$(cat "$work/404.port")/debian"
serve "$work/empty-archive" "$work/silent.port" silent
silent="http://127.0.0.1:$(cat "$work/silent.port")/debian"
closed=""
for p in 9 47 1023 2; do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then closed=$p; break; fi
done
[ -n "$closed" ] || { echo "test-chroot: no unused local port among those tried"; exit 1; }
unreachable="http://127.0.0.1:$closed/debian"
left_out="left out: the Debian archive at $unreachable cannot be reached"

# Every run gets a HOME, a TMPDIR and a cache directory of this test's.
mkdir -p "$work/home" "$work/tmpdir"
export HOME="$work/home" TMPDIR="$work/tmpdir"
# fresh NAME: a new cache directory, its name in xdg and the script's own
# in own.
xdg="" own=""
fresh() { xdg="$work/xdg-$1" own="$work/xdg-$1/quorvel-chroot"; mkdir -p "$xdg"; }
# run_chroot_sh ARGS...: the script's status in status, its output in
# $work/out, with XDG_CACHE_HOME=$xdg.
status=0
run_chroot_sh() {
  status=0
  XDG_CACHE_HOME=$xdg bash "$chroot_sh" "$@" >"$work/out" 2>&1 </dev/null || status=$?
}
said() { grep -qF -- "$1" "$work/out"; }
out() { tr '\n' '|' <"$work/out" | cut -c 1-2000; }
# nothing_left: no mount of a run's tmpfs, nothing in TMPDIR, an empty run/.
nothing_left() {
  [ -z "$(ls -A "$TMPDIR")" ] && { [ ! -e "$own/run" ] || [ -z "$(ls -A "$own/run")" ]; } &&
    ! grep -q quorvel-chroot /proc/self/mountinfo
}

# --- Command lines it cannot read ---------------------------------------------

fresh cli
for option in --arch --archive --identity --expect; do
  run_chroot_sh trixie "$option"
  check "$option without its value exits 2 (got $status: $(out))" '[ "$status" -eq 2 ]'
  run_chroot_sh "$option" "" trixie
  check "$option with an empty value exits 2 (got $status)" '[ "$status" -eq 2 ]'
done
for suite in ../trixie trixie/../../x . .. "tri xie" Trixie "trixie"$'\n' -trixie/ "$work/x"; do
  QUORVEL_ARCHIVE=$reachable run_chroot_sh --no-check "$suite"
  check "SUITE $(printf '%q' "$suite") is refused with 2 (got $status: $(out))" '[ "$status" -eq 2 ]'
done
for a in ../arm64 arm64/.. "arm 64" "$work/x"; do
  QUORVEL_ARCHIVE=$reachable run_chroot_sh --no-check --arch "$a" trixie
  check "ARCH $(printf '%q' "$a") is refused with 2 (got $status: $(out))" '[ "$status" -eq 2 ]'
done
run_chroot_sh --prepare trixie
check "--prepare without --cache exits 2 (got $status)" '[ "$status" -eq 2 ] && said "--prepare needs --cache"'
check "nothing was written for a refused command line" '[ -z "$(ls -A "$xdg")" ] && [ -z "$(ls -A "$work/home")" ] && [ "$(calls)" -eq 0 ]'

# --- The script's own directory --------------------------------------------

fresh symlink
mkdir "$work/users"
echo "notes" >"$work/users/notes.txt"
ln -s "$work/users" "$own"
users_before=$(listing "$work/users")
QUORVEL_ARCHIVE=$reachable run_chroot_sh --cache --prepare trixie
check "a symlink in the place of the script's own directory is refused: $(out)" \
  '[ "$status" -eq 1 ] && said "is not a directory of this user'"'"'s with mode 700"'
check "  and the directory it leads to is as it was" '[ "$(listing "$work/users")" = "$users_before" ]'
fresh open
mkdir -m 755 "$own"
QUORVEL_ARCHIVE=$reachable run_chroot_sh --cache --prepare trixie
check "a directory of that name with mode 755 is refused: $(out)" '[ "$status" -eq 1 ] && [ -z "$(ls -A "$own")" ]'
fresh run-link
mkdir -m 700 "$own"
ln -s "$work/users" "$own/run"
QUORVEL_ARCHIVE=$reachable run_chroot_sh --no-check trixie
check "a symlink in the place of run/ in it is refused: $(out)" '[ "$status" -eq 1 ] && said "run is not a directory: refused"'
check "  and the directory it leads to is as it was" '[ "$(listing "$work/users")" = "$users_before" ]'
fresh inside
mkdir -p "$own/run"
QUORVEL_CHROOT_INSIDE=$own QUORVEL_CHROOT_ROOT=$root QUORVEL_ARCHIVE=$reachable run_chroot_sh --no-check trixie
check "the script's own inner variable, from elsewhere, is refused: $(out)" \
  '[ "$status" -eq 1 ] && said "is this script'"'"'s own: refused" && ! grep -q quorvel-chroot /proc/self/mountinfo'
check "mmdebstrap never ran for a refused directory" '[ "$(calls)" -eq 0 ]'

# --- 75, and only where no connection can be made -----------------------------

fresh archives
QUORVEL_ARCHIVE=$unreachable run_chroot_sh --no-check trixie
check "a closed port leaves the run out in one line (status 75): $(out)" \
  '[ "$status" -eq 75 ] && [ "$(wc -l <"$work/out")" -eq 1 ] && said "$left_out"'
QUORVEL_ARCHIVE=$silent run_chroot_sh --no-check trixie
check "a server that accepts and answers nothing leaves the run out (75): $(out)" \
  '[ "$status" -eq 75 ] && said "cannot be reached"'
QUORVEL_ARCHIVE=http://quorvel-test.invalid/debian run_chroot_sh --no-check trixie
check "a name that does not resolve leaves the run out (75): $(out)" '[ "$status" -eq 75 ]'
QUORVEL_ARCHIVE=$answers_404 run_chroot_sh --no-check trixie
check "an archive answering 404 (a misspelt suite) fails with 1, said: $(out)" \
  '[ "$status" -eq 1 ] && said "answered, but not with the trixie Release file" && said "404"'
QUORVEL_ARCHIVE=$reachable run_chroot_sh --no-check bookwrom
check "a suite the archive does not have fails with 1: $(out)" '[ "$status" -eq 1 ] && said 404'
check "the archive is tried before mmdebstrap runs" '[ "$(calls)" -eq 0 ]'
# A Release file larger than the run's tmpfs: the disk is full.
head -c 300000 /dev/zero >"$work/archive/debian/dists/trixie/Release"
# In a mount namespace of this test's own, with TMPDIR on a tmpfs as small.
status=0
unshare -m --propagation private bash -c 'mount -t tmpfs -o size=64k tmpfs "$TMPDIR" &&
  XDG_CACHE_HOME=$1 QUORVEL_ARCHIVE=$2 QUORVEL_RUN_SIZE=64k bash "$3" --no-check trixie' _ "$xdg" "$reachable" "$chroot_sh" \
  >"$work/out" 2>&1 </dev/null || status=$?
check "a disk too full for the Release file fails with 1, not 75: $(out)" \
  '[ "$status" -eq 1 ] && said "No space left on device"'
echo "Suite: trixie" >"$work/archive/debian/dists/trixie/Release"
QUORVEL_ARCHIVE=$reachable QUORVEL_RUN_SIZE=256k run_chroot_sh --no-check trixie
check "a disk too full for the chroot fails with 1, said: $(out)" \
  '[ "$status" -eq 1 ] && said "mmdebstrap failed with status" && said "the disk is full"'
for road in fail kill hang; do
  QUORVEL_ARCHIVE=$reachable STANDIN_MMDEBSTRAP=$road QUORVEL_MAKE_LIMIT=2 run_chroot_sh --no-check trixie
  case $road in
    fail) message="mmdebstrap failed with status 1" ;;
    kill) message="mmdebstrap killed by signal 9" ;;
    hang) message="mmdebstrap stopped at its time limit of 2 s" ;;
  esac
  check "mmdebstrap that takes the road $road, the archive there: 1, \"$message\": $(out)" \
    '[ "$status" -eq 1 ] && said "$message"'
done
for road in offline-kill offline-fail; do
  rm -f "$work/offline" "$work/going.port"
  serve "$work/archive" "$work/going.port" going
  going="http://127.0.0.1:$(cat "$work/going.port")/debian"
  QUORVEL_ARCHIVE=$going STANDIN_MMDEBSTRAP=$road run_chroot_sh --no-check trixie
  if [ "$road" = offline-kill ]; then
    check "mmdebstrap killed as the archive goes away: 1, the kill said, not 75: $(out)" \
      '[ "$status" -eq 1 ] && said "mmdebstrap killed by signal 9"'
  else
    check "mmdebstrap failing as the archive goes away: left out, 75: $(out)" \
      '[ "$status" -eq 75 ] && said "left out: the Debian archive at $going cannot be reached (mmdebstrap failed with status 1)"'
  fi
done
check "no chroot was kept from a failed attempt: $(ls -A "$own" | tr '\n' ' ')" '[ "$(ls -A "$own")" = run ]'
check "  and nothing is left of the runs" nothing_left

# --- A kept chroot ----------------------------------------------------------

fresh kept
mkdir -p "$xdg/work.mine"
echo "a thesis" >"$xdg/work.mine/thesis.tex"
QUORVEL_ARCHIVE=$reachable run_chroot_sh --cache --no-check --prepare trixie
check "a chroot is made and kept: $(out)" '[ "$status" -eq 0 ] && said "is kept in $own"'
kept=("$own"/trixie-*.tar)
check "  as SUITE-ARCH-LIST.SHA256.tar, its checksum its name's: ${kept[*]##*/}" \
  '[ "${#kept[@]}" -eq 1 ] && [ "$(sha256sum <"${kept[0]}" | cut -c 1-64)" = "$(basename "${kept[0]}" .tar | sed "s/.*[.]//")" ]'
check "  beside run/ and nothing else" '[ "$(ls -A "$own" | sort | tr "\n" " ")" = "run ${kept[0]##*/} " ]'
# A user's files put in the script's own directory, and a symlink there by a
# name the script might write, to a user's file.
mkdir "$own/work.mine"
echo "a thesis" >"$own/work.mine/thesis.tex"
echo "a user's file" >"$work/users/precious"
for name in "${kept[0]##*/}.lock" "$(basename "${kept[0]}" | sed 's/[.][0-9a-f]*[.]tar$/.tar/')" trixie.lock; do
  ln -s "$work/users/precious" "$own/$name"
done
users_before=$(listing "$work/users"; listing "$own/work.mine"; listing "$xdg/work.mine")
calls_before=$(calls)
QUORVEL_ARCHIVE=$reachable run_chroot_sh --cache --no-check trixie
check "the kept chroot is used again, not made anew: $(out)" \
  '[ "$status" -eq 0 ] && [ "$(calls)" -eq "$calls_before" ] && said "is ready"'
check "  and the run gives the suite's count" 'said "[trixie/$(dpkg --print-architecture)] 1 passed, 0 failed, 0 skipped"'
QUORVEL_ARCHIVE=$unreachable run_chroot_sh --cache --no-check trixie
check "a kept chroot needs no archive: $(out)" '[ "$status" -eq 0 ]'
# SIGKILL at moments from the start to the end of a run, then a run.
for delay in 0.05 0.1 0.2 0.3 0.5 0.8 1.2; do
  XDG_CACHE_HOME=$xdg QUORVEL_ARCHIVE=$reachable bash "$chroot_sh" --cache --no-check trixie >/dev/null 2>&1 </dev/null &
  pid=$!
  sleep "$delay"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
sleep 1
QUORVEL_ARCHIVE=$reachable run_chroot_sh --cache --no-check trixie
check "after runs killed at any moment, the next run passes: $(out)" '[ "$status" -eq 0 ]'
check "  and nothing is left of the killed runs" nothing_left
check "a user's files beside the kept chroot, and those that symlinks there lead to, are as they were" \
  '[ "$(listing "$work/users"; listing "$own/work.mine"; listing "$xdg/work.mine")" = "$users_before" ]'
# Full disk while unpacking.
QUORVEL_ARCHIVE=$reachable QUORVEL_RUN_SIZE=1m run_chroot_sh --cache --no-check trixie
check "a disk too full to unpack the kept chroot: 1, said: $(out)" \
  '[ "$status" -eq 1 ] && said "the disk is full: the chroot could not be unpacked"'
# Corrupt and truncated.
cp "${kept[0]}" "$work/kept.tar"
printf 'x' | dd of="${kept[0]}" bs=1 seek=1000 conv=notrunc status=none
QUORVEL_ARCHIVE=$reachable run_chroot_sh --cache --no-check trixie
check "a changed kept chroot is refused with 1, named: $(out)" \
  '[ "$status" -eq 1 ] && said "the kept chroot is corrupt" && said "${kept[0]}"'
truncate -s 10000 "${kept[0]}"
QUORVEL_ARCHIVE=$reachable run_chroot_sh --cache --no-check --prepare trixie
check "a truncated kept chroot is refused with 1, named: $(out)" \
  '[ "$status" -eq 1 ] && said "the kept chroot is corrupt" && said "${kept[0]}"'
check "  and left as it is" '[ "$(stat -c %s "${kept[0]}")" -eq 10000 ]'

# Four first runs at once.
fresh together
pids=()
for i in 1 2 3 4; do
  XDG_CACHE_HOME=$xdg QUORVEL_ARCHIVE=$reachable bash "$chroot_sh" --cache --no-check trixie >"$work/together.$i" 2>&1 </dev/null &
  pids+=($!)
done
statuses=""
for pid in "${pids[@]}"; do s=0; wait "$pid" || s=$?; statuses="$statuses $s"; done
check "four first runs at once all pass (statuses:$statuses)" '[ "$statuses" = " 0 0 0 0" ]'
# A cache directory on a disk too small for the chroot: a tmpfs in a mount
# namespace of this test's own.
fresh small
status=0
unshare -m --propagation private bash -c 'mount -t tmpfs -o size=64k tmpfs "$1" && shift &&
  XDG_CACHE_HOME=$1 QUORVEL_ARCHIVE=$2 bash "$3" --cache --prepare trixie' _ "$xdg" "$xdg" "$reachable" "$chroot_sh" \
  >"$work/out" 2>&1 </dev/null || status=$?
check "a cache on a full disk fails with 1, said: $(out)" '[ "$status" -eq 1 ] && said "No space left on device"'

# --- Without --cache ------------------------------------------------------------

fresh plain
QUORVEL_ARCHIVE=$reachable run_chroot_sh --no-check trixie
check "a run without --cache passes: $(out)" '[ "$status" -eq 0 ] && said "1 passed, 0 failed, 0 skipped"'
check "  and keeps nothing" '[ "$(ls -A "$own")" = run ] && nothing_left'
QUORVEL_ARCHIVE=$reachable run_chroot_sh --no-check --identity 1e3 --expect neon trixie
check "--identity: the identity run, then the test command: $(out)" \
  'said "identity: 0 mismatches in a stand-in" && said "--inputs 1e3 --expect neon" &&
   [ "$(grep -n "identity: 0 mismatches" "$work/out" | cut -d: -f1)" -lt "$(grep -n "1 passed, 0 failed" "$work/out" | cut -d: -f1)" ] &&
   [ "$status" -eq 0 ]'

# --- Steps in the chroot, and SIGKILL -----------------------------------------

for road in kill hang; do
  [ "$road" = kill ] && message="set-up killed by signal 9" || message="set-up stopped at its time limit of 2 s"
  QUORVEL_ARCHIVE=$reachable STANDIN_RUN=$road QUORVEL_STEP_LIMIT=2 run_chroot_sh --no-check trixie
  check "a set-up that is $road in the chroot: status 1, \"$message\": $(out)" \
    '[ "$status" -eq 1 ] && said "$message"'
done

# kill_during WHAT FILE ENVIRONMENT... -- ARGS...: SIGKILL of a run once FILE
# exists (a glob, seen from the run's own mount namespace), then none of its
# processes may remain, nor its sandbox, nor its files.
kill_during() {
  local what=$1 file=$2 environment=() run p found
  shift 2
  while [ "$1" != -- ]; do environment+=("$1"); shift; done
  shift
  env XDG_CACHE_HOME="$xdg" QUORVEL_ARCHIVE="$reachable" "${environment[@]}" \
    bash "$chroot_sh" "$@" trixie >"$work/run.out" 2>&1 </dev/null &
  run=$!
  found=""
  for _ in $(seq 600); do
    for p in $(pgrep -f "$work/bin/mmdebstrap|sleep 600" || true); do
      [ -n "$(compgen -G "/proc/$p/root$file")" ] && found=$p
    done
    [ -n "$found" ] && break
    sleep 0.1
  done
  [ -n "$found" ] || { fail "$what: not reached: $(cat "$work/run.out")"; kill -KILL "$run" 2>/dev/null || true; return; }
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
  check "  nor a file or a mount" nothing_left
}
# hanging_run: a run whose mmdebstrap hangs, started in the background once
# mmdebstrap runs; its id in run, its processes in $work/tree.
hanging_run() {
  rm -f "$work/mmdebstrap.pid"
  XDG_CACHE_HOME=$xdg QUORVEL_ARCHIVE=$reachable STANDIN_MMDEBSTRAP=hang bash "$chroot_sh" --no-check trixie \
    >"$work/out" 2>&1 </dev/null &
  run=$!
  for _ in $(seq 100); do [ -e "$work/mmdebstrap.pid" ] && break; sleep 0.1; done
  descendants "$run" "$work/tree"
}
# The run's own first process killed (as the kernel's OOM killer might):
# 1 (said by unshare, which cannot pass SIGKILL on as its own end, or by the
# script).
fresh inner
hanging_run
inner=""
while read -r p t; do
  [ "$(readlink "/proc/$p/ns/pid" 2>/dev/null)" != "$(readlink /proc/self/ns/pid)" ] &&
    tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q "chroot.sh" && { inner=$p; break; }
done <"$work/tree"
[ -z "$inner" ] || kill -KILL "$inner"
status=0
wait "$run" || status=$?
check "the run's first process killed: 1 (got $status: $(out))" '[ -n "$inner" ] && [ "$status" -eq 1 ]'
check "  and nothing is left of it" nothing_left
# unshare itself killed by a signal: 1, said.
hanging_run
middle=""
while read -r p t; do
  tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q "^unshare " && { middle=$p; break; }
done <"$work/tree"
# SIGKILL, which no inherited disposition can ignore (nohup ignores SIGHUP
# for all that it starts).
[ -z "$middle" ] || kill -KILL "$middle"
status=0
wait "$run" || status=$?
check "unshare killed by SIGKILL: 1, said (got $status: $(out))" \
  '[ -n "$middle" ] && [ "$status" -eq 1 ] && said "the run was killed by signal 9"'
check "  and nothing is left of it" nothing_left

fresh killed
rm -f "$work/mmdebstrap.pid"
kill_during "while mmdebstrap runs" "$own/run/tmp" STANDIN_MMDEBSTRAP=hang -- --no-check
kill_during "while a step runs in the chroot" "/etc/standin-run" STANDIN_RUN=hang -- --no-check
check "  with processes in a sandbox of their own" '[ "${#namespaces[@]}" -gt 0 ]'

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
  pass) echo "[\$*] ran"; exit 0 ;;
  killed) kill -KILL \$\$ ;;
  # The chain that started it dies with it, before writing its status.
  orphan) case "\$*" in *arm64*) kill -KILL \$PPID; exit 1 ;; esac ;;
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
stage pass
check "CI's chroot stage passes where every run passes: $(stage_out)" '[ "$status" -eq 0 ]'
check "  and runs the identity run, and so the test command, in the arm64 chroot" \
  'grep -q -- "^\[--cache --no-check --arch arm64 --identity .* --expect neon bookworm\] ran$" "$work/stage/chroot-arm64.log"'
stage killed
check "CI's chroot stage fails where a run is killed: $(stage_out)" \
  '[ "$status" -eq 1 ] && stage_said "the trixie run in a chroot failed"'
stage orphan
check "CI's chroot stage fails where a run never wrote its status: $(stage_out)" \
  '[ "$status" -eq 1 ] && stage_said "the arm64 run in a chroot did not finish"'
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
  echo "test-chroot: skipped SIGKILL during a real run: no kept chroot named (--ready CACHE_HOME SUITE)"
else
  xdg=$ready_dir own="$ready_dir/quorvel-chroot"
  standin "$work/elsewhere"
  elsewhere_pid=$standin_pid
  tarballs=$(cd "$own" && ls -l --time-style=+%s -- *.tar)
  env -u QUORVEL_ARCHIVE_WAITS PATH="${PATH#"$work/bin:"}" XDG_CACHE_HOME="$xdg" \
    bash "$chroot_sh" --cache "$ready_suite" >"$work/run.out" 2>&1 </dev/null &
  run=$!
  setup=""
  for _ in $(seq 1200); do
    descendants "$run" "$work/tree"
    while read -r p t; do
      tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q "tools/setup.R" && setup=$p
    done <"$work/tree"
    [ -n "$setup" ] && break
    sleep 0.2
  done
  if [ -z "$setup" ]; then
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
    check "  nor a file or a mount" nothing_left
    check "  and the stand-in elsewhere lives on" 'alive_in "$elsewhere_pid" "$work/elsewhere"'
    check "  and the kept chroot is as it was" '[ "$(cd "$own" && ls -l --time-style=+%s -- *.tar)" = "$tarballs" ]'
  fi
fi

checks_end
