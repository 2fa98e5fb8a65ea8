#!/usr/bin/env bash
# Runs the README's set-up and test command, then R CMD check --as-cran with
# CI's log rule (--no-tests: the suite has just run, through the test
# command, on this R), on the R of another Debian release, or of arm64 under
# qemu-user: in a Debian tree that mmdebstrap makes from the archive this
# machine's apt uses, with Debian's r-base-dev, r-cran-rcpp,
# r-cran-testthat, r-cran-processx, r-cran-knitr and r-cran-rmarkdown, and
# for the check pandoc, qpdf and tidy. The work runs under bubblewrap, in a PID namespace of its own.
# Needs root on a Debian host; mmdebstrap, bubblewrap and python3 (and, for
# another architecture, qemu-user-static and binfmt-support) are installed
# with apt where missing. Run from anywhere in the repository; the tree is
# copied in as it is, uncommitted changes included.
#
#   bash tools/chroot.sh [options] SUITE   SUITE: trixie (Debian 13), sid
#                                          (unstable), bookworm (Debian 12), ...
#     --cache         keep the chroot once made, and use it again (see below)
#     --prepare       with --cache: make the chroot where there is none yet,
#                     and stop there
#     --arch ARCH     the chroot's architecture, when not this machine's:
#                     arm64 runs under qemu-user
#     --archive URI   the Debian archive to make it from (default:
#                     QUORVEL_ARCHIVE, else the one this machine's apt uses)
#     --no-check      the set-up and the test command, without R CMD check
#     --identity N    after the set-up, tools/lib/identity.R on N inputs
#                     against the package the set-up installed, before the
#                     test command
#     --expect K      with --identity: the kernel the run must choose
#
#   bash tools/chroot.sh arm64 [options] stands for
#   bash tools/chroot.sh --arch arm64 --no-check bookworm [options]
#
# SUITE and ARCH are plain names: lower-case letters, digits and inner
# hyphens.
#
# Exit status: 0 when all went through; 75 when no connection to the
# archive can be made (its name does not resolve, the connection is refused
# or times out), said in one line ("left out: ..."); 1 on any other failure,
# each said: an archive that answers with an error (a 404 for a misspelt
# suite), a full disk, a corrupt cached chroot, a step that fails, is killed
# or runs out of time; 2 for a command line it cannot read.
#
# Where it works: each run in a file system of its own (a tmpfs, at most
# QUORVEL_RUN_SIZE, default 12g, of memory) in a mount namespace of its own,
# which goes with the run's last process however the run ends, SIGKILL
# included. It is mounted on run/ in this script's own directory,
# quorvel-chroot in the user's cache directory (XDG_CACHE_HOME, else
# ~/.cache), made by this script with mode 700 and refused unless it is a
# directory of this user's with that mode. With --cache, the chroot is kept
# there too, as SUITE-ARCH-LIST.SHA256.tar, LIST a digest of the packages it
# holds and SHA256 the tarball's own checksum, checked before each use: the
# file is written unnamed and given its name only once complete, so no run
# ever sees one half written; runs that make the same chroot at once each
# make their own, and each is used. Nothing else is written, and nothing
# removed, but a run's own files in its own tmpfs. For another
# architecture, binfmt_misc is mounted and qemu's entry enabled where they
# were not, and left so, for the other runs that may be using them.
#
# Time limits, in seconds: QUORVEL_MAKE_LIMIT for making a chroot (default
# 2400), QUORVEL_STEP_LIMIT for each step of a run (default 3600).
# QUORVEL_ARCHIVE_WAITS: the waits between tries at reaching the archive
# (default "5 10 20 40"); QUORVEL_ARCHIVE_TIMEOUT: how long a try waits for
# an answer (default 20).
set -euo pipefail

usage() {
  sed -n '/^#   bash tools\/chroot.sh \[options\]/,/^#   bash tools\/chroot.sh --arch/p' "$0" |
    sed 's/^# \{0,1\}//' >&2
  exit 2
}
# value OPTION ARGS...: the value after OPTION, which must be there and not
# be empty.
value() { [ "$#" -ge 2 ] && [ -n "$2" ] || { echo "chroot.sh: $1 needs a value" >&2; usage; }; }
plain() { [[ $1 =~ ^[a-z0-9]([a-z0-9-]*[a-z0-9])?$ ]]; }

args=("$@")
suite="" arch="" archive=${QUORVEL_ARCHIVE:-} prepare_only=false check=true cache=false
identity="" expect=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --cache) cache=true; shift ;;
    --arch) value "$@"; arch=$2; shift 2 ;;
    --archive) value "$@"; archive=$2; shift 2 ;;
    --prepare) prepare_only=true; shift ;;
    --no-check) check=false; shift ;;
    --identity) value "$@"; identity=$2; shift 2 ;;
    --expect) value "$@"; expect=$2; shift 2 ;;
    arm64) [ -z "$suite" ] || usage; suite=bookworm arch=arm64 check=false; shift ;;
    -*) usage ;;
    *) [ -z "$suite" ] || usage; suite=$1; shift ;;
  esac
done
[ -n "$suite" ] || usage
[ -z "$expect" ] || [ -n "$identity" ] || usage
! $prepare_only || $cache || { echo "chroot.sh: --prepare needs --cache" >&2; usage; }
plain "$suite" || { echo "chroot.sh: SUITE $(printf '%q' "$suite") is not a plain name: refused" >&2; exit 2; }
[ -z "$arch" ] || plain "$arch" || { echo "chroot.sh: ARCH $(printf '%q' "$arch") is not a plain name: refused" >&2; exit 2; }
[[ $identity =~ ^([0-9]+(e[0-9]+)?)?$ ]] || { echo "chroot.sh: --identity takes a count of inputs" >&2; exit 2; }
[[ $expect =~ ^[a-z0-9-]*$ ]] || { echo "chroot.sh: --expect takes a kernel's name" >&2; exit 2; }
host_arch=$(dpkg --print-architecture)
arch=${arch:-$host_arch}
label="$suite/$arch"
say() { echo "[$label] $*"; }
die() { say "$*"; exit 1; }

# knitr, rmarkdown and processx from Debian for every run: the set-up would
# otherwise build them, and rmarkdown's dependencies, from CRAN's sources,
# which takes long under qemu-user.
packages="r-base-dev r-cran-rcpp r-cran-testthat r-cran-processx r-cran-knitr r-cran-rmarkdown ca-certificates"
! $check || packages="$packages pandoc qpdf tidy"
make_limit=${QUORVEL_MAKE_LIMIT:-2400} step_limit=${QUORVEL_STEP_LIMIT:-3600}
archive_waits=${QUORVEL_ARCHIVE_WAITS:-5 10 20 40} archive_timeout=${QUORVEL_ARCHIVE_TIMEOUT:-20}
run_size=${QUORVEL_RUN_SIZE:-12g}
key="${suite}-${arch}-$(echo "$packages" | md5sum | cut -c 1-8)"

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

# --- Outside: the host's part, then the run in a namespace of its own --------

if [ -z "${QUORVEL_CHROOT_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || die "needs root (mmdebstrap, bubblewrap)"
  # The script's own directory. XDG says a relative XDG_CACHE_HOME is to be
  # ignored.
  cache_home=${XDG_CACHE_HOME:-}
  [[ $cache_home == /* ]] || cache_home=${HOME:?}/.cache
  case "$cache_home" in *[[:cntrl:]]*) die "the cache directory's name holds a control character: refused" ;; esac
  own="$cache_home/quorvel-chroot"
  [ -d "$cache_home" ] || mkdir -p -m 700 -- "$cache_home" || die "cannot make the cache directory $cache_home"
  mkdir -m 700 -- "$own" 2>/dev/null || true
  # stat reads a symlink itself, whose mode is 777.
  [ -d "$own" ] && [ "$(stat -c %u:%a -- "$own")" = "$(id -u):700" ] ||
    die "$own is not a directory of this user's with mode 700, as this script makes it: refused"
  mkdir -m 700 -- "$own/run" 2>/dev/null || true
  [ -d "$own/run" ] && [ ! -L "$own/run" ] || die "$own/run is not a directory: refused"
  for tool in mmdebstrap:mmdebstrap bwrap:bubblewrap python3:python3-minimal; do
    command -v "${tool%%:*}" >/dev/null || host_install "${tool#*:}"
  done
  # Lets the kernel run the chroot's binaries through qemu-user.
  if [ "$arch" != "$host_arch" ]; then
    command -v update-binfmts >/dev/null && [ -e "/usr/bin/qemu-$(qemu_name)-static" ] ||
      host_install qemu-user-static binfmt-support
    mountpoint -q /proc/sys/fs/binfmt_misc || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    grep -qx enabled "/proc/sys/fs/binfmt_misc/qemu-$(qemu_name)" 2>/dev/null ||
      update-binfmts --enable "qemu-$(qemu_name)"
  fi
  root=$(cd "$(dirname "$0")/.." && pwd)
  # The run's namespaces go with it (a /proc of their own, which bwrap
  # reads its own processes from): setpriv's parent-death signal kills
  # unshare if this script dies by any signal, unshare's --kill-child then
  # kills the PID namespace's first process, and the kernel every process
  # left in it; the tmpfs goes with the last of them. In the background so
  # that a signal to this script is handled at once.
  worker=""
  trap '[ -z "$worker" ] || kill -KILL "$worker" 2>/dev/null; exit 129' HUP
  trap '[ -z "$worker" ] || kill -KILL "$worker" 2>/dev/null; exit 130' INT
  trap '[ -z "$worker" ] || kill -KILL "$worker" 2>/dev/null; exit 143' TERM
  QUORVEL_CHROOT_INSIDE=$own QUORVEL_CHROOT_ROOT=$root QUORVEL_ARCHIVE=$archive \
    setpriv --pdeathsig KILL unshare --fork --pid --mount --propagation private --mount-proc --kill-child \
    bash "$0" "${args[@]}" &
  worker=$!
  status=0
  wait "$worker" || status=$?
  case "$status" in
    0 | 1 | 2 | 75) exit "$status" ;;
    *) say "the run was killed by signal $((status - 128))"; exit 1 ;;
  esac
fi

# --- Inside: this run's own tmpfs ----------------------------------------------

# Only as the first process of the PID namespace made above, never where
# QUORVEL_CHROOT_INSIDE comes from elsewhere.
[ "$$" -eq 1 ] || die "QUORVEL_CHROOT_INSIDE is this script's own: refused"
own=$QUORVEL_CHROOT_INSIDE root=$QUORVEL_CHROOT_ROOT
unset QUORVEL_CHROOT_INSIDE QUORVEL_CHROOT_ROOT
work="$own/run"
mount -t tmpfs -o "size=$run_size,mode=700" quorvel-chroot "$work" || die "cannot mount a tmpfs on $work"
mkdir "$work/tmp"
export TMPDIR="$work/tmp"

trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'status=$?; case "$status" in 0 | 1 | 2 | 75) ;; *) status=1 ;; esac; exit "$status"' EXIT

# full LOG: whether LOG says the disk is full, or this run's tmpfs has less
# than 1 MiB left (on a full disk, LOG may itself be cut short).
full() {
  grep -qF "No space left on device" "$1" 2>/dev/null || [ $(($(stat -f -c '%a * %S' "$work"))) -lt 1048576 ]
}

# failed NAME STATUS START LIMIT LOG: says why NAME failed, shows its log,
# and exits 1; or 75, where NAME needs the archive (LIMIT is not empty),
# failed by its own status, and no connection to the archive can be made
# now. A step killed, or out of time, is never taken for the archive's
# absence.
failed() {
  local name=$1 status=$2 start=$3 limit=$4 log=$5 why
  if [ "$status" -eq 124 ] || { [ "$status" -eq 137 ] && [ $((SECONDS - start)) -ge "${limit:-$step_limit}" ]; }; then
    why="stopped at its time limit of ${limit:-$step_limit} s"
  elif [ "$status" -gt 128 ]; then
    why="killed by signal $((status - 128))"
  elif full "$log"; then
    why="failed with status $status: the disk is full"
  else
    why="failed with status $status"
    [ -z "$limit" ] || reachable quietly || [ "$?" -ne 75 ] || unreachable "$name $why"
  fi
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

# reachable [quietly]: whether the suite's Release file can be fetched, tried
# again after each wait where no connection could be made: 0 where it came,
# 75 where no connection could be made at any try, and 1 (said, unless
# quietly) where the archive or this machine gave another error: an HTTP
# error, a full disk.
reachable() {
  local wait log="$work/release.log"
  for wait in 0 $archive_waits; do
    sleep "$wait"
    LC_ALL=C /usr/lib/apt/apt-helper -oAPT::Sandbox::User=root -oAcquire::Retries=0 \
      -oAcquire::http::Timeout="$archive_timeout" -oAcquire::https::Timeout="$archive_timeout" \
      download-file "$archive/dists/$suite/Release" "$work/Release" >"$log" 2>&1 && return 0
    # apt's words for a connection not made, in the C locale.
    grep -qE "Could not resolve|Temporary failure resolving|Could not connect|Connection failed|Connection timed out|Unable to connect" "$log" ||
      break
  done
  if ! grep -qE "Could not resolve|Temporary failure resolving|Could not connect|Connection failed|Connection timed out|Unable to connect" "$log"; then
    if [ "${1:-}" = quietly ]; then
      :
    elif full "$log"; then
      say "the disk is full: the $suite Release file from $archive could not be written (No space left on device)"
    else
      say "the Debian archive at $archive answered, but not with the $suite Release file:"
      grep -E "^E: " "$log" | grep -vxF "E: Download Failed" || cat "$log"
    fi
    return 1
  fi
  return 75
}
unreachable() {
  say "left out: the Debian archive at $archive cannot be reached${1:+ ($1)}"
  exit 75
}

# sandboxed CMD...: runs CMD and waits for it, in the background so that a
# signal is handled at once.
worker=""
sandboxed() {
  "$@" &
  worker=$!
  local status=0
  wait "$worker" || status=$?
  worker=""
  return "$status"
}

# make_chroot TARGET: the chroot, into TARGET (a directory, or a tarball
# where its name ends in .tar).
make_chroot() {
  if [ -z "$archive" ]; then
    archive=$(archive_uri) || true
    [ -n "$archive" ] || die "no Debian archive found in this machine's apt sources"
  fi
  archive=${archive%/}
  local start=$SECONDS status=0
  reachable || case "$?" in 75) unreachable ;; *) exit 1 ;; esac
  # Apt retries each file that fails to come, and gives up on a server
  # silent for 30 s. The archive may be a snapshot whose Release files are
  # past their Valid-Until date.
  sandboxed timeout --kill-after=30 "$make_limit" \
    mmdebstrap --mode=root --variant=apt --architectures="$arch" --include="${packages// /,}" \
      --aptopt='APT::Install-Recommends "false"' --aptopt='Acquire::Check-Valid-Until "false"' \
      --aptopt='Acquire::Retries "5"' --aptopt='Acquire::http::Timeout "30"' \
      --aptopt='Acquire::https::Timeout "30"' \
      "$suite" "$1" "$archive" >"$work/mmdebstrap.log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || failed mmdebstrap "$status" "$start" "$make_limit" "$work/mmdebstrap.log"
  say "mmdebstrap: $((SECONDS - start)) s"
}

# keep: the tarball on standard input into the cache, as an unnamed
# file (O_TMPFILE) named once complete by its checksum; prints the name.
keep() {
  python3 -c '
import hashlib, os, sys
own, key = sys.argv[1], sys.argv[2]
digest = hashlib.sha256()
try:
    fd = os.open(own, os.O_TMPFILE | os.O_WRONLY, 0o600)
    with os.fdopen(fd, "wb", closefd=False) as out:
        while True:
            block = sys.stdin.buffer.read(1 << 20)
            if not block:
                break
            digest.update(block)
            out.write(block)
        out.flush()
        os.fsync(fd)
    name = "%s.%s.tar" % (key, digest.hexdigest())
    where = os.open(own, os.O_RDONLY | os.O_DIRECTORY)
    try:
        # Through the magic link of the descriptor, followed (linkat with
        # AT_SYMLINK_FOLLOW, which os.link uses only given a directory).
        os.link("/proc/self/fd/%d" % fd, name, dst_dir_fd=where, follow_symlinks=True)
    except FileExistsError:
        pass
except OSError as e:
    sys.exit("cannot keep the chroot in %s: %s" % (own, e.strerror))
print(os.path.join(own, name))' "$own" "$key"
}

# cached: the kept chroot for this list of packages whose checksum is the
# one in its name; none where there is none; 1, said, where every one kept
# is corrupt.
cached() {
  local f sum bad=""
  for f in "$own/$key".*.tar; do
    [ -f "$f" ] && [ ! -L "$f" ] || continue
    sum=${f%.tar} sum=${sum##*.}
    [[ $sum =~ ^[0-9a-f]{64}$ ]] || continue
    if [ "$(sha256sum <"$f" | cut -c 1-64)" = "$sum" ]; then
      echo "$f"
      return 0
    fi
    bad="$bad $f"
  done
  [ -z "$bad" ] || {
    say "the kept chroot is corrupt (truncated or changed; its checksum is not the one in its name):$bad; remove it to make it anew" >&2
    return 1
  }
}

tree="$work/root"
if $cache; then
  tarball=$(cached) || exit 1
  if [ -z "$tarball" ]; then
    make_chroot "$work/chroot.tar"
    tarball=$(keep <"$work/chroot.tar" 2>"$work/keep.log") || die "$(cat "$work/keep.log")"
    rm -f "$work/chroot.tar"
    say "the chroot $(basename "$tarball") is kept in $own"
  else
    say "the chroot $(basename "$tarball") in $own is ready"
  fi
  $prepare_only && exit 0
  mkdir "$tree"
  tar -x -C "$tree" -f "$tarball" 2>"$work/unpack.log" || {
    full "$work/unpack.log" && die "the disk is full: the chroot could not be unpacked into this run's tmpfs of $run_size (QUORVEL_RUN_SIZE)"
    die "the chroot $tarball could not be unpacked: $(cat "$work/unpack.log")"
  }
else
  make_chroot "$tree"
fi

# --- The run ------------------------------------------------------------------

# inside LIMIT CMD: runs a bash command in the run's chroot, in a clean
# environment but for MAKEFLAGS (every core, where it is not set).
inside() {
  sandboxed bwrap --bind "$tree" / --proc /proc --dev /dev \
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

mkdir -p "$tree/build/tree" "$tree/build/lib"
(cd "$root" && tar -c --exclude=./.git --exclude='./*.Rcheck' --exclude='./quorvel_*.tar.gz' \
  --exclude='./src/*.o' --exclude='./src/*.so' .) | tar -x -C "$tree/build/tree" 2>"$work/copy.log" || {
  full "$work/copy.log" && die "the disk is full: the source tree could not be copied into this run's tmpfs of $run_size (QUORVEL_RUN_SIZE)"
  die "the source tree could not be copied in: $(cat "$work/copy.log")"
}

step version 'Rscript -e "cat(R.version.string)"; . /etc/os-release;
  echo " on $PRETTY_NAME, $(dpkg --print-architecture)"'
sed "s|^|[$label] |" "$work/version.log"
step set-up "cd tree && Rscript tools/setup.R"
if [ -n "$identity" ]; then
  step identity "cd tree && Rscript tools/lib/identity.R --lib /build/lib --inputs $identity ${expect:+--expect $expect}"
  grep -E "^identity" "$work/identity.log" | sed "s|^|[$label] |"
fi
step tests "cd tree && Rscript tools/run-tests.R"
grep -E "^testing with " "$work/tests.log" | sed "s|^|[$label] |"
# The suite's own count, last.
tail -n 1 "$work/tests.log" | sed "s|^|[$label] |"
if $check; then
  step check "R CMD build --no-manual tree >build.out 2>&1 || { cat build.out; exit 1; }
    R CMD check --as-cran --no-manual --no-tests quorvel_*.tar.gz >check.out 2>&1 || true
    Rscript tree/.ci/check-log.R quorvel.Rcheck/00check.log"
  sed -n -e 's/^\* using R version /R version /p' -e '/^Status: /p' -e '/^R CMD check: /p' \
    "$work/check.log" | sed "s|^|[$label] |"
fi
