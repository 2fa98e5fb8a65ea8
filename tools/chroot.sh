#!/usr/bin/env bash
# Runs the README's set-up and test command, then R CMD check --as-cran with
# CI's log rule, on the R of another Debian release, or of arm64 under
# qemu-user: in a Debian tree that mmdebstrap makes from the archive this
# machine's apt uses, with Debian's r-base-dev, r-cran-rcpp and
# r-cran-testthat, and pandoc, qpdf and tidy for what the check checks. The
# work runs under bubblewrap, in a PID namespace of its own. Needs root on a
# Debian host; mmdebstrap and bubblewrap (and, for another architecture,
# qemu-user-static and binfmt-support) are installed with apt where missing.
# Run from anywhere in the repository; the tree is copied in as it is,
# uncommitted changes included.
#
#   bash tools/chroot.sh [options] SUITE   SUITE: trixie (Debian 13), sid
#                                          (unstable), bookworm (Debian 12), ...
#     --dir DIR       a cache of chroots kept between runs: made by this
#                     script where DIR does not exist yet, used where this
#                     script made it; any other DIR is refused, and so is a
#                     name holding a control character. Without --dir, a
#                     temporary one, removed at the end
#     --arch ARCH     the chroot's architecture, when not this machine's:
#                     arm64 runs under qemu-user
#     --archive URI   the Debian archive to make it from (default:
#                     QUORVEL_ARCHIVE, else the one this machine's apt uses)
#     --prepare       make the chroot where DIR has none, and stop there
#     --no-check      the set-up and the test command, without R CMD check
#     --identity N    the set-up, then tools/lib/identity.R on N inputs against
#                     the package the set-up installed, in place of the test
#                     command and the check
#     --expect K      with --identity: the kernel the run must choose
#
#   bash tools/chroot.sh arm64 [--dir DIR] stands for
#   bash tools/chroot.sh --arch arm64 --no-check bookworm [--dir DIR]
#
# Exit status: 0 when all went through; 75 when the archive cannot be
# reached, said in one line ("left out: ..."); 1 on any other failure, a
# step killed or out of time included; 2 for a command line it cannot read.
#
# What DIR holds, all of it this script's: .quorvel-chroot-cache, the mark
# by which it knows DIR for its own; SUITE-ARCH-*.tar, a chroot, written by
# mmdebstrap under a run's own name and renamed once complete, and its
# .lock, held while it is made; and work.*, one for each run going on, in
# which that run unpacks its chroot, removed at its end, or by the next run
# where SIGKILL ended it. Nothing outside DIR changes, but that for another
# architecture binfmt_misc is mounted and qemu's entry enabled while it runs
# where they were not.
#
# Time limits, in seconds: QUORVEL_MAKE_LIMIT for making a chroot (default
# 2400), QUORVEL_STEP_LIMIT for each step of a run (default 3600).
# QUORVEL_ARCHIVE_WAITS: the waits between tries at reaching the archive
# (default "5 10 20 40").
set -euo pipefail

usage() {
  sed -n '/^#   bash tools\/chroot.sh \[options\]/,/^#   bash tools\/chroot.sh --arch/p' "$0" |
    sed 's/^# \{0,1\}//' >&2
  exit 2
}

suite="" dir="" arch="" archive=${QUORVEL_ARCHIVE:-} prepare_only=false check=true
identity="" expect=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --dir) [ "$#" -ge 2 ] && [ -n "$2" ] || usage; dir=$2; shift 2 ;;
    --arch) arch=${2:?}; shift 2 ;;
    --archive) archive=${2:?}; shift 2 ;;
    --prepare) prepare_only=true; shift ;;
    --no-check) check=false; shift ;;
    --identity) identity=${2:?}; shift 2 ;;
    --expect) expect=${2:?}; shift 2 ;;
    arm64) suite=bookworm arch=arm64 check=false; shift ;;
    -*) usage ;;
    *) [ -z "$suite" ] || usage; suite=$1; shift ;;
  esac
done
[ -n "$suite" ] || usage
[ -z "$expect" ] || [ -n "$identity" ] || usage
host_arch=$(dpkg --print-architecture)
arch=${arch:-$host_arch}
label="$suite/$arch"
say() { echo "[$label] $*"; }
die() { say "$*"; exit 1; }

packages="r-base-dev r-cran-rcpp r-cran-testthat pandoc qpdf tidy ca-certificates"
make_limit=${QUORVEL_MAKE_LIMIT:-2400} step_limit=${QUORVEL_STEP_LIMIT:-3600}
archive_waits=${QUORVEL_ARCHIVE_WAITS:-5 10 20 40}
mark="a cache of chroots made by quorvel's tools/chroot.sh"
ours() { [ -d "$1" ] && [ ! -L "$1" ] && [ "$(head -n 1 "$1/.quorvel-chroot-cache" 2>/dev/null)" = "$mark" ]; }

# Where the cache is, settled before anything is written. A name is taken
# only as given: $(...) would drop a newline at its end and name another
# directory, hence the refusal of control characters, and the dot after
# realpath's output, which keeps a newline at the end of the name that a
# symlink leads to.
if [ -n "$dir" ]; then
  case "$dir" in *[[:cntrl:]]*) die "--dir $(printf '%q' "$dir") holds a control character: refused" ;; esac
  dir=$(realpath -m -- "$dir" && echo .) dir=${dir%$'\n.'}
  case "$dir" in *[[:cntrl:]]*) die "--dir resolves to $(printf '%q' "$dir"), which holds a control character: refused" ;; esac
  [ "$dir" != / ] || die "--dir resolves to /, which is refused"
  if [ -e "$dir" ] || [ -L "$dir" ]; then
    ours "$dir" || die "$dir exists and was not made by this script: name one that does not exist yet"
  fi
fi
[ "$(id -u)" -eq 0 ] || die "needs root (mmdebstrap, bubblewrap)"
root=$(cd "$(dirname "$0")/.." && pwd)

temporary=false work="" worker="" mounted_binfmt=false enabled_binfmt=false
cleanup() {
  local status=$?
  set +e
  # The sandbox goes with its first process (see sandboxed).
  if [ -n "$worker" ]; then kill -KILL "$worker" 2>/dev/null; wait "$worker" 2>/dev/null; fi
  [ -z "$work" ] || rm -rf --one-file-system -- "$work"
  if $temporary; then rm -rf --one-file-system -- "$dir"; fi
  if $enabled_binfmt; then update-binfmts --disable "qemu-$(qemu_name)" >/dev/null 2>&1; fi
  if $mounted_binfmt; then umount /proc/sys/fs/binfmt_misc; fi
  case "$status" in 0 | 2 | 75) ;; *) status=1 ;; esac
  exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

host_install() {
  command -v apt-get >/dev/null || die "needs $* (a Debian host)"
  export DEBIAN_FRONTEND=noninteractive
  local opts=(-oDPkg::Lock::Timeout=300 -oAcquire::Retries=5 -oAcquire::http::Timeout=30)
  apt-get install -y -qq --no-install-recommends "${opts[@]}" "$@" >/dev/null 2>&1 || {
    apt-get update -qq "${opts[@]}"
    apt-get install -y -qq --no-install-recommends "${opts[@]}" "$@" >/dev/null
  }
}

qemu_name() {
  case "$arch" in arm64) echo aarch64 ;; armhf | armel) echo arm ;; ppc64el) echo ppc64le ;; *) echo "$arch" ;; esac
}

# Lets the kernel run the chroot's binaries through qemu-user.
foreign_binaries() {
  [ "$arch" != "$host_arch" ] || return 0
  command -v update-binfmts >/dev/null && [ -e "/usr/bin/qemu-$(qemu_name)-static" ] ||
    host_install qemu-user-static binfmt-support
  if ! mountpoint -q /proc/sys/fs/binfmt_misc; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    mounted_binfmt=true
  fi
  if ! grep -qx enabled "/proc/sys/fs/binfmt_misc/qemu-$(qemu_name)" 2>/dev/null; then
    update-binfmts --enable "qemu-$(qemu_name)"
    enabled_binfmt=true
  fi
}

# sandboxed CMD...: runs CMD and waits for it, in the background so that a
# signal to this script is handled at once. CMD's sandbox has a PID
# namespace of its own, whose first process is killed when this script dies
# by any signal (bwrap's --die-with-parent; setpriv's parent-death signal
# and unshare's --kill-child); the kernel then kills every process left in
# it, and its mounts go with the last of them. The locks stay outside (and
# dash, which maintainer scripts run in, takes no descriptor above 9).
sandboxed() {
  "$@" 7>&- 8>&- 9>&- &
  worker=$!
  local status=0
  wait "$worker" || status=$?
  worker=""
  return "$status"
}

# failed NAME STATUS START LIMIT LOG: says why NAME failed, shows its log,
# and exits: with 75 where the archive cannot be reached and NAME was not
# killed, with 1 otherwise. LIMIT is empty for a step that needs no archive.
failed() {
  local name=$1 status=$2 start=$3 limit=$4 log=$5 why
  if [ "$status" -eq 124 ] || { [ "$status" -eq 137 ] && [ $((SECONDS - start)) -ge "${limit:-$step_limit}" ]; }; then
    why="stopped at its time limit of ${limit:-$step_limit} s"
  elif [ "$status" -gt 128 ]; then
    why="killed by signal $((status - 128))"
    limit=""
  else
    why="failed with status $status"
  fi
  [ -z "$limit" ] || reachable || unreachable "$name $why"
  say "$name $why:"
  cat "$log"
  exit 1
}

archive_uri() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  apt-get indextargets --no-release-info --format '$(TARGET_OF) $(RELEASE) $(REPO_URI)' |
    awk -v suite="$codename" '$1 == "deb" && $2 == suite && !found { print $3; found = 1 }'
}

# Whether the suite's Release file can be fetched, tried again after each
# wait.
reachable() {
  local wait
  for wait in 0 $archive_waits; do
    sleep "$wait"
    /usr/lib/apt/apt-helper -oAPT::Sandbox::User=root -oAcquire::Retries=0 \
      -oAcquire::http::Timeout=20 -oAcquire::https::Timeout=20 \
      download-file "$archive/dists/$suite/Release" "$work/Release" >/dev/null 2>&1 && return 0
  done
  return 1
}
unreachable() {
  say "left out: the Debian archive at $archive cannot be reached${1:+ ($1)}"
  exit 75
}

# Makes the chroot as a tarball in the run's own directory.
make_chroot() {
  if [ -z "$archive" ]; then
    archive=$(archive_uri) || true
    [ -n "$archive" ] || die "no Debian archive found in this machine's apt sources"
  fi
  archive=${archive%/}
  reachable || unreachable
  command -v mmdebstrap >/dev/null || host_install mmdebstrap
  foreign_binaries
  mkdir "$work/tmp"
  local start=$SECONDS status=0
  # Apt retries each file that fails to come, and gives up on a server
  # silent for 30 s. The archive may be a snapshot whose Release files are
  # past their Valid-Until date.
  sandboxed setpriv --pdeathsig KILL \
    unshare --fork --pid --mount --propagation private --kill-child \
    env TMPDIR="$work/tmp" timeout --kill-after=30 "$make_limit" \
    mmdebstrap --mode=root --variant=apt --architectures="$arch" --include="${packages// /,}" \
      --aptopt='APT::Install-Recommends "false"' --aptopt='Acquire::Check-Valid-Until "false"' \
      --aptopt='Acquire::Retries "5"' --aptopt='Acquire::http::Timeout "30"' \
      --aptopt='Acquire::https::Timeout "30"' \
      "$suite" "$work/chroot.tar" "$archive" >"$work/mmdebstrap.log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || failed mmdebstrap "$status" "$start" "$make_limit" "$work/mmdebstrap.log"
  say "mmdebstrap: $((SECONDS - start)) s"
}

# inside LIMIT CMD: runs a bash command in the run's chroot, in a clean
# environment but for MAKEFLAGS (every core, where it is not set).
inside() {
  sandboxed bwrap --bind "$work/root" / --proc /proc --dev /dev \
    --unshare-pid --unshare-ipc --die-with-parent --clearenv \
    --setenv PATH /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    --setenv HOME /root --setenv LANG C.UTF-8 --setenv TMPDIR /tmp --setenv R_LIBS /build/lib \
    --setenv MAKEFLAGS "${MAKEFLAGS:--j$(nproc)}" \
    --setenv _R_CHECK_CRAN_INCOMING_REMOTE_ false --setenv _R_CHECK_SYSTEM_CLOCK_ FALSE \
    --chdir /build timeout --kill-after=30 "$1" /bin/bash -c "$2"
}

# step NAME CMD: runs CMD inside, its output kept in the run's NAME.log,
# and says how long it took.
step() {
  local start=$SECONDS status=0
  inside "$step_limit" "$2" >"$work/$1.log" 2>&1 || status=$?
  say "$1: $((SECONDS - start)) s"
  [ "$status" -eq 0 ] || failed "$1" "$status" "$start" "" "$work/$1.log"
}

# --- The cache, and this run's own directory in it ---------------------------

if [ -z "$dir" ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-chroot.XXXXXX")
  temporary=true
  echo "$mark" >"$dir/.quorvel-chroot-cache"
elif [ ! -e "$dir" ]; then
  mkdir -- "$dir" || die "cannot make $dir"
  echo "$mark" >"$dir/.quorvel-chroot-cache"
fi
command -v bwrap >/dev/null || host_install bubblewrap

# Each run holds the lock of its own directory while it lives; the cache's
# lock is held exclusively while the directories of runs that SIGKILL ended
# are removed, shared while a run makes its own and takes its lock.
exec 9<"$dir/.quorvel-chroot-cache"
flock -x 9
for old in "$dir"/work.*; do
  [ -d "$old" ] || continue
  if [ ! -e "$old/lock" ] || flock -n -x "$old/lock" true; then
    rm -rf --one-file-system -- "$old" || say "could not remove all of $old"
  fi
done
flock -s 9
work=$(mktemp -d "$dir/work.XXXXXX")
exec 8>"$work/lock"
flock -x 8
flock -u 9

# The chroot's name holds a digest of what it has installed, so that a
# change of the list makes a new one. Runs that need it wait while one
# makes it.
tarball="$dir/${suite}-${arch}-$(echo "$packages" | md5sum | cut -c 1-8).tar"
if [ ! -f "$tarball" ]; then
  exec 7>"$tarball.lock"
  flock -x 7
  if [ ! -f "$tarball" ]; then
    make_chroot
    mv -T -- "$work/chroot.tar" "$tarball"
  fi
  exec 7>&-
else
  foreign_binaries
  say "the chroot $(basename "$tarball") in $dir is ready"
fi
$prepare_only && exit 0

# --- The run ------------------------------------------------------------------

mkdir "$work/root"
tar -x -C "$work/root" -f "$tarball"
mkdir -p "$work/root/build/tree" "$work/root/build/lib"
(cd "$root" && tar -c --exclude=./.git --exclude='./*.Rcheck' --exclude='./quorvel_*.tar.gz' \
  --exclude='./src/*.o' --exclude='./src/*.so' .) | tar -x -C "$work/root/build/tree"

step version 'Rscript -e "cat(R.version.string)"; . /etc/os-release;
  echo " on $PRETTY_NAME, $(dpkg --print-architecture)"'
sed "s|^|[$label] |" "$work/version.log"
step set-up "cd tree && Rscript tools/setup.R"
if [ -n "$identity" ]; then
  step identity "cd tree && Rscript tools/lib/identity.R --lib /build/lib --inputs $identity ${expect:+--expect $expect}"
  grep -E "^identity" "$work/identity.log" | sed "s|^|[$label] |"
  exit 0
fi
step tests "cd tree && Rscript tools/run-tests.R"
grep -E "^testing with " "$work/tests.log" | sed "s|^|[$label] |"
# The suite's own count, last.
tail -n 1 "$work/tests.log" | sed "s|^|[$label] |"
if $check; then
  step check "R CMD build --no-manual tree >build.out 2>&1 || { cat build.out; exit 1; }
    R CMD check --as-cran --no-manual quorvel_*.tar.gz >check.out 2>&1 || true
    Rscript tree/.ci/check-log.R quorvel.Rcheck/00check.log"
  sed -n -e 's/^\* using R version /R version /p' -e '/^Status: /p' -e '/^R CMD check: /p' \
    "$work/check.log" | sed "s|^|[$label] |"
fi
