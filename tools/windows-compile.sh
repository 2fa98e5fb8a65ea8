#!/usr/bin/env bash
# Builds the package for 64-bit Windows with mingw-w64 and loads it under
# wine, as far as a Linux machine can go without a Windows R:
#
# - compiles every unit of src/ with the package's own flags (PKG_CPPFLAGS
#   and PKG_CXXFLAGS of src/Makevars, or of the Makevars.win or
#   Makevars.ucrt that R on Windows would read first; include directories
#   relative to src/, as R takes them), and a caller of quorvel.h built
#   elsewhere, each with -std=gnu++17 -O2 -Wall -Wextra against R's and
#   Rcpp's headers. A warning or error located in the package's own files
#   (src/, inst/include, the caller) fails. R's and Rcpp's headers are
#   included as system headers, as the package cannot change them: their own
#   warnings are silenced, and any other diagnostic located in them is shown
#   but not counted;
# - makes an import library for R.dll from the symbols Linux's libR.so
#   exports (its data, R_NilValue among them, marked DATA), and links the
#   units into quorvel.dll as R links a package on Windows, with the .def of
#   the objects' global symbols that R's make rules write (no .refptr.* or
#   .weak.* ones), and the caller into caller.dll the same way. Both link
#   the C and C++ runtime statically: a Windows R brings no DLL of gcc's,
#   and with -static-libgcc -static-libstdc++ alone libstdc++ still needs
#   libwinpthread-1.dll. An undefined symbol, a call of something only Linux
#   has, fails the link;
# - shows what each DLL imports, and fails on an import from any DLL but
#   R.dll and the two every Windows has, KERNEL32.dll and msvcrt.dll;
# - under wine, in a prefix made for the run, beside a stub R.dll whose
#   functions end the process when called (R_FindSymbol alone answers, from
#   quorvel.dll's exports), a small load.exe loads both DLLs, finds the
#   .Call entry points of NAMESPACE and the _v1 functions of quorvel.h,
#   calls the plain-doubles function that quorvel_prepare_v1() returns, and
#   the same through the header's lookup in caller.dll, and unloads both.
#   Where the result does not depend on exp (0, beyond the cutoffs, the
#   infinities, NaN and NA with their payloads) the bits must be those of
#   base R on Linux; at -30, -1, 1 and 30, those of R's formula with the exp
#   that load.exe links, which must be the one quorvel.dll links (with
#   Debian's mingw-w64, libmingwex's own, not msvcrt's).
#
# It does not show that a Windows R loads the package: none runs here,
# R.dll's names are those of Linux's libR.so, Debian's mingw-w64 links
# msvcrt where R 4.2 and later on Windows use UCRT, and wine stands in for
# Windows. Run from anywhere in the repository:
#
#   bash tools/windows-compile.sh              # the check
#   bash tools/windows-compile.sh --self-test  # the check, then its tests
#
# The self-test plants a fault in each of three copies and expects the check
# to fail on it where it must: a call of getauxval() added to a unit of a
# copy of src/ (the link), the DLL linked with -static-libgcc
# -static-libstdc++ alone (the imports), and a static constructor that calls
# abort() added to a unit of a copy of src/ (the load).
#
# Needs x86_64-w64-mingw32-g++ and -gcc (Debian: g++-mingw-w64-x86-64-posix,
# which brings binutils-mingw-w64-x86-64's dlltool, nm and objdump),
# preferring the posix thread model, which Rtools uses; Debian's wine64;
# Rscript, GNU make and Rcpp.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

self_test=false
case "${1:-}" in
  "") ;;
  --self-test) self_test=true ;;
  *) echo "usage: bash tools/windows-compile.sh [--self-test]" >&2; exit 2 ;;
esac

cxx="" cc=""
for c in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++; do
  if command -v "$c" >/dev/null; then cxx=$c; cc=${c/g++/gcc}; break; fi
done
[ -n "$cxx" ] || { echo "windows: no x86_64-w64-mingw32-g++ (install g++-mingw-w64-x86-64-posix)"; exit 1; }
for tool in dlltool nm objdump; do
  command -v "x86_64-w64-mingw32-$tool" >/dev/null ||
    { echo "windows: no x86_64-w64-mingw32-$tool (install binutils-mingw-w64-x86-64)"; exit 1; }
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
[ -n "$r_include" ] || { echo "windows: Rscript does not run"; exit 1; }
[ -n "$rcpp_include" ] || { echo "windows: Rcpp is not installed"; exit 1; }
[ -f "$libr" ] || { echo "windows: no $libr (R built without its shared library)"; exit 1; }

work=$(mktemp -d)
# The prefix's wineserver and the processes it runs outlive load.exe for a
# moment; only this prefix's are stopped, before it is removed.
prefix="$work/wine"
finish() {
  if [ -d "$prefix" ]; then
    WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true
    WINEPREFIX=$prefix timeout 30 "$wineserver" -w 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko to install, and no display to ask on.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

start=$SECONDS
jobs=$(nproc 2>/dev/null || echo 2)

# R.dll's import library. libR.so's defined dynamic symbols: functions (T,
# W, i) are called through the import table; data (B, D, R, V, G, S, u) is
# reached through __imp_ pointers, which R's headers declare for Windows
# (LibExtern, __declspec(dllimport)), and must be marked DATA.
{
  echo "LIBRARY R.dll"
  echo "EXPORTS"
  nm -D --defined-only "$libr" |
    awk '$2 ~ /^[TWi]$/ { print " " $3 } $2 ~ /^[BDRVGSu]$/ { print " " $3 " DATA" }' | sort -u
} >"$work/R.def"
x86_64-w64-mingw32-dlltool -d "$work/R.def" -l "$work/libR.dll.a" -D R.dll

# What code built against the package would do: include the header, call
# both forms, and give the loader a C road to the header's plain-doubles
# lookup.
cat >"$work/caller.cpp" <<'CPP'
// A caller of quorvel's C++ header, as a package built against it has one.
#include <quorvel.h>

#include <cstdio>
#include <exception>
#include <vector>

Rcpp::NumericVector caller_probabilities(Rcpp::NumericVector eta) {
    return quorvel::logit_linkinv(eta);
}

void caller_doubles(const std::vector<double>& x, std::vector<double>& out) {
    out.resize(x.size());
    quorvel::logit_linkinv(x.data(), out.data(), static_cast<std::ptrdiff_t>(x.size()));
}

// For a loader that is not R: the lookup through R_FindSymbol, then the call.
extern "C" int caller_plain_doubles(const double* x, double* out, std::ptrdiff_t n) {
    try {
        quorvel::logit_linkinv(x, out, n);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "caller: %s\n", e.what());
        return 1;
    }
}
CPP

# load.exe QUORVEL_DLL CALLER_DLL SYMBOLS INPUTS: SYMBOLS and INPUTS
# comma-separated, INPUTS as the hexadecimal bits of doubles. Prints, for
# each input, its bits, quorvel.dll's, caller.dll's and those of R's formula
# with load.exe's own exp; exits 0 only if everything loads, is found and
# unloads.
cat >"$work/load.c" <<'C'
#include <windows.h>

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void (*doubles_function)(const double*, double*, ptrdiff_t);
typedef doubles_function (*prepare_function)(void);
typedef int (*caller_function)(const double*, double*, ptrdiff_t);

/* Through a volatile pointer, so that the compiler cannot fold exp of a
   constant: the exp of the run, as the DLL's. */
static double (*volatile exp_of_run)(double) = exp;

/* R's binomial()$linkinv, element by element. */
static double formula(double x) {
    double t = x < -30 ? DBL_EPSILON : x > 30 ? 1 / DBL_EPSILON : exp_of_run(x);
    return t / (1 + t);
}

static unsigned long long bits(double x) {
    unsigned long long b;
    memcpy(&b, &x, sizeof b);
    return b;
}

static FARPROC symbol(HMODULE dll, const char* dll_name, const char* name, int* failed) {
    FARPROC address = GetProcAddress(dll, name);
    if (address == NULL) {
        printf("load: %s has no symbol %s\n", dll_name, name);
        *failed = 1;
    }
    return address;
}

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const char* quorvel_name = argv[1];
    const char* caller_name = argv[2];
    int failed = 0;

    /* Said first, so that a DLL that ends the process as it loads is named. */
    printf("load: loading %s and %s\n", quorvel_name, caller_name);
    fflush(stdout);
    HMODULE quorvel = LoadLibraryA(quorvel_name);
    if (quorvel == NULL) {
        printf("load: %s does not load (error %lu)\n", quorvel_name, GetLastError());
        return 1;
    }
    int found = 0, asked = 0;
    for (char* name = strtok(argv[3], ","); name != NULL; name = strtok(NULL, ",")) {
        ++asked;
        if (symbol(quorvel, quorvel_name, name, &failed) != NULL) ++found;
    }
    printf("load: %s loaded, with %d of the %d symbols asked for\n", quorvel_name, found, asked);

    prepare_function prepare =
        (prepare_function)symbol(quorvel, quorvel_name, "quorvel_prepare_v1", &failed);
    doubles_function direct = (doubles_function)symbol(
        quorvel, quorvel_name, "quorvel_logit_linkinv_doubles_v1", &failed);
    HMODULE caller = LoadLibraryA(caller_name);
    if (caller == NULL) {
        printf("load: %s does not load (error %lu)\n", caller_name, GetLastError());
        return 1;
    }
    caller_function through_header =
        (caller_function)symbol(caller, caller_name, "caller_plain_doubles", &failed);
    if (prepare == NULL || direct == NULL || through_header == NULL) return 1;
    printf("load: %s loaded\n", caller_name);

    doubles_function prepared = prepare();
    if (prepared != direct) {
        printf("load: quorvel_prepare_v1() returns another function\n");
        failed = 1;
    }

    double x[64], out[64], via_caller[64];
    int n = 0;
    for (char* hex = strtok(argv[4], ","); hex != NULL && n < 64; hex = strtok(NULL, ",")) {
        unsigned long long b = strtoull(hex, NULL, 16);
        memcpy(&x[n++], &b, sizeof b);
    }
    prepared(x, out, n);
    if (through_header(x, via_caller, n) != 0) {
        printf("load: %s's lookup failed\n", caller_name);
        failed = 1;
    }
    for (int i = 0; i < n; ++i) {
        printf("bits %016llx %016llx %016llx %016llx\n", bits(x[i]), bits(out[i]),
               bits(via_caller[i]), bits(formula(x[i])));
    }

    if (!FreeLibrary(caller) || !FreeLibrary(quorvel)) {
        printf("load: FreeLibrary failed (error %lu)\n", GetLastError());
        failed = 1;
    } else if (GetModuleHandleA(quorvel_name) != NULL || GetModuleHandleA(caller_name) != NULL) {
        printf("load: still loaded after FreeLibrary\n");
        failed = 1;
    } else {
        printf("load: both unloaded\n");
    }
    fflush(stdout);
    return failed;
}
C
# Where the linker takes exp from, as "archive(member)", from its trace.
exp_source() {
  sed -n 's/^.*: \(.*\): definition of exp$/\1/p' "$1" | sed 's|^.*/||' | head -n 1
}
"$cc" -std=gnu11 -O2 -Wall -o "$work/load.exe" "$work/load.c" -Wl,--trace-symbol=exp \
  >"$work/load-link.txt" 2>&1 || { cat "$work/load-link.txt"; exit 1; }
load_exp=$(exp_source "$work/load-link.txt")

# The inputs, each with what base R gives for it on Linux and whether that
# holds whatever exp the C runtime has ("exact") or only for glibc's
# ("exp"). The hexadecimal bits of each double, in the order load.exe gets
# them.
Rscript -e '
  x <- c(-Inf, -30 - 2^-48, -30, -1, 0, 1, 30, 30 + 2^-48, Inf, NaN, NA_real_)
  kind <- ifelse(x %in% c(-30, -1, 1, 30), "exp", "exact")
  hex <- function(v) vapply(v, function(e)
    paste(rev(as.character(writeBin(e, raw(), endian = "little"))), collapse = ""), "")
  writeLines(paste(hex(x), hex(binomial()$linkinv(x)), kind, sprintf("%a", x)))
' >"$work/expected.txt"

# The wine prefix, once for every run.
prefix_made=false
make_prefix() {
  $prefix_made && return 0
  timeout 300 "$wine" wineboot --init >"$work/wineboot.txt" 2>&1 ||
    { echo "windows: wine could not make its prefix:"; cat "$work/wineboot.txt"; return 1; }
  prefix_made=true
}

# Extra flags of the DLLs' links; the self-test changes them.
link_runtime=(-static)

# Compiled objects, by what they are compiled from: the units that a
# self-test copy leaves as they were are compiled once.
mkdir -p "$work/objects"

# imports DLL: "NAME SYMBOL" for each symbol DLL imports, from objdump -p.
imports() {
  x86_64-w64-mingw32-objdump -p "$1" | awk '
    /^The Export Tables/ { dll = "" }
    /DLL Name:/ { dll = $3; next }
    /^[[:space:]]*$/ { dll = "" }
    dll != "" && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ && NF == 3 { print dll, $3 }'
}

# check_imports DLL: shows what DLL imports; fails on a DLL beyond R.dll
# and the system's two.
check_imports() {
  local dll=$1 name list bad=0
  imports "$dll" >"$dll.imports"
  for name in $(cut -d ' ' -f 1 "$dll.imports" | sort -u); do
    list=$(awk -v d="$name" '$1 == d { print $2 }' "$dll.imports")
    case "${name,,}" in
      r.dll)
        echo "windows: $(basename "$dll") imports from $name: $(echo $list)" ;;
      kernel32.dll | msvcrt.dll)
        echo "windows: $(basename "$dll") imports from $name: $(echo "$list" | wc -l) functions" ;;
      *)
        echo "windows: $(basename "$dll") imports from $name, which a Windows R does not have: $(echo $list)"
        bad=1 ;;
    esac
  done
  return "$bad"
}

# check_tree TREE LABEL: the whole check of the package tree TREE (src/,
# inst/include/, NAMESPACE), its files in $work/LABEL. Fails at the first
# stage that fails, saying which; set -e does not hold in it, as the
# self-test calls it in a condition.
check_tree() {
  local tree=$1 out="$work/$2"
  mkdir -p "$out"

  # The package's own flags, as make reads them from the file of src/ that
  # R on Windows reads.
  local word resolved own_flags=() makevars="" makevars_flags=""
  for word in Makevars.ucrt Makevars.win Makevars; do
    if [ -f "$tree/src/$word" ]; then makevars=$word; break; fi
  done
  if [ -n "$makevars" ]; then
    makevars_flags=$(printf 'quorvel-flags:\n\t@echo $(PKG_CPPFLAGS) $(PKG_CXXFLAGS)\n' |
      make -s --no-print-directory -C "$tree/src" -f "$makevars" -f - quorvel-flags) ||
      { echo "windows: make cannot read src/$makevars"; return 1; }
  fi
  for word in $makevars_flags; do
    case "$word" in
      -I/*) own_flags+=("$word") ;;
      -I*)
        resolved=$(cd "$tree/src" && cd "${word#-I}" 2>/dev/null && pwd) ||
          { echo "windows: src/$makevars names $word, which is not there"; return 1; }
        own_flags+=("-I$resolved") ;;
      *) own_flags+=("$word") ;;
    esac
  done

  local flags=(-std=gnu++17 -O2 -Wall -Wextra -fdiagnostics-plain-output
               -isystem "$r_include" -isystem "$rcpp_include")
  local headers file
  headers=$(cd "$tree" && find src inst/include -type f ! -name '*.cpp' ! -name '*.o' \
      ! -name '*.so' ! -name '*.dll' | LC_ALL=C sort | while read -r file; do
        echo "$file"; cat "$file"; done | sha256sum | cut -c 1-64)

  # Each unit in the background, at most $jobs at once; its object, its
  # diagnostics and its status under a name made of what it was compiled
  # from, wherever the tree is.
  local unit key units=() objects=() where="${own_flags[*]}"
  where=${where//"$tree"/}
  for unit in "$tree"/src/*.cpp; do
    key=$( { echo "$cxx ${flags[*]} $where $headers"; cat "$unit"; } | sha256sum | cut -c 1-64)
    units+=("$unit") objects+=("$work/objects/$key")
    [ -f "$work/objects/$key.status" ] && continue
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    (
      status=0
      cd "$tree/src" &&
        "$cxx" "${flags[@]}" "${own_flags[@]}" -c "$unit" -o "$work/objects/$key.o" \
          >"$work/objects/$key.diag" 2>&1 || status=$?
      echo "$status" >"$work/objects/$key.status"
    ) &
  done
  key=$( { echo "$cxx ${flags[*]} $headers"; cat "$work/caller.cpp"; } | sha256sum | cut -c 1-64)
  if [ ! -f "$work/objects/$key.status" ]; then
    ( status=0
      "$cxx" "${flags[@]}" -I"$tree/inst/include" -c "$work/caller.cpp" -o "$work/objects/$key.o" \
        >"$work/objects/$key.diag" 2>&1 || status=$?
      echo "$status" >"$work/objects/$key.status" ) &
  fi
  wait
  local caller_object="$work/objects/$key"

  # Diagnostics open with FILE:LINE:COL: (or FILE:LINE:) and their kind;
  # notes only explain the one before.
  local own_files="^($tree/(src|inst/include)/|$work/caller\\.cpp:)"
  local own=0 foreign=0 failed=0 count=0 object mine theirs
  for object in "${objects[@]}" "$caller_object"; do
    count=$((count + 1))
    { grep -E '^[^: ]+:[0-9]+(:[0-9]+)?: (warning|error|fatal error):' "$object.diag" || true; } \
      >"$out/found.txt"
    mine=$(grep -cE "$own_files" "$out/found.txt" || true)
    theirs=$(grep -cvE "$own_files" "$out/found.txt" || true)
    own=$((own + mine)) foreign=$((foreign + theirs))
    [ "$(cat "$object.status")" -eq 0 ] || failed=$((failed + 1))
    if [ -s "$object.diag" ]; then
      if [ "$object" = "$caller_object" ]; then file=caller.cpp; else file=${units[count - 1]#"$tree/"}; fi
      echo "windows: $file:"
      sed "s|$work/caller\.cpp|caller.cpp|" "$object.diag"
    fi
  done
  echo "windows: $count units with $("$cxx" -dumpfullversion 2>/dev/null || "$cxx" -dumpversion)" \
    "($cxx): $own warnings or errors in the package's files, $foreign elsewhere," \
    "$failed units failed"
  [ "$own" -eq 0 ] && [ "$failed" -eq 0 ] || return 1

  # The links. The .def is what R's own make rules write for a package
  # (share/make/winshlib.mk).
  local dll objs
  for dll in quorvel caller; do
    if [ "$dll" = quorvel ]; then
      objs=("${objects[@]/%/.o}")
    else
      objs=("$caller_object.o")
    fi
    {
      echo "LIBRARY $dll.dll"
      echo "EXPORTS"
      x86_64-w64-mingw32-nm "${objs[@]}" | sed -n 's/^.* [BCDRT] / /p' |
        sed -e '/[.]refptr[.]/d' -e '/[.]weak[.]/d' | sort -u
    } >"$out/$dll.def"
    "$cxx" -shared -s "${link_runtime[@]}" -o "$out/$dll.dll" "$out/$dll.def" "${objs[@]}" \
      "$work/libR.dll.a" -Wl,--trace-symbol=exp >"$out/$dll-link.txt" 2>&1 ||
      { echo "windows: $dll.dll does not link:"; grep -v 'reference to exp$' "$out/$dll-link.txt"; return 1; }
  done
  local dll_exp
  dll_exp=$(exp_source "$out/quorvel-link.txt")
  echo "windows: quorvel.dll and caller.dll link; exp in quorvel.dll comes from ${dll_exp:-nowhere}"
  [ -n "$dll_exp" ] && [ "$dll_exp" = "$load_exp" ] ||
    { echo "windows: load.exe's exp comes from ${load_exp:-nowhere}, not quorvel.dll's"; return 1; }

  failed=0
  check_imports "$out/quorvel.dll" || failed=1
  check_imports "$out/caller.dll" || failed=1
  [ "$failed" -eq 0 ] || return 1

  # The stub R.dll: every name the two DLLs import from R.dll, data as data.
  # A function that is called stops the process, but R_FindSymbol, with
  # which the header finds quorvel's functions, finds them in quorvel.dll.
  local name
  {
    echo "LIBRARY R.dll"
    echo "EXPORTS"
    cat "$out/quorvel.dll.imports" "$out/caller.dll.imports" | awk '$1 == "R.dll" { print $2 }' |
      sort -u | while read -r name; do
        if grep -qx " $name DATA" "$work/R.def"; then echo " $name DATA"; else echo " $name"; fi
      done
  } >"$out/R.def"
  {
    echo '#include <windows.h>'
    echo '#include <stdio.h>'
    echo '#include <stdlib.h>'
    echo '#include <string.h>'
    sed -n '3,$p' "$out/R.def" | while read -r name data; do
      if [ -n "$data" ]; then
        echo "void* $name;"
      elif [ "$name" = R_FindSymbol ]; then
        echo 'FARPROC R_FindSymbol(const char* name, const char* package, void* symbol) {'
        echo '    (void)symbol;'
        echo '    if (strcmp(package, "quorvel") != 0) return NULL;'
        echo '    HMODULE dll = GetModuleHandleA("quorvel.dll");'
        echo '    return dll == NULL ? NULL : GetProcAddress(dll, name);'
        echo '}'
      else
        echo "void $name(void) { fputs(\"R.dll: $name called\\n\", stderr); exit(70); }"
      fi
    done
  } >"$out/R.c"
  "$cc" -O2 -shared -o "$out/R.dll" "$out/R.def" "$out/R.c" >"$out/R-link.txt" 2>&1 ||
    { echo "windows: the stub R.dll does not build:"; cat "$out/R-link.txt"; return 1; }

  # The run, in a directory of its own: Windows looks for a DLL's DLLs in
  # the directory of the program first.
  make_prefix || return 1
  cp "$work/load.exe" "$out/"
  local symbols inputs status=0
  symbols=$( { sed -n 's/^useDynLib(quorvel, *\([A-Za-z0-9_.]*\))$/\1/p' "$tree/NAMESPACE"
               grep -ho 'quorvel_[a-z0-9_]*_v1' "$tree"/inst/include/quorvel.h; } | sort -u | paste -sd ,)
  inputs=$(cut -d ' ' -f 1 "$work/expected.txt" | paste -sd ,)
  echo "windows: symbols asked of quorvel.dll: ${symbols//,/ }"
  # Windows' C runtime ends its lines with CR LF.
  (cd "$out" && timeout 120 "$wine" load.exe quorvel.dll caller.dll "$symbols" "$inputs") \
    >"$out/load-crlf.txt" 2>&1 || status=$?
  tr -d '\r' <"$out/load-crlf.txt" >"$out/load.txt"
  grep -v '^bits ' "$out/load.txt" | sed 's/^load: /windows: /'
  if [ "$status" -ne 0 ]; then
    [ "$status" -ne 124 ] || echo "windows: load.exe did not end within 120 s"
    echo "windows: the load under wine failed (exit status $status)"
    return 1
  fi

  # The bits, by input.
  failed=0
  echo "windows: input, quorvel.dll's bits, base R's on Linux, what they must equal:"
  paste -d ' ' <(grep '^bits ' "$out/load.txt" | cut -d ' ' -f 2-) "$work/expected.txt" |
    while read -r x got via formula_bits input want kind shown; do
      if [ "$x" != "$input" ]; then echo "windows: load.exe read $x for $input"; exit 1; fi
      if [ "$kind" = exact ]; then
        must=$want what="base R's"
      else
        must=$formula_bits what="R's formula with $load_exp's exp"
        [ "$formula_bits" = "$want" ] || what="$what (not glibc's)"
      fi
      printf 'windows: %-22s %s %s %s\n' "$shown" "$got" "$want" "$what"
      [ "$got" = "$must" ] || { echo "windows: $shown gives $got, not $must"; exit 1; }
      [ "$via" = "$got" ] || { echo "windows: $shown gives $via through caller.dll, not $got"; exit 1; }
    done || failed=1
  [ "$failed" -eq 0 ] || return 1
  echo "windows: $2: links, imports only from R.dll and the system, loads, gives the bits, unloads"
}

status=0
check_tree "$root" package || status=$?
echo "windows: $((SECONDS - start)) s"
[ "$status" -eq 0 ] || exit 1
$self_test || exit 0

# plant LABEL: a copy of the tree's src/, inst/include/ and NAMESPACE in
# $work/LABEL-tree.
plant() {
  mkdir -p "$work/$1-tree/inst"
  cp -R "$root/src" "$work/$1-tree/src"
  cp -R "$root/inst/include" "$work/$1-tree/inst/include"
  cp "$root/NAMESPACE" "$work/$1-tree/"
}
# expect_failure LABEL TREE PATTERN: the check of TREE must fail, with a line
# matching PATTERN (an extended regular expression) in its output.
expect_failure() {
  local status=0
  check_tree "$2" "$1" >"$work/$1.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ] && grep -qE "$3" "$work/$1.log"; then
    echo "windows: self-test: $1: fails as it must: $(grep -E "$3" "$work/$1.log" | head -n 1)"
    return 0
  fi
  echo "windows: self-test: $1: the check did not fail with /$3/; its output:"
  cat "$work/$1.log"
  return 1
}
failed=0
units=("$root"/src/*.cpp)
first_unit=$(basename "${units[0]}")

plant linux-call
cat >>"$work/linux-call-tree/src/$first_unit" <<'CPP'

// Linux only: glibc's auxiliary vector.
extern "C" unsigned long getauxval(unsigned long type);
extern "C" unsigned long quorvel_hardware_capabilities() { return getauxval(16); }
CPP
expect_failure linux-call "$work/linux-call-tree" "undefined reference to .getauxval" || failed=1

link_runtime=(-static-libgcc -static-libstdc++)
expect_failure shared-runtime "$root" "imports from libwinpthread-1\\.dll, which" || failed=1
link_runtime=(-static)

plant load-abort
cat >>"$work/load-abort-tree/src/$first_unit" <<'CPP'

#include <cstdlib>

namespace {
struct abort_at_load {
    abort_at_load() { std::abort(); }
} at_load;
} // namespace
CPP
expect_failure load-abort "$work/load-abort-tree" "the load under wine failed" || failed=1

echo "windows: with the self-test, $((SECONDS - start)) s"
[ "$failed" -eq 0 ]
