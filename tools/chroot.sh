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
#     --dir DIR     the chroot: made in DIR when DIR is missing or empty,
#                   reused as it is when it is ready (no debootstrap, no apt);
#                   without --dir, a temporary one removed at the end
#     --arch ARCH   its architecture, when not this machine's: arm64 runs
#                   under qemu-user (qemu-user-static and binfmt-support,
#                   installed when missing)
#     --prepare     make the chroot ready, and stop there
#     --no-check    the set-up and the test command, without R CMD check
#
#   bash tools/chroot.sh arm64 [--dir DIR] stands for
#   bash tools/chroot.sh --arch arm64 --no-check bookworm [--dir DIR]
#
# Nothing outside the chroot's directory changes, but that /proc is mounted
# in it while it runs (unmounted on every way out), and, for a foreign
# architecture, that binfmt_misc is mounted and qemu's entry enabled while it
# runs where they were not. Each step says how long it took.
set -euo pipefail

usage() {
  sed -n '9,23p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

suite="" dir="" arch="" prepare_only=false check=true
while [ "$#" -gt 0 ]; do
  case "$1" in
    --dir) dir=${2:?}; shift 2 ;;
    --arch) arch=${2:?}; shift 2 ;;
    --prepare) prepare_only=true; shift ;;
    --no-check) check=false; shift ;;
    arm64) suite=bookworm arch=arm64 check=false; shift ;;
    -*) usage ;;
    *) [ -z "$suite" ] || usage; suite=$1; shift ;;
  esac
done
[ -n "$suite" ] || usage
[ "$(id -u)" -eq 0 ] || { echo "chroot: needs root (debootstrap, chroot, mount)"; exit 1; }
host_arch=$(dpkg --print-architecture)
arch=${arch:-$host_arch}
root=$(cd "$(dirname "$0")/.." && pwd)
label="$suite/$arch"

# What the runs need, besides what r-base-dev brings (compilers, make).
packages=(r-base-dev r-cran-rcpp r-cran-testthat pandoc qpdf tidy)

temporary_dir=false mounted_proc=false copy="" inside=""
mounted_binfmt=false enabled_binfmt=false
cleanup() {
  local status=$?
  set +e
  if [ -n "$dir" ] && [ -d "$dir" ]; then
    [ "$status" -eq 0 ] || stop_processes
    if $mounted_proc; then
      umount "$dir/proc" 2>/dev/null || umount -l "$dir/proc"
    fi
    if [ -n "$copy" ]; then
      rm -rf "$copy"
      # The set-up installs quorvel into the chroot's own library; a chroot
      # kept for reuse is left as it was made.
      rm -rf "$dir/usr/local/lib/R/site-library/quorvel"
    fi
    if $temporary_dir && ! mountpoint -q "$dir/proc"; then
      rm -rf --one-file-system "$dir"
    fi
  fi
  if $enabled_binfmt; then update-binfmts --disable "qemu-$(qemu_name)" >/dev/null 2>&1; fi
  if $mounted_binfmt; then umount /proc/sys/fs/binfmt_misc; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Stops whatever still runs inside the chroot after a run cut short or
# failed (R processes left behind would keep /proc busy): the processes
# whose root directory is the chroot's, each by its id.
stop_processes() {
  local signal pids
  for signal in TERM KILL; do
    pids=$(chroot_pids)
    [ -n "$pids" ] || return 0
    # shellcheck disable=SC2086
    kill "-$signal" $pids 2>/dev/null || true
    sleep 1
  done
}
chroot_pids() {
  local p real
  real=$(readlink -f "$dir")
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$real" ] && echo "${p#/proc/}"
  done
  return 0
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

# Installs host packages that are missing, with the host's apt.
host_install() {
  export DEBIAN_FRONTEND=noninteractive
  local lock="-oDPkg::Lock::Timeout=300"
  apt-get install -y -qq --no-install-recommends "$lock" "$@" >/dev/null 2>&1 || {
    apt-get update -qq "$lock"
    apt-get install -y -qq --no-install-recommends "$lock" "$@" >/dev/null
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

# Whether DIR holds a finished chroot with every package the runs need,
# read from its own dpkg database (nothing inside is run).
ready() {
  [ -f "$dir/var/lib/dpkg/status" ] && [ ! -d "$dir/debootstrap" ] || return 1
  local installed
  installed=$(dpkg-query --admindir="$dir/var/lib/dpkg" -W -f='${db:Status-Abbrev}\n' \
    "${packages[@]}" 2>/dev/null | grep -c '^ii' || true)
  [ "$installed" -eq "${#packages[@]}" ]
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

mount_proc() {
  if ! mountpoint -q "$dir/proc"; then
    mount -t proc proc "$dir/proc"
    mounted_proc=true
  fi
}
unmount_proc() {
  if $mounted_proc; then
    umount "$dir/proc"
    mounted_proc=false
  fi
}

# in_chroot CMD: runs a bash command inside, in a clean environment but for
# MAKEFLAGS (every core, where it is not set); once the tree is copied in,
# with temporary files beside it, so that they go with it (R leaves its own
# behind where it is killed).
in_chroot() {
  chroot "$dir" /usr/bin/env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TMPDIR="${inside:-}/tmp" DEBIAN_FRONTEND=noninteractive \
    MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}" \
    _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=FALSE \
    /bin/bash -c "$1"
}

# step NAME CMD: runs CMD inside, its output kept in the copy's NAME.log,
# and says how long it took; shows the whole log where CMD fails.
step() {
  local start=$SECONDS status=0
  in_chroot "$2" >"$copy/$1.log" 2>&1 || status=$?
  echo "[$label] $1: $((SECONDS - start)) s"
  if [ "$status" -ne 0 ]; then
    cat "$copy/$1.log"
    exit "$status"
  fi
}

make_chroot() {
  if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
    echo "[$label] $dir is neither empty nor a ready chroot; remove it or name another"
    exit 1
  fi
  command -v debootstrap >/dev/null || host_install debootstrap
  local uri
  uri=$(archive_uri) || true
  [ -n "$uri" ] || { echo "[$label] no Debian archive found in this machine's apt sources"; exit 1; }
  case "$uri" in
    http://* | https://*) ;;
    *) echo "[$label] the apt sources' archive is not reachable over http(s)"; exit 1 ;;
  esac
  foreign_binaries
  mkdir -p "$dir"

  local start=$SECONDS out
  out=$(debootstrap --variant=minbase --arch="$arch" --include=ca-certificates \
    "$suite" "$dir" "$uri" 2>&1) || { echo "$out"; exit 1; }
  echo "[$label] debootstrap: $((SECONDS - start)) s"

  start=$SECONDS
  echo "deb $uri $suite main" >"$dir/etc/apt/sources.list"
  # The archive may be a snapshot whose Release files are past their
  # Valid-Until date (unstable's, in the one this was written against).
  cat >"$dir/etc/apt/apt.conf.d/90quorvel" <<'APT'
Acquire::Check-Valid-Until "false";
APT::Install-Recommends "false";
APT
  mount_proc
  out=$(in_chroot "apt-get update -qq && apt-get install -y -qq ${packages[*]} && apt-get clean" 2>&1) ||
    { echo "$out"; exit 1; }
  unmount_proc
  echo "[$label] apt: $((SECONDS - start)) s"
}

if [ -z "$dir" ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-chroot.XXXXXX")
  temporary_dir=true
fi
mkdir -p "$dir"
dir=$(readlink -f "$dir")
if ready; then
  foreign_binaries
  echo "[$label] the chroot in $dir is ready"
else
  make_chroot
fi
$prepare_only && exit 0

mount_proc
copy=$(mktemp -d "$dir/tmp/quorvel.XXXXXX")
inside=${copy#"$dir"}
mkdir "$copy/tree" "$copy/tmp"
(cd "$root" && tar -c --exclude=./.git --exclude='./*.Rcheck' --exclude='./quorvel_*.tar.gz' \
  --exclude='./src/*.o' --exclude='./src/*.so' .) | tar -x -C "$copy/tree"

in_chroot 'Rscript -e "cat(R.version.string)"; . /etc/os-release;
  echo " on $PRETTY_NAME, $(dpkg --print-architecture)"' | sed "s|^|[$label] |"

step set-up "cd $inside/tree && Rscript tools/setup.R"
step tests "cd $inside/tree && Rscript tools/run-tests.R"
grep -E "^testing with " "$copy/tests.log" | sed "s|^|[$label] |"
# The suite's own count, last.
tail -n 1 "$copy/tests.log" | sed "s|^|[$label] |"

if $check; then
  step check "cd $inside && R CMD build --no-manual tree >build.out 2>&1 || { cat build.out; exit 1; }
    R CMD check --as-cran --no-manual quorvel_*.tar.gz >check.out 2>&1 || true
    Rscript tree/.ci/check-log.R quorvel.Rcheck/00check.log"
  sed -n -e 's/^\* using R version /R version /p' -e '/^Status: /p' -e '/^R CMD check: /p' \
    "$copy/check.log" | sed "s|^|[$label] |"
fi
