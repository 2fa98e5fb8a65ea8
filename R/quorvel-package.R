#' quorvel: saturated inverse logit link, the same bits as base R's
#'
#' The package computes one thing: [logit_linkinv()], the inverse of
#' the logit link, saturated outside the interval from -30 to 30 and bit for
#' bit the same as `binomial()$linkinv`; [logit_link()] is the link object
#' for `glm()` built on it, and [logit_linkinv_kernel()] says how this
#' session computes it. Other packages' compiled code calls it through the
#' header `quorvel.h`, on R vectors or on plain doubles from any thread: see
#' [quorvel_cpp]. The vignette, `vignette("quorvel")` ("Getting started"),
#' goes through them once. This page is about the package as a whole: how it
#' computes, how it is built and checked, what unloading it does, and how it
#' is tested.
#'
#' @section How it computes:
#' Most of the base function's time goes to one call of the C library's
#' `exp()` per element. On x86-64 Linux with glibc (the GNU C library) 2.33
#' or later, [logit_linkinv()] computes several elements at a time instead
#' with the CPU's vector instructions (eight with AVX-512, four with AVX2 or
#' AVX), by the steps, constants and table of glibc's own `exp()`: with fused
#' multiply-adds where glibc runs its build for CPUs with AVX2 and FMA (the
#' kernels `"avx512"` and `"avx2-fma"`), without where it runs another
#' (`"avx"`). A kernel (one way of computing the whole vector)
#' is used only where glibc reports the CPU features it needs as enabled, and
#' only once it has given, on 1,152 hard inputs, exactly the bits of the plain
#' loop with this session's `exp()`; anywhere else the plain loop runs
#' (`"scalar"`). The choice is made once per session and kept.
#' [logit_linkinv_kernel()] says which kernel runs where, and how
#' `QUORVEL_KERNEL` names one; "Speed, and the same bits"
#' in [logit_linkinv()] says what the check on 1,152 inputs guarantees and
#' what it does not.
#'
#' @section Building and checking:
#' The package needs a C++17 compiler. Its vector code is compiled for AVX,
#' for AVX2 with FMA and for AVX-512 by attributes on those functions alone,
#' and chosen at run time, so the package builds for any x86-64 CPU and for
#' other platforms, where only the plain loop exists.
#'
#' It refuses to build with the unsafe math options that the compiler makes
#' visible, since each would let the compiler change the results: with gcc,
#' `-ffast-math`, `-funsafe-math-optimizations`, `-ffinite-math-only`,
#' `-freciprocal-math` and `-fno-signed-zeros`, and `-fassociative-math`
#' where it takes effect, that is together with `-fno-signed-zeros` and
#' `-fno-trapping-math` (as `-funsafe-math-optimizations` sets them). Given
#' alone, or with only one of those two, `-fassociative-math` is disabled by
#' gcc itself (it warns that "other options take precedence"), and the
#' package builds and computes as without it. clang (14) makes only
#' `-ffast-math` and `-ffinite-math-only` visible, and the build refuses
#' those; what no compiler reveals at build time (clang's other unsafe
#' options among them) is left to the tests, which hold every kernel to the
#' plain loop's bits and the plain loop to base R's.
#'
#' From the package's sources, on a machine without LaTeX and without
#' access to a time server (as CI checks it),
#'
#' ```
#' R CMD build --no-manual .
#' LC_ALL=C.UTF-8 _R_CHECK_SYSTEM_CLOCK_=FALSE _R_CHECK_CRAN_INCOMING_REMOTE_=false \
#'   R CMD check --as-cran --no-manual quorvel_*.tar.gz
#' ```
#'
#' gives one NOTE, by design:
#'
#' ```
#' File 'quorvel/libs/quorvel.so':
#'   Found no calls to: 'R_registerRoutines', 'R_useDynamicSymbols'
#' ```
#'
#' `--no-manual` skips the PDF manual, which needs LaTeX; without it such a
#' machine cannot make the manual and the check gives an ERROR, a WARNING
#' and a NOTE about it, though the help pages themselves are checked either
#' way. `_R_CHECK_SYSTEM_CLOCK_=FALSE` spares the NOTE that the check cannot
#' ask a time server whether file times lie in the future, and
#' `_R_CHECK_CRAN_INCOMING_REMOTE_=false` the remote part of CRAN's incoming
#' checks, which asks the repositories about a package that is on none of
#' them. `LC_ALL=C.UTF-8` (Debian's and Ubuntu's name; elsewhere any UTF-8
#' locale that `locale -a` lists) keeps the check in a UTF-8 locale: in one
#' that is not (a login that sets no `LANG`, say), it switches to
#' `en_US.UTF-8` to read the R files, which `DESCRIPTION` declares UTF-8, and
#' where that locale is not installed gives a WARNING. Building makes the
#' vignette, `vignette("quorvel")`, which needs knitr, rmarkdown and pandoc;
#' with the vignette in `inst/doc`, `--as-cran` looks at the sizes of the
#' PDFs there with qpdf, and gives a WARNING where qpdf is missing.
#'
#' The shared object registers no native routines and keeps R's lookup by
#' symbol name on: R finds the entry points that `logit_linkinv()` and the
#' other R functions call by their names (`useDynLib()` in `NAMESPACE`), and
#' other packages' compiled code finds the C functions behind `quorvel.h` by
#' their names too, in whichever copy of quorvel is loaded when it calls, so
#' that a quorvel reinstalled or loaded afresh in the same session is the one
#' that runs for them.
#'
#' @section Unloading and reloading:
#' Unloading quorvel (`unloadNamespace("quorvel")`) releases the objects it
#' keeps preserved between calls (the tokens of its protected regions, below)
#' and unmaps its shared object. So a build reinstalled into the same library
#' and loaded again in the same session, or another copy loaded from another
#' library, is the code that runs from then on, for R and for C++ callers
#' alike, and repeated unloads and loads leave nothing of quorvel's behind on
#' R's heaps. A C++ caller that calls while quorvel is unloaded loads it
#' again.
#'
#' A function pointer that a caller found in the unloaded copy (the form on
#' plain doubles, [quorvel_cpp]) is stale from then on: called, it crashes
#' the R process, or, once a new copy has been mapped where the old one was
#' (after a reinstall, say), it can run other code and return without
#' writing its output, silently. Callers must look the function up again
#' after any unload, or keep quorvel loaded for as long as they keep the
#' pointer.
#'
#' `pkgload::load_all()` (what `devtools::load_all()` and `devtools::test()`
#' run) loads a new copy of the shared object on every call, from a
#' temporary folder. What becomes of the old copy is pkgload's doing, as for
#' any package: pkgload 1.3.2 (Debian 12's `r-cran-pkgload`) does not unmap
#' the old copies, which stay loaded with the tokens they keep preserved, so
#' that R's list of loaded objects holds one named quorvel per call (C++
#' callers' lookups find the newest); pkgload 1.5.3 unloads the old copy
#' first, and one stays loaded. A pointer found before a `load_all()` is to
#' be looked up again after it, as after any unload.
#'
#' @section Reliability:
#' Every call into R inside the compiled code that can raise an R error runs
#' inside one protected region (`R_UnwindProtect`), and the C++ handles that
#' keep objects preserved (safe from R's garbage collector) live outside it.
#' Among those calls are the length and data-pointer methods of an ALTREP
#' argument: a vector whose contents the methods of its class supply, as for
#' R's compact `1:n`. When R jumps out
#' (an error, a warning turned into an error, running out of vector or cons
#' memory, another package's ALTREP method failing), the handles are
#' released and the random-number scope (the reading and writing back of
#' `.Random.seed` around each call from R) is left before R's unwind
#' continues:
#' * the caller gets R's own condition;
#' * nothing stays preserved: the tests count both of R's heaps, cons cells
#'   (`gc()`'s `Ncells`, R's small list nodes) and the vector heap
#'   (`Vcells`), over thousands of failing calls, and watch a finalizer on
#'   what the argument holds;
#' * `.Random.seed` is written back, or left as it was when it could not be
#'   read;
#' * a second error while leaving the scope supersedes the first, as a
#'   second error does in R.
#'
#' Each region needs a continuation token, an R object that must exist
#' before the region opens; the package keeps some preserved between calls,
#' each prepared by an earlier call, so that a call does not allocate its own
#' outside the region.
#'
#' Two limits remain, both in Rcpp's handles, which ask R for their vector's
#' data pointer each time one is made or copied. An ALTREP argument is asked
#' once first, inside the protected region; R's own classes (compact
#' sequences, wrappers) then answer from what they have cached, but a class
#' of another package that fails only when asked again would leave the
#' argument preserved for the rest of the session. And each handle takes a
#' cons cell when it is made: the one that takes the transform's result finds
#' a cell freed for it, which a finalizer keeping new cells alive in that
#' very collection could use up. The test suite runs a call out of cons cells
#' at each of its allocations in turn and checks that the session carries on
#' as before.
#'
#' Besides the test suite, which includes a property test of 3,000 random
#' objects (every type R code can make, ALTREP vectors among them, lengths up
#' to 10^5, random attributes, doubles drawn over all bit patterns) and
#' compares each kernel with the plain loop bit for bit on a few million hard
#' inputs (also where `GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2` makes glibc run
#' its build without fusions), CI runs the compiled code under the tools R's
#' own maintainers use, each from the package's sources as
#' `bash tools/reliability.sh` with the name in brackets (`all` runs the six):
#' * AddressSanitizer and UndefinedBehaviorSanitizer (`sanitizers`): the
#'   package and the test fixtures built with `-fsanitize=address,undefined`,
#'   the whole test suite and every road run against them;
#' * ThreadSanitizer (`threads`): the package and the threaded fixtures built
#'   with `-fsanitize=thread`, and the tests of the form on plain doubles run
#'   against them (8 threads at once, first uses on worker threads);
#' * valgrind memcheck over every road (`valgrind`): invalid reads and
#'   writes, uninitialised values and definitely lost blocks;
#' * every road again with `gctorture(TRUE)`, a garbage collection at every
#'   allocation, around each native call (`gctorture`);
#' * 10^9 inputs through the kernel the session chose, against the plain loop
#'   with this session's `exp()`, bit for bit (`identity`, `tools/lib/identity.R`);
#' * one call on an argument of 2^31 + 5 elements, end to end (`long`,
#'   `tools/lib/long.R`): a result of exactly that length, every element 0.5,
#'   `.Random.seed` written back. It needs about 17 GB of memory, and says so
#'   and skips where less is available. The test suite itself passes an
#'   argument of 2^32 + 3 elements (a zero mapping that costs no memory) with
#'   the vector heap capped, and gets R's error for it, in R's words:
#'   `vector memory exhausted (limit reached?)` on R 4.2, and on R 4.5 and
#'   4.6 `vector memory limit of 266.3 Mb reached, see mem.maxVSize()`, say,
#'   naming the cap in force.
#'
#' "Every road" is `tools/lib/roads.R`: each accepted and refused type, each
#' error R raises inside the call (coercion warnings, running out of vector
#' or cons memory, also in a call nested twelve deep in warning handlers, a
#' malformed, locked or read-only `.Random.seed`, ALTREP methods that fail),
#' and each clause of the guard that turns C++ failures into R conditions.
#'
#' @section Testing:
#' From the package's sources, `Rscript tools/setup.R` installs what quorvel
#' and its tests need and then quorvel itself, and `Rscript tools/run-tests.R`
#' runs the whole suite on a copy installed into a temporary library, ending
#' with a line `N passed, N failed, N skipped`. The set-up reads from
#' `DESCRIPTION` the packages needed and their least versions, and installs
#' the current version of each one that is missing or older, from the CRAN
#' mirror set in `options("repos")`, saying which. It installs into the first
#' library on the library path, so that what it installs comes before an
#' older copy further on (an old Debian `r-cran-rcpp` in the site library,
#' say); where that library is not writable, into the personal library
#' (`R_LIBS_USER`), creating it if need be; and where a new session would
#' still find an older copy first (one in an `R_LIBS` library ahead of the
#' personal one), it says where and stops.
#'
#' The suite also runs as `devtools::test()` or `testthat::test_local()` run
#' it, on the package loaded from the sources by `pkgload::load_all()`, which
#' needs pkgload and pkgbuild (`Rscript tools/setup.R --dev` installs them).
#' There the test of `Rcpp::sourceCpp()` code skips and says why:
#' `Rcpp::depends()` looks for the headers in the package's `include/`, which
#' a source tree has under `inst/include`. The tests that start a fresh R
#' process install the tree into a temporary library once, for the child to
#' load the same code. The test of `tools/setup.R` runs it in a fresh R on a
#' copy of the tree, with an empty library first and an Rcpp relabelled 1.0.9
#' after it, and so compiles the current Rcpp's source, fetched from the
#' mirror in `options("repos")`, and quorvel; it skips, and says why, where
#' that source cannot be fetched or the source tree is not at hand.
#'
#' One test builds quorvel and C++ callers against two versions of Rcpp and
#' calls each from the other. It runs only where the environment variable
#' `QUORVEL_OTHER_RCPP` names a library that holds a second Rcpp, of another
#' version than the one R loads, and skips and says so elsewhere. CI unpacks
#' Debian's `r-cran-rcpp` for it; on Debian, from the sources:
#'
#' ```
#' other=$(mktemp -d)
#' (cd "$other" && apt-get download r-cran-rcpp && dpkg-deb -x r-cran-rcpp_*.deb .)
#' QUORVEL_OTHER_RCPP="$other/usr/lib/R/site-library" Rscript tools/run-tests.R
#' ```
#'
#' Tested with R 4.2.2 on Debian 12, against Rcpp 1.1.2 from CRAN and
#' Debian's own Rcpp 1.0.10 (CI runs the test suite against both); with R
#' 4.5.0 on Debian 13 and R 4.6.2 on Debian unstable, each with Debian's own
#' Rcpp (1.0.14 and 1.1.2), in chroots that CI makes with `mmdebstrap`
#' (`tools/chroot.sh`), where CI runs the set-up, the test suite and
#' `R CMD check --as-cran` (there without running the suite again); all on
#' x86-64 Linux (versions of 2026-12-23). For
#' arm64, CI makes a Debian 12 arm64 chroot and runs in it, under
#' qemu-user, the set-up and `tools/lib/identity.R --expect neon` on 10^8
#' inputs: the kernel must be `"neon"` and give, bit for bit, both the plain
#' loop's results and those of that R's own `binomial()$linkinv`; and, there
#' too, the set-up and the test command. The same, as root on an x86-64
#' Debian machine: `bash tools/chroot.sh arm64`. Under qemu the unload test
#' holds the mappings the process itself has to its 5 MB, not the process's
#' memory, which is the emulator's too and grows with the code it
#' translates for each load.
#'
#' For Windows, CI builds the package and a caller of `quorvel.h` as R 4.2
#' and later build packages there, with mingw-w64's UCRT toolchain (Debian
#' 13's, in a tree made for the run), and runs them under wine
#' (`tools/windows-compile.sh --self-test`). It compiles every unit with
#' `-Wall -Wextra` and fails on a warning in the package's own files; links
#' the units, and the caller, into DLLs as R links a package on Windows,
#' with the static runtime, against an import library for `R.dll` made from
#' the names Linux's `libR.so` exports, and fails on an undefined symbol or
#' on an import from any DLL but `R.dll`, `KERNEL32.dll` and the UCRT's
#' (`api-ms-win-crt-*.dll`, `ucrtbase.dll`), `msvcrt.dll` among them; then,
#' beside a stub `R.dll`, loads both DLLs, calls the plain-doubles function
#' from `quorvel_prepare_v1()` and through the header's lookup on the 1,152
#' check inputs and 10^6 random ones, checks their bits, and unloads both.
#' Windows gets the scalar loop, with the UCRT's `exp` (imported from
#' `api-ms-win-crt-math-l1-1-0.dll`), which the check's loader takes too.
#' So the check holds 0, the values beyond the cutoffs and at the
#' infinities, NaN and NA to base R's bits on Linux, which hold whatever
#' `exp` is, and every other input to R's formula with that same `exp`.
#' Its self-test plants a fault for each of these checks, and each must
#' fail. This shows that the code compiles, links and loads for Windows, not
#' that a Windows R runs it: no Windows R runs here, the names of `R.dll`
#' are those Linux's R exports, and wine, with its own UCRT, stands in for
#' Windows, whose `exp` may round otherwise.
#'
#' @seealso [logit_linkinv()], [logit_link()], [logit_linkinv_kernel()],
#'   [quorvel_cpp].
#'
#' @useDynLib quorvel quorvel_logit_linkinv quorvel_logit_linkinv_kernel quorvel_choose_kernel
#' @useDynLib quorvel quorvel_kernel_run quorvel_kernel_status quorvel_kernel_requirement_met
#' @useDynLib quorvel quorvel_release_tokens quorvel_token_status
#' @importFrom Rcpp evalCpp
"_PACKAGE"

# The choice of kernel reads QUORVEL_KERNEL, and only R's own thread can
# read the environment safely: glibc's getenv() on another thread may walk
# the array that a Sys.setenv() here frees at that moment. Made here, before
# any caller can hold the plain-doubles function's address, the choice is
# never left to the first call on a worker thread. Whether it followed the
# variable is worked out here too, from the value the choice read, and said
# when the package is attached: loading a namespace stays silent, for the
# packages that import quorvel and for the header's own quiet load.
.onLoad <- function(libname, pkgname) {
  .Call(quorvel_choose_kernel)
  load_notes$kernel <- kernel_request_note(Sys.getenv("QUORVEL_KERNEL"))
}

# A startup message, R's way for a package to speak when it is attached
# (?.onAttach), which suppressPackageStartupMessages() silences: a name not
# followed is a request not met, not a failure of the load.
.onAttach <- function(libname, pkgname) {
  if (!is.null(load_notes$kernel)) packageStartupMessage(load_notes$kernel)
}

# What this load of the namespace found to say when it is attached.
load_notes <- new.env(parent = emptyenv())

# The shared object goes with the namespace, so that a copy of quorvel loaded
# later in the session, or reinstalled over this one, is the only one loaded;
# compiled code of other packages finds the transform in whichever copy is
# loaded when it calls. The unwind tokens the object keeps preserved go
# first: nothing of the unloaded copy stays behind on R's heaps.
.onUnload <- function(libpath) {
  .Call(quorvel_release_tokens)
  library.dynam.unload("quorvel", libpath)
}
