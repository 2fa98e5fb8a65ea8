#!/usr/bin/env bash
# Builds the package for 64-bit Windows as R 4.2 and later build it, with
# mingw-w64's UCRT toolchain, and loads it under wine, as far as a Linux
# machine can go without a Windows R:
#
# - makes a Debian 13 tree with mmdebstrap, from the archive apt has
#   configured, holding g++-mingw-w64-ucrt64 (Debian 12's mingw-w64 links
#   msvcrt.dll), and runs the build in it with bubblewrap;
# - there, make (tools/lib/windows/Makefile) compiles every unit of src/
#   with the package's own flags (from the Makevars.ucrt, Makevars.win or
#   Makevars R on Windows would read) and a caller of quorvel.h, each with
#   -std=gnu++17 -O2 -Wall -Wextra against R's and Rcpp's headers, included
#   as system headers; links the units into quorvel.dll as R links a
#   package on Windows, the caller into caller.dll, both against an import
#   library for R.dll made from what Linux's libR.so exports and with the
#   runtime linked in; and builds load.exe (tools/lib/windows/load.c) and a
#   stub R.dll. It fails on a warning or error in the package's own files
#   (any file but R's and Rcpp's headers) and on an undefined symbol;
# - fails on an import from any DLL but R.dll, KERNEL32.dll and the UCRT's
#   (api-ms-win-crt-*.dll, ucrtbase.dll): msvcrt.dll among them;
# - says where quorvel.dll's exp comes from, as its linker traced it, and
#   fails unless load.exe's comes from the same place;
# - under wine, beside the stub R.dll, runs load.exe: the package's 1,152
#   check inputs and 10^6 random ones through the plain-doubles function,
#   directly and through caller.dll, each held to base R's bits on Linux
#   where exp does not matter and to R's formula with that exp elsewhere;
#   fails on load.exe's non-zero exit, whatever it printed.
#
# HOME, TMPDIR, the XDG directories and the wine prefix are inside the
# run's temporary directory, and wine runs in a PID namespace of its own
# with a /tmp of its own: when the run ends, no file and no process of it
# is left. It does not show that a Windows R loads the package: none runs
# here, R.dll's names are those of Linux's libR.so, and wine, with its own
# UCRT, stands in for Windows. Run from anywhere in the repository:
#
#   bash tools/windows-compile.sh              # the check
#   bash tools/windows-compile.sh --self-test  # the check, then its tests
#
# The self-test plants one fault for each check in a copy of the build and
# expects the check to fail on it, saying why: a call of getauxval() (the
# link), a unit with an unused variable (warnings), the DLL linked with
# -static-libgcc -static-libstdc++ alone (libwinpthread-1.dll) or against
# msvcrt.dll (imports), an exp of the DLL's own (exp's origin), a DLL that
# ends the process with status 3 as it unloads, after load.exe printed its
# results (the loader's status), and a result one bit off for 2 < x < 20 in
# the scalar loop under #ifdef _WIN32 (the bits).
#
# Needs mmdebstrap (as root, or with subordinate ids for its unshare mode),
# bwrap, Debian's wine64, the Debian archive, Rscript with Rcpp, g++ and
# GNU make.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lib=$root/tools/lib/windows

self_test=false
case "${1:-}" in
  "") ;;
  --self-test) self_test=true ;;
  *) echo "usage: bash tools/windows-compile.sh [--self-test]" >&2; exit 2 ;;
esac

for tool in mmdebstrap bwrap Rscript g++; do
  command -v "$tool" >/dev/null || { echo "windows: no $tool"; exit 1; }
done
# Debian's wine64 installs the loader outside PATH; its package wine adds
# the wrapper "wine".
wine=""
for w in "$(command -v wine64 || true)" /usr/lib/wine/wine64 "$(command -v wine || true)"; do
  if [ -n "$w" ] && [ -x "$w" ]; then wine=$w; break; fi
done
[ -n "$wine" ] || { echo "windows: no wine64 (install wine64)"; exit 1; }
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || { echo "windows: no wineserver beside $wine"; exit 1; }
{
  read -r r_include
  read -r libr
  read -r rcpp_include || true
} < <(Rscript -e 'cat(R.home("include"), file.path(R.home("lib"), "libR.so"),
                      system.file("include", package = "Rcpp"), sep = "\n")')
[ -n "$rcpp_include" ] || { echo "windows: Rcpp is not installed"; exit 1; }
[ -f "$libr" ] || { echo "windows: no $libr (R built without its shared library)"; exit 1; }
r_include=$(realpath "$r_include") rcpp_include=$(realpath "$rcpp_include") libr=$(realpath "$libr")

# Debian's archive, as apt here has it: the first source of this release's
# own suite, in either format.
. /etc/os-release
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
  sed -E 's/\[[^]]*\]//' | awk -v s="${VERSION_CODENAME:-}" '$1 == "deb" && $3 == s { print $2; exit }' || true)
[ -n "$mirror" ] || mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v s="${VERSION_CODENAME:-}" '
  /^URIs:/ { uri = $2 } /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == s) found = 1 }
  /^[[:space:]]*$/ { if (found) exit; uri = "" } END { if (found) print uri }' || true)
[ -n "$mirror" ] || { echo "windows: no Debian archive among apt's sources"; exit 1; }

work=$(mktemp -d)
# The tree's directories may be read-only to their owner.
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
mkdir -p "$work/home" "$work/tmp" "$work/run"
chmod 700 "$work/run"
export HOME=$work/home TMPDIR=$work/tmp XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/home/.config
export XDG_DATA_HOME=$work/home/.local/share XDG_CACHE_HOME=$work/home/.cache
export XDG_STATE_HOME=$work/home/.local/state
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko to install, and no display to ask on.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
start=$SECONDS
jobs=$(nproc 2>/dev/null || echo 2)

mkdir "$work/tree"
timeout 900 mmdebstrap --variant=apt --include=g++-mingw-w64-ucrt64,make,binutils trixie - "$mirror" \
  2>"$work/mmdebstrap.txt" | tar -x -C "$work/tree" --exclude='./dev/*' ||
  { tail -n 20 "$work/mmdebstrap.txt"; echo "windows: mmdebstrap could not make the Debian 13 tree"; exit 1; }
echo "windows: the Debian 13 tree with the UCRT toolchain made in $((SECONDS - start)) s"
# in_tree DIR COMMAND...: COMMAND in DIR, in the tree.
in_tree() {
  local dir=$1
  shift
  bwrap --bind "$work/tree" / --proc /proc --dev /dev --ro-bind "$r_include" "$r_include" \
    --ro-bind "$rcpp_include" "$rcpp_include" --ro-bind "$libr" "$libr" --ro-bind "$lib" "$lib" \
    --bind "$work" "$work" --unshare-all --die-with-parent --chdir "$dir" \
    env -i PATH=/usr/bin:/bin HOME="$HOME" TMPDIR="$TMPDIR" LC_ALL=C.UTF-8 "$@"
}

# The check inputs, each with base R's bits for it on Linux, and base R's
# bits beyond the cutoffs, for load.exe.
g++ -std=gnu++17 -I"$root/src" -o "$work/check-inputs" "$lib/check-inputs.cpp" "$root/src/kernel_tables.cpp"
"$work/check-inputs" | Rscript -e '
  stdin <- file("stdin")
  hex <- readLines(stdin)
  close(stdin)
  from_hex <- function(h) readBin(as.raw(strtoi(substring(rep(h, each = 8), seq(15, 1, -2), seq(16, 2, -2)),
                                                16L)), "double", length(h), endian = "little")
  to_hex <- function(x) vapply(x, function(e)
    paste(rev(as.character(writeBin(e, raw(), endian = "little"))), collapse = ""), "")
  f <- binomial()$linkinv
  writeLines(c(paste("beyond", paste(to_hex(f(c(-Inf, Inf))), collapse = " ")),
               paste(hex, to_hex(f(from_hex(hex))))))
' >"$work/expected.txt"

# A copy of the package's src/, inst/include/ and NAMESPACE, without what a
# build in place left there, to build in.
mkdir -p "$work/package/inst"
cp -R "$root/src" "$work/package/src"
cp -R "$root/inst/include" "$work/package/inst/include"
cp "$root/NAMESPACE" "$work/package/"
rm -f "$work"/package/src/*.{o,so,dll,d,diag}

# check LABEL [MAKE_VARIABLE=VALUE...]: the whole check of the build in
# $work/LABEL. Fails at the first check that fails, its last line saying
# which; set -e does not hold in it, as the self-test calls it in a
# condition.
check() {
  stage=""
  checks "$@" && return 0
  echo "windows: the check of $1 failed at: $stage"
  return 1
}
checks() {
  local label=$1 src=$work/$1/src
  shift
  local makevars="" name
  for name in Makevars.ucrt Makevars.win Makevars; do
    if [ -f "$src/$name" ]; then makevars=$name; break; fi
  done
  local status=0
  stage=build
  in_tree "$src" make -k -j"$jobs" -f "$lib/Makefile" LIB="$lib" MAKEVARS="$makevars" \
    R_INCLUDE="$r_include" RCPP_INCLUDE="$rcpp_include" LIBR="$libr" "$@" >"$work/$label.make" 2>&1 ||
    status=$?

  # Diagnostics open with FILE:LINE:COL: (or FILE:LINE:) and their kind.
  local diag own=0 foreign=0 units=0 found mine
  for diag in "$src"/*.diag; do
    units=$((units + 1))
    [ -s "$diag" ] || continue
    echo "windows: $(basename "$diag" .diag):"
    cat "$diag"
    found=$(grep -cE '^[^: ]+:[0-9]+(:[0-9]+)?: (warning|error|fatal error):' "$diag" || true)
    mine=$(grep -E '^[^: ]+:[0-9]+(:[0-9]+)?: (warning|error|fatal error):' "$diag" |
      grep -cvE "^($r_include|$rcpp_include)/" || true)
    own=$((own + mine)) foreign=$((foreign + found - mine))
  done
  echo "windows: $units units with $(in_tree "$src" x86_64-w64-mingw32ucrt-g++ -dumpfullversion)" \
    "(x86_64-w64-mingw32ucrt-g++): $own warnings or errors in the package's files, $foreign in R's or Rcpp's"
  if [ "$status" -ne 0 ]; then
    grep -v 'reference to exp$' "$work/$label.make"
    echo "windows: the build failed"
    return 1
  fi
  stage=warnings
  [ "$own" -eq 0 ] || return 1

  local dll bad=0
  stage=imports
  for dll in quorvel caller; do
    [ -s "$src/$dll.imports" ] || { echo "windows: objdump shows no import of $dll.dll"; return 1; }
    for name in $(cut -d ' ' -f 1 "$src/$dll.imports" | sort -u); do
      case "${name,,}" in
        r.dll) echo "windows: $dll.dll imports from $name:" \
                 $(awk -v d="$name" '$1 == d { print $2 }' "$src/$dll.imports") ;;
        kernel32.dll | api-ms-win-crt-*.dll | ucrtbase.dll)
          echo "windows: $dll.dll imports from $name: $(grep -c "^$name " "$src/$dll.imports") functions" ;;
        *)
          echo "windows: $dll.dll imports from $name, which is none of R.dll, KERNEL32.dll and the UCRT's:" \
            $(awk -v d="$name" '$1 == d { print $2 }' "$src/$dll.imports")
          bad=1 ;;
      esac
    done
  done
  [ "$bad" -eq 0 ] || return 1

  # Where the linker took exp from, as "archive(member)" or an object.
  local dll_exp load_exp
  stage=exp
  dll_exp=$(sed -n 's|^.*: \(.*\): definition of exp$|\1|p' "$src/quorvel.trace" | sed 's|^.*/||' | head -n 1)
  load_exp=$(sed -n 's|^.*: \(.*\): definition of exp$|\1|p' "$src/load.trace" | sed 's|^.*/||' | head -n 1)
  echo "windows: quorvel.dll takes exp from ${dll_exp:-nowhere}," \
    "imported from $(awk '$2 == "exp" { print $1 }' "$src/quorvel.imports" | grep . || echo "no DLL")"
  [ -n "$dll_exp" ] && [ "$dll_exp" = "$load_exp" ] ||
    { echo "windows: load.exe takes exp from ${load_exp:-nowhere}, not where quorvel.dll does"; return 1; }

  # The run, in the directory of the DLLs: Windows looks for a DLL's DLLs in
  # the directory of the program first. The prefix is made by the first run.
  # Each run has a PID namespace, whose processes all end with it, and a
  # /tmp of its own, where wine keeps its server's socket.
  local symbols
  symbols=$( { sed -n 's/^useDynLib(quorvel, *\([A-Za-z0-9_.]*\))$/\1/p' "$work/$label/NAMESPACE"
               grep -ho 'quorvel_[a-z0-9_]*_v1' "$work/$label/inst/include/quorvel.h"; } | sort -u | paste -sd ,)
  echo "windows: symbols asked of quorvel.dll: ${symbols//,/ }"
  cp "$work/expected.txt" "$src/"
  stage=load
  status=0
  timeout 600 bwrap --dev-bind / / --tmpfs /tmp --bind "$work" "$work" --unshare-pid --die-with-parent \
    --chdir "$src" bash -c '
      [ -d "$WINEPREFIX" ] || timeout 300 "$1" wineboot --init >wineboot.txt 2>&1 ||
        { echo "windows: wine could not make its prefix:"; cat wineboot.txt; exit 1; }
      status=0
      timeout 120 "$1" load.exe quorvel.dll caller.dll "$3" expected.txt 1000000 >load.txt || status=$?
      tr -d "\r" <load.txt
      [ "$status" -ne 124 ] || echo "windows: load.exe did not end within 120 s"
      timeout 60 "$2" -w
      exit "$status"' - "$wine" "$wineserver" "$symbols" >"$work/$label.load" 2>&1 || status=$?
  sed 's/^load: /windows: /' "$work/$label.load"
  [ "$status" -eq 0 ] || { echo "windows: the load under wine failed (exit status $status)"; return 1; }
  echo "windows: $label: builds, imports only from R.dll, KERNEL32.dll and the UCRT, loads, gives the bits, unloads"
}

status=0 stage=""
check package || status=$?
echo "windows: $((SECONDS - start)) s"
[ "$status" -eq 0 ] || exit 1
$self_test || exit 0

# plant LABEL: a copy of the package's build, objects and all, in
# $work/LABEL, its DLLs to be linked again.
plant() {
  cp -a "$work/package" "$work/$1"
  rm -f "$work/$1"/src/*.dll
}
# expect_failure LABEL STAGE PATTERN [MAKE_VARIABLE=VALUE...]: the check
# of $work/LABEL must fail at STAGE, with a line matching PATTERN (an
# extended regular expression) in its output.
expect_failure() {
  local label=$1 at=$2 pattern=$3 status=0
  shift 3
  check "$label" "$@" >"$work/$label.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ] && grep -qE "$pattern" "$work/$label.log" &&
     [ "$(tail -n 1 "$work/$label.log")" = "windows: the check of $label failed at: $at" ]; then
    echo "windows: self-test: $label: fails as it must: $(grep -E "$pattern" "$work/$label.log" | head -n 1)"
    return 0
  fi
  echo "windows: self-test: $label: the check did not fail at $at with /$pattern/; its output:"
  cat "$work/$label.log"
  return 1
}
failed=0
units=("$root"/src/*.cpp)
first_unit=$(basename "${units[0]}")

plant link
cat >>"$work/link/src/$first_unit" <<'CPP'

// Linux only: glibc's auxiliary vector.
extern "C" unsigned long getauxval(unsigned long type);
extern "C" unsigned long quorvel_hardware_capabilities() { return getauxval(16); }
CPP
expect_failure link build "undefined reference to .getauxval" || failed=1

plant warnings
cat >>"$work/warnings/src/$first_unit" <<'CPP'

int quorvel_planted_warning(int x) {
    int unused;
    return x;
}
CPP
expect_failure warnings warnings "^windows: .*: [1-9][0-9]* warnings or errors in the package's files" || failed=1

plant winpthread
expect_failure winpthread imports "imports from libwinpthread-1\\.dll, which" \
  LINK_RUNTIME="-static-libgcc -static-libstdc++" || failed=1

plant msvcrt
expect_failure msvcrt imports "imports from msvcrt\\.dll, which" LINK_EXTRA=-lmsvcrt-os || failed=1

plant exp
expect_failure exp exp "load\\.exe takes exp from .*, not where quorvel\\.dll does" \
  LINK_EXTRA="$lib/plant-exp.c" || failed=1

plant status
cat >>"$work/status/src/$first_unit" <<'CPP'

#ifdef _WIN32
#include <windows.h>

namespace {
struct ends_at_unload {
    ~ends_at_unload() { TerminateProcess(GetCurrentProcess(), 3); }
} at_unload;
} // namespace
#endif
CPP
expect_failure status load "the load under wine failed \\(exit status 3\\)" || failed=1

plant bits
sed -i 's|^\( *\)out\[i\] = t / (1.0 + t);$|&\n#ifdef _WIN32\n\1if (xi > 2 \&\& xi < 20) out[i] = __builtin_nextafter(out[i], 0.0);\n#endif|' \
  "$work/bits/src/kernels.h"
if grep -q '__builtin_nextafter' "$work/bits/src/kernels.h"; then
  expect_failure bits load "windows: [1-9][0-9]* give other bits than they must" || failed=1
else
  echo "windows: self-test: bits: the scalar loop of src/kernels.h is not where the plant expects it"
  failed=1
fi

echo "windows: with the self-test, $((SECONDS - start)) s"
[ "$failed" -eq 0 ]
