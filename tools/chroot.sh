#!/usr/bin/env bash
# Runs the README's set-up and test command, then R CMD check --as-cran with
# CI's log rule, on the R of another Debian release: in a chroot made with
# debootstrap from the Debian archive this machine's apt already uses, with
# Debian's r-base-dev, r-cran-rcpp and r-cran-testthat, and pandoc, qpdf and
# tidy for what the check checks. Needs root and a Debian host. Run from
# anywhere in the repository; the tree is copied in as it is, uncommitted
# changes included.
#
#   bash tools/chroot.sh [options] SUITE   SUITE: trixie (Debian 13), sid
#                                          (unstable), bookworm (Debian 12), ...
#     --dir DIR       the chroot: made in DIR when DIR is missing or empty,
#                     reused when this script made it and it is ready, made
#                     anew when this script began it and did not finish;
#                     any other DIR is refused, and so is /. Without --dir,
#                     a temporary one removed at the end
#     --arch ARCH     its architecture, when not this machine's: arm64 runs
#                     under qemu-user (qemu-user-static and binfmt-support,
#                     installed when missing)
#     --archive URI   the Debian archive to make it from (default:
#                     QUORVEL_ARCHIVE, else the one this machine's apt uses)
#     --prepare       make the chroot ready, and stop there
#     --no-check      the set-up and the test command, without R CMD check
#     --identity N    the set-up, then tools/identity.R on N inputs against
#                     the package the set-up installed, instead of the test
#                     command and the check
#     --expect K      with --identity: the kernel the run must choose
#
#   bash tools/chroot.sh arm64 [--dir DIR] stands for
#   bash tools/chroot.sh --arch arm64 --no-check bookworm [--dir DIR]
#
# Exit status: 0 when all went through, 75 when the archive could not be
# reached after its retries (said in one line), 1 on any other failure.
#
# Everything that runs in the chroot (debootstrap's second stage, apt, R)
# runs in a PID and mount namespace of its own, with its own /proc mounted
# in the chroot: it is stopped, and that /proc goes, when this script ends
# by any way, SIGKILL included; nothing else is ever signalled. A chroot this
# script makes carries the file .quorvel-chroot, by which it knows its own.
# Runs that share a kept chroot each work in a copy of their own, and one
# waits while another makes the chroot. Nothing outside the chroot's
# directory changes, but that for a foreign architecture binfmt_misc is
# mounted and qemu's entry enabled while it runs where they were not. Each
# step says how long it took, and each has a time limit.
set -euo pipefail

usage() {
  sed -n '10,30p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

suite="" dir="" arch="" archive=${QUORVEL_ARCHIVE:-} prepare_only=false check=true
identity="" expect=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --dir) dir=${2:?}; shift 2 ;;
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

# Where the chroot is, decided before anything else happens: / in any
# spelling (a symlink to it, "." run from it) is refused here.
if [ -n "$dir" ]; then
  dir=$(realpath -m -- "$dir")
  if [ "$dir" = / ]; then say "--dir resolves to /, which is refused"; exit 1; fi
  if [ -e "$dir" ] && [ ! -d "$dir" ]; then say "$dir is not a directory"; exit 1; fi
fi
[ "$(id -u)" -eq 0 ] || { say "needs root (debootstrap, chroot, mount)"; exit 1; }
root=$(cd "$(dirname "$0")/.." && pwd)

# What the runs need, besides what r-base-dev brings (compilers, make).
packages="r-base-dev r-cran-rcpp r-cran-testthat pandoc qpdf tidy"
# The time limits, in seconds: of one attempt at debootstrap or at apt, and
# of each step of a run. wget's (debootstrap's) and apt's own limits on a
# single file come on top of these, in the settings further down.
debootstrap_limit=900 apt_limit=1200 step_limit=${QUORVEL_STEP_LIMIT:-3600}
# Attempts at debootstrap and at apt, and the waits between them.
backoff=(30 90)

temporary_dir=false copy="" inside="" worker=""
mounted_binfmt=false enabled_binfmt=false
# Files of the run's own, all in the chroot's directory, so that a run
# killed with SIGKILL leaves nothing elsewhere: while the chroot is made, the
# output of an attempt, wget's settings and unshare's messages in a scratch
# directory beside the chroot's own (made anew with it where the run is
# killed); for a run, unshare's messages in its copy (removed at the next
# use of the chroot).
scratch="" output="" WGETRC="" unshare_log=/dev/null
cleanup() {
  local status=$?
  set +e
  stop_worker
  [ -z "$scratch" ] || rm -rf "$scratch"
  [ -z "$copy" ] || rm -rf --one-file-system "$copy"
  if $temporary_dir; then rm -rf --one-file-system "$dir"; fi
  if $enabled_binfmt; then update-binfmts --disable "qemu-$(qemu_name)" >/dev/null 2>&1; fi
  if $mounted_binfmt; then umount /proc/sys/fs/binfmt_misc; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# isolated CMD...: runs CMD (a function of this script) in a PID and mount
# namespace of its own, and waits for it. unshare gets SIGKILL when this
# script dies, by any signal (setpriv's parent-death signal), and kills the
# namespace's first process as it dies itself; the kernel then kills every
# process left in the namespace, and the namespace's mounts go with the last
# of them. In the background, so that a signal to this script is handled
# while it waits.
# unshare's own messages go to a file of their own, shown where it fails on
# its own: stopped from here, it says that its child died of SIGKILL.
isolated() {
  export dir label copy inside suite arch packages identity expect check step_limit
  [ -z "$WGETRC" ] || export WGETRC
  export -f mount_proc in_chroot step ns_debootstrap ns_apt ns_run say
  setpriv --pdeathsig KILL \
    unshare --fork --pid --mount --propagation private --kill-child \
    bash -c 'exec 2>&3 3>&-; set -euo pipefail; "$@"' _ "$@" 3>&2 2>"$unshare_log" &
  worker=$!
  local status=0
  wait "$worker" || status=$?
  worker=""
  [ "$status" -eq 0 ] || cat "$unshare_log" >&2
  return "$status"
}

# Stops the namespace by its first process, unshare's child: the kernel kills
# every other process in it, and unshare's wait returns once all are gone.
stop_worker() {
  [ -n "$worker" ] || return 0
  local init
  init=$(children_of "$worker")
  # shellcheck disable=SC2086
  if [ -n "$init" ]; then kill -KILL $init 2>/dev/null; else kill -KILL "$worker" 2>/dev/null; fi
  wait "$worker" 2>/dev/null
  worker=""
}
children_of() {
  local s stat fields
  for s in /proc/[0-9]*/stat; do
    # The parent's id is the second field after the command's closing
    # parenthesis (a command may hold spaces and parentheses of its own).
    read -r stat 2>/dev/null <"$s" || continue
    read -r -a fields <<<"${stat##*) }"
    if [ "${fields[1]:-}" = "$1" ]; then s=${s#/proc/}; echo "${s%/stat}"; fi
  done
}

# The name qemu-user gives the architecture.
qemu_name() {
  case "$arch" in
    arm64) echo aarch64 ;;
    armhf | armel) echo arm ;;
    ppc64el) echo ppc64le ;;
    i386) echo i386 ;;
    *) echo "$arch" ;;
  esac
}

# Installs host packages that are missing, with the host's apt, retrying
# files that fail to come.
host_install() {
  export DEBIAN_FRONTEND=noninteractive
  local opts=(-oDPkg::Lock::Timeout=300 -oAcquire::Retries=5 -oAcquire::http::Timeout=30
              -oAcquire::https::Timeout=30)
  apt-get install -y -qq --no-install-recommends "${opts[@]}" "$@" >/dev/null 2>&1 || {
    apt-get update -qq "${opts[@]}"
    apt-get install -y -qq --no-install-recommends "${opts[@]}" "$@" >/dev/null
  }
}

# The URI of the Debian archive this machine's apt uses: the first enabled
# source of type deb for the machine's own suite, in the one-line format
# (sources.list, sources.list.d/*.list) or in deb822 (sources.list.d/*.sources).
archive_uri() {
  local codename files=()
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || return 1
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && files+=("$f")
  done
  {
    if [ "${#files[@]}" -gt 0 ]; then
      sed -e 's/#.*//' "${files[@]}" | awk -v suite="$codename" '
        $1 == "deb" {
          i = 2
          if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
          if ($(i + 1) == suite) print $i
        }'
    fi
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      grep -v '^#' "$f" | awk -v suite="$codename" '
        function has(list, word,   n, k, w) {
          n = split(list, w, /[ \t]+/)
          for (k = 1; k <= n; k++) if (w[k] == word) return 1
          return 0
        }
        BEGIN { RS = ""; FS = "\n" }
        {
          delete value
          key = ""
          for (i = 1; i <= NF; i++) {
            if ($i ~ /^[ \t]/) { value[key] = value[key] " " $i; continue }
            key = tolower(substr($i, 1, index($i, ":") - 1))
            value[key] = substr($i, index($i, ":") + 1)
          }
          if (has(value["types"], "deb") && has(value["suites"], suite) &&
              tolower(value["enabled"]) !~ /no/) {
            split(value["uris"], uri, /[ \t]+/)
            for (k = 1; k in uri; k++) if (uri[k] != "") { print uri[k]; break }
          }
        }'
    done
  } | head -n 1
}

# Whether the suite's Release file can be fetched: wget's tries wait 1, 2,
# ... 8 s between them, a refused connection included.
reachable() {
  wget -q --spider --tries=6 --waitretry=8 --retry-connrefused --timeout=20 \
    "$archive/dists/$suite/Release" 2>/dev/null
}
unreachable() {
  say "left out: the Debian archive at $archive cannot be reached${1:+ ($1)}"
  exit 75
}

# The marker: its first line says what the chroot is for, its second whether
# it is finished ("ready") or being made ("making").
marker() { echo "$dir/.quorvel-chroot"; }
marker_for="made by quorvel's tools/chroot.sh for $label"
set_state() { printf '%s\n%s\n' "$marker_for" "$1" >"$(marker)"; }

# Whether DIR holds a finished chroot with every package the runs need,
# read from its own dpkg database (nothing inside is run).
ready() {
  [ "$(sed -n 2p "$(marker)")" = ready ] || return 1
  [ -f "$dir/var/lib/dpkg/status" ] && [ ! -d "$dir/debootstrap" ] || return 1
  local installed
  # shellcheck disable=SC2086
  installed=$(dpkg-query --admindir="$dir/var/lib/dpkg" -W -f='${db:Status-Abbrev}\n' \
    $packages 2>/dev/null | grep -c '^ii' || true)
  [ "$installed" -eq "$(wc -w <<<"$packages")" ]
}

# Empties a chroot this script began, its marker kept. Stops at anything
# mounted inside rather than cross into it.
wipe() {
  find "$dir" -mindepth 1 -maxdepth 1 ! -name .quorvel-chroot ! -name .quorvel-making \
    -exec rm -rf --one-file-system {} +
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

# --- What runs in the namespace (see isolated) -------------------------------

mount_proc() { mount -t proc proc "$dir/proc"; }

# in_chroot CMD: runs a bash command inside, in a clean environment but for
# MAKEFLAGS (every core, where it is not set), with the time limit of a step;
# once the tree is copied in, with temporary files and the library the set-up
# installs into beside it, so that they go with it (R leaves its own temporary
# files behind where it is killed) and runs sharing the chroot keep apart.
# The locks this script holds stay outside.
in_chroot() {
  timeout --kill-after=30 "${2:-$step_limit}" chroot "$dir" /usr/bin/env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TMPDIR="${inside:-}/tmp" DEBIAN_FRONTEND=noninteractive \
    ${inside:+R_LIBS="$inside/lib"} MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}" \
    _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=FALSE \
    /bin/bash -c "$1" 8>&- 9>&-
}

# step NAME CMD: runs CMD inside, its output kept in the copy's NAME.log,
# and says how long it took; shows the whole log where CMD fails.
step() {
  local start=$SECONDS status=0
  in_chroot "$2" >"$copy/$1.log" 2>&1 || status=$?
  say "$1: $((SECONDS - start)) s"
  if [ "$status" -ne 0 ]; then
    [ "$status" -ne 124 ] || say "$1: stopped at its time limit of $step_limit s"
    cat "$copy/$1.log"
    exit "$status"
  fi
}

# ns_debootstrap ARCHIVE LIMIT
ns_debootstrap() {
  timeout --kill-after=30 "$2" debootstrap --variant=minbase --arch="$arch" \
    --include=ca-certificates "$suite" "$dir" "$1" 8>&- 9>&-
}

# ns_apt LIMIT
ns_apt() {
  mount_proc
  in_chroot "apt-get update -qq && apt-get install -y -qq $packages && apt-get clean" "$1"
}

ns_run() {
  mount_proc
  in_chroot 'Rscript -e "cat(R.version.string)"; . /etc/os-release;
    echo " on $PRETTY_NAME, $(dpkg --print-architecture)"' | sed "s|^|[$label] |"
  step set-up "cd $inside/tree && Rscript tools/setup.R"
  if [ -n "$identity" ]; then
    step identity "cd $inside/tree && Rscript tools/identity.R --lib $inside/lib \
      --inputs $identity ${expect:+--expect $expect}"
    grep -E "^identity" "$copy/identity.log" | sed "s|^|[$label] |"
    return 0
  fi
  step tests "cd $inside/tree && Rscript tools/run-tests.R"
  grep -E "^testing with " "$copy/tests.log" | sed "s|^|[$label] |"
  # The suite's own count, last.
  tail -n 1 "$copy/tests.log" | sed "s|^|[$label] |"
  if [ "$check" = true ]; then
    step check "cd $inside && R CMD build --no-manual tree >build.out 2>&1 || { cat build.out; exit 1; }
      R CMD check --as-cran --no-manual quorvel_*.tar.gz >check.out 2>&1 || true
      Rscript tree/.ci/check-log.R quorvel.Rcheck/00check.log"
    sed -n -e 's/^\* using R version /R version /p' -e '/^Status: /p' -e '/^R CMD check: /p' \
      "$copy/check.log" | sed "s|^|[$label] |"
  fi
}

# --- Making the chroot --------------------------------------------------------

# attempts NAME LIMIT CMD...: CMD (a namespace function, given LIMIT) until it
# succeeds, with waits between; on the last failure, leaves the run out where
# the archive cannot be reached or every attempt ran out of time, and fails
# with CMD's output otherwise. begin_attempt runs before each attempt.
attempts() {
  local name=$1 limit=$2 start=$SECONDS n status timed_out=0
  shift 2
  for n in 0 1 2; do
    if [ "$n" -gt 0 ]; then
      say "$name failed (status $status), again in ${backoff[n - 1]} s"
      sleep "${backoff[n - 1]}"
    fi
    begin_attempt
    status=0
    isolated "$@" "$limit" >"$output" 2>&1 || status=$?
    if [ "$status" -eq 0 ]; then
      say "$name: $((SECONDS - start)) s"
      return 0
    fi
    # timeout's own status, or KILL's where the command outlived TERM.
    [ "$status" -ne 124 ] && [ "$status" -ne 137 ] || timed_out=$((timed_out + 1))
  done
  reachable || unreachable "after 3 attempts at $name"
  [ "$timed_out" -lt 3 ] || unreachable "$name ran out of its $limit s three times"
  say "$name failed (status $status):"
  cat "$output"
  exit 1
}

make_chroot() {
  # debootstrap brings wget, which tells whether the archive answers.
  command -v wget >/dev/null || host_install debootstrap
  if [ -z "$archive" ]; then
    archive=$(archive_uri) || true
    [ -n "$archive" ] || { say "no Debian archive found in this machine's apt sources"; exit 1; }
  fi
  case "$archive" in
    http://* | https://*) ;;
    *) say "the archive $archive is not reachable over http(s)"; exit 1 ;;
  esac
  archive=${archive%/}
  reachable || unreachable
  command -v debootstrap >/dev/null || host_install debootstrap
  foreign_binaries

  rm -rf "$dir/.quorvel-making"
  scratch="$dir/.quorvel-making"
  mkdir "$scratch"
  output="$scratch/output" WGETRC="$scratch/wgetrc" unshare_log="$scratch/unshare.log"
  # wget's own defaults allow 20 tries of 900 s for each file.
  printf '%s\n' "tries = 4" "timeout = 30" "waitretry = 10" "retry_connrefused = on" >"$WGETRC"
  set_state making
  begin_attempt() { wipe; }
  attempts debootstrap "$debootstrap_limit" ns_debootstrap "$archive"

  echo "deb $archive $suite main" >"$dir/etc/apt/sources.list"
  # The archive may be a snapshot whose Release files are past their
  # Valid-Until date (unstable's, in the one this was written against).
  # Retries back off on their own; each file has 30 s without data.
  cat >"$dir/etc/apt/apt.conf.d/90quorvel" <<'APT'
Acquire::Check-Valid-Until "false";
APT::Install-Recommends "false";
Acquire::Retries "5";
Acquire::http::Timeout "30";
Acquire::https::Timeout "30";
APT
  begin_attempt() { :; }
  attempts apt "$apt_limit" ns_apt
  rm -rf "$scratch"
  scratch="" unshare_log=/dev/null
  set_state ready
}

# --- The run ------------------------------------------------------------------

if [ -z "$dir" ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-chroot.XXXXXX")
  temporary_dir=true
fi
if [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
  if [ ! -f "$(marker)" ]; then
    say "$dir was not made by this script (it has no .quorvel-chroot) and is not empty; remove it or name another"
    exit 1
  fi
  if [ "$(sed -n 1p "$(marker)")" != "$marker_for" ]; then
    say "$dir holds another chroot ($(sed -n 1p "$(marker)" | sed 's/.* for //')); name another"
    exit 1
  fi
else
  mkdir -p "$dir"
  set_state making
fi

# A shared lock while the chroot is used, an exclusive one while it is made:
# a run never sees a chroot half-made by another, nor is its chroot made
# anew under it.
exec 9<"$(marker)"
flock -s 9
if ready; then
  foreign_binaries
  say "the chroot in $dir is ready"
else
  flock -x 9
  if ready; then
    foreign_binaries
  else
    if [ -n "$(find "$dir" -mindepth 1 -maxdepth 1 ! -name .quorvel-chroot -print -quit)" ]; then
      say "$dir was left half-made: making it anew"
    fi
    make_chroot
  fi
  flock -s 9
fi

# A kept chroot's copies whose runs ended without removing them (SIGKILL):
# each run holds its copy's lock while it lives, and the lock gets its name
# only once held.
for old in "$dir"/tmp/quorvel.*; do
  [ -f "$old/.lock" ] || continue
  flock -n -x "$old/.lock" rm -rf --one-file-system "$old" 2>/dev/null || true
done
$prepare_only && exit 0

copy=$(mktemp -d "$dir/tmp/quorvel.XXXXXX")
exec 8>"$copy/.lock-taking"
flock -x 8
mv "$copy/.lock-taking" "$copy/.lock"
inside=${copy#"$dir"}
mkdir "$copy/tree" "$copy/tmp" "$copy/lib"
unshare_log="$copy/unshare.log"
(cd "$root" && tar -c --exclude=./.git --exclude='./*.Rcheck' --exclude='./quorvel_*.tar.gz' \
  --exclude='./src/*.o' --exclude='./src/*.so' .) | tar -x -C "$copy/tree"

isolated ns_run
