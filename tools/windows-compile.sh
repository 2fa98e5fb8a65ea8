#!/usr/bin/env bash
# Compiles the package for 64-bit Windows with mingw-w64's g++, as Rtools
# builds it: every unit of src/ as the package's own (-DQUORVEL_MODULE), and
# a caller of quorvel.h built elsewhere, each with -std=gnu++17 -O2 -Wall
# -Wextra against R's and Rcpp's headers. Compile only: there is no Windows R
# to link against or to run in, so this checks that the code and the
# installed headers build warning-free for Windows, not that they work there.
# A warning or error located in the package's own files (src/, inst/include,
# the caller) fails. R's and Rcpp's headers are included as system headers,
# as the package cannot change them: their own warnings (Rcpp's casts of
# routine pointers, under -Wextra) are silenced, and any other diagnostic
# located in them is shown but not counted. Run from anywhere in the
# repository:
#
#   bash tools/windows-compile.sh
#
# Needs x86_64-w64-mingw32-g++ (Debian: g++-mingw-w64-x86-64-posix, or the
# whole of mingw-w64), preferring the posix thread model, which Rtools uses.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

cxx=""
for c in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++; do
  if command -v "$c" >/dev/null; then cxx=$c; break; fi
done
[ -n "$cxx" ] || { echo "windows: no x86_64-w64-mingw32-g++ (install g++-mingw-w64-x86-64-posix)"; exit 1; }

r_include=$(Rscript -e 'cat(R.home("include"))')
rcpp_include=$(Rscript -e 'cat(system.file("include", package = "Rcpp"))')
[ -n "$rcpp_include" ] || { echo "windows: Rcpp is not installed"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What code built against the package would do: include the header, call
# both forms.
cat >"$work/caller.cpp" <<'CPP'
// A caller of quorvel's C++ header, as a package built against it has one.
#include <quorvel.h>

#include <vector>

Rcpp::NumericVector caller_probabilities(Rcpp::NumericVector eta) {
    return quorvel::logit_linkinv(eta);
}

void caller_doubles(const std::vector<double>& x, std::vector<double>& out) {
    out.resize(x.size());
    quorvel::logit_linkinv(x.data(), out.data(), static_cast<std::ptrdiff_t>(x.size()));
}
CPP

flags=(-std=gnu++17 -O2 -Wall -Wextra -fdiagnostics-plain-output
       -I"$root/inst/include" -isystem "$r_include" -isystem "$rcpp_include")
own=0 foreign=0 failed=0 units=0
# compile FILE [FLAGS...]: one unit; counts its diagnostics by where they are.
compile() {
  local file=$1 status=0
  shift
  units=$((units + 1))
  "$cxx" "${flags[@]}" "$@" -c "$file" -o "$work/unit.o" >"$work/diag.txt" 2>&1 || status=$?
  # Diagnostics open with FILE:LINE:COL: (or FILE:LINE:) and their kind;
  # notes only explain the one before.
  local own_files="^($root/(src|inst/include)/|$work/caller\\.cpp:)" mine theirs
  { grep -E '^[^: ]+:[0-9]+(:[0-9]+)?: (warning|error|fatal error):' "$work/diag.txt" || true; } \
    >"$work/found.txt"
  mine=$(grep -cE "$own_files" "$work/found.txt" || true)
  theirs=$(grep -cvE "$own_files" "$work/found.txt" || true)
  own=$((own + mine)) foreign=$((foreign + theirs))
  [ "$status" -eq 0 ] || failed=$((failed + 1))
  if [ -s "$work/diag.txt" ]; then
    echo "windows: ${file#"$root/"}:"
    sed "s|$work/caller\.cpp|caller.cpp|" "$work/diag.txt"
  fi
}

for unit in "$root"/src/*.cpp; do
  compile "$unit" -DQUORVEL_MODULE
done
compile "$work/caller.cpp"

echo "windows: $units units with $("$cxx" -dumpfullversion 2>/dev/null || "$cxx" -dumpversion)" \
  "($cxx): $own warnings or errors in the package's files, $foreign elsewhere," \
  "$failed units failed"
[ "$own" -eq 0 ] && [ "$failed" -eq 0 ]
