#' quorvel: saturated inverse logit link, the same bits as base R's
#'
#' The package's one compiled routine is [logit_linkinv()], also offered to
#' other packages' C++ code as `quorvel::logit_linkinv()`; [logit_link()] is
#' the link object for `glm()` built on it.
#'
#' @section Calling it from C++:
#' The installed header `quorvel.h` declares
#'
#' ```
#' Rcpp::NumericVector quorvel::logit_linkinv(Rcpp::NumericVector x);
#' ```
#'
#' which returns what [logit_linkinv()] returns for a double vector `x`. A
#' package that calls it needs, in its `DESCRIPTION`,
#'
#' ```
#' Imports: quorvel, Rcpp
#' LinkingTo: Rcpp, quorvel
#' ```
#'
#' in its `NAMESPACE` (`importFrom(quorvel, logit_linkinv)` loads quorvel
#' with the package and keeps `R CMD check` from noting an import that is
#' never used),
#'
#' ```
#' useDynLib(yourpackage, .registration = TRUE)
#' importFrom(Rcpp, evalCpp)
#' importFrom(quorvel, logit_linkinv)
#' export(probabilities)
#' ```
#'
#' and a C++ file in `src/`, say `src/probabilities.cpp`:
#'
#' ```
#' #include <quorvel.h>
#'
#' // [[Rcpp::export]]
#' Rcpp::NumericVector probabilities(Rcpp::NumericVector eta) {
#'     return quorvel::logit_linkinv(eta);
#' }
#' ```
#'
#' Then `Rcpp::compileAttributes()`, run in the package's directory, writes
#' `src/RcppExports.cpp` and `R/RcppExports.R`, which define the R function
#' `probabilities()` and register its routine; run it again whenever an
#' exported C++ function changes. Document `probabilities()` in `man/` as
#' any exported function. A package made exactly so checks `Status: OK` with
#' `R CMD check --as-cran --no-manual` and `_R_CHECK_SYSTEM_CLOCK_=FALSE` set,
#' as this package's CI checks one: without them, a machine with no LaTeX
#' cannot make the PDF manual and one with no network cannot ask a time
#' server whether file times lie in the future, which gives an ERROR, a
#' WARNING and two NOTEs that say nothing of the package. With
#' [Rcpp::sourceCpp()], the file starts with
#' `// [[Rcpp::depends(quorvel)]]` and `#include <quorvel.h>` instead.
#'
#' The call belongs inside Rcpp's wrappers: a `[[Rcpp::export]]` function,
#' as above, or a body between `BEGIN_RCPP` and `END_RCPP`. They turn what it
#' throws into R's own behaviour; outside them, an exception reaches R's C
#' code and the R process terminates.
#'
#' The argument is converted to the `Rcpp::NumericVector` parameter by the
#' caller's own code, compiled against the caller's own Rcpp (in the
#' wrapper that `compileAttributes()` writes, or where a `SEXP` is passed),
#' before the call reaches quorvel's shared object. So logical, integer, complex and raw vectors
#' are coerced as R coerces them, and any other type is that Rcpp's error,
#' in that Rcpp's words: of class `c("Rcpp::not_compatible", "C++Error",
#' "error", "condition")`, with the message `"Not compatible with requested
#' type: [type=character; target=double]."` for a character vector (Rcpp
#' 1.0.10 to 1.1.2), where [logit_linkinv()] in R says `"not compatible with
#' requested type"`.
#'
#' What it can throw, as the caller's wrapper reports it:
#' * R's own errors, as R raised them inside the transform (running out of
#'   memory, say), as `Rcpp::LongjumpException`: the wrapper resumes R's
#'   unwind, so the R caller sees R's own condition, and nothing stays
#'   preserved. The protection takes a token that an earlier call in the
#'   session (from C++ or from R) prepared; the session's very first call,
#'   if it runs out of cons cells while it makes its own, can leave its
#'   argument preserved.
#' * `std::runtime_error` with the message `"quorvel: the package is not
#'   installed or cannot be loaded"`, or `"quorvel: symbol '...' not found in
#'   the package's shared object"` where the installed quorvel is older than
#'   the header the caller was built with: an R error of class
#'   `c("std::runtime_error", "C++Error", "error", "condition")`.
#'
#' Only R's own types cross between quorvel's shared object and the
#' caller's, so the two may be built against different versions of Rcpp (as
#' after Rcpp is upgraded and one of them is not reinstalled). Nothing is
#' registered with R: on every call the header finds the function in the
#' shared object of the quorvel that is loaded then, loading its namespace
#' first if need be, so that a caller follows quorvel when it is unloaded and
#' loaded again. The lookup costs about 0.2 microseconds per call.
#'
#' Unloading quorvel (`unloadNamespace("quorvel")`) releases the objects it
#' keeps preserved between calls and unmaps its shared object. So a build
#' reinstalled into the same library and loaded again in the same session,
#' another copy loaded from another library, or `pkgload::load_all()`, is the
#' code that runs, for R and for C++ callers alike, and repeated unloads and
#' loads leave nothing of quorvel's behind on R's heaps.
#'
#' @section On plain doubles, from any thread:
#' Compiled code that works on its own buffers and its own threads (a model
#' fit with RcppParallel or OpenMP, say) calls the kernel itself, through a
#' function pointer that the header finds once. `quorvel.h` declares, in
#' namespace `quorvel`,
#'
#' ```
#' typedef void (*doubles_function)(const double*, double*, std::ptrdiff_t);
#' doubles_function logit_linkinv_doubles();
#' void logit_linkinv(const double* x, double* out, std::ptrdiff_t n);
#' ```
#'
#' The function that `logit_linkinv_doubles()` returns sets `out[i]` to
#' exactly the bits that [logit_linkinv()] gives for `x[i]`, for `i` from 0
#' to `n - 1`, by the kernel the session uses; an `n` of 0 or less writes
#' nothing. `x` and `out` may overlap in any way (`out` may be `x` itself,
#' in place): `out` gets the bits that a call on a copy of `x` would give.
#' It calls nothing of R's, allocates nothing, throws nothing and prints
#' nothing, so it may be called from any thread, and from many
#' threads at once. The session's choice of kernel is made before any
#' thread can call it, on R's thread, the only one where `QUORVEL_KERNEL`
#' can be read safely while R may change the environment: when quorvel is
#' loaded, and again by `logit_linkinv_doubles()` where quorvel's shared
#' object was loaded without its namespace. A caller that finds the
#' function by its symbol name alone, with neither, has the choice made at
#' its first use, on whichever thread, from the CPU and `exp()` alone,
#' reading no environment variable (some 20 microseconds, with little
#' stack: a thread of 16 KB will do); threads that call meanwhile wait for
#' it, and a child forked meanwhile would wait forever.
#'
#' What it does not do: it takes no R object, so there is no conversion or
#' coercion (an integer, logical, complex or raw vector must be made a double
#' vector first, on R's thread, as `Rcpp::NumericVector` does); and it opens
#' no random-number scope, so `.Random.seed` is neither read nor written,
#' where [logit_linkinv()] reads and writes it on every call. No R function
#' may be called on the other threads: take the data pointers of R vectors
#' (`begin()`, `REAL()`) on R's thread, and keep the vectors protected until
#' the threads are done.
#'
#' `logit_linkinv_doubles()` itself runs on R's thread, inside Rcpp's
#' wrappers: like `logit_linkinv(x)` above, it loads quorvel's namespace if
#' need be and throws the same `quorvel:` errors. The pointer it returns
#' stays valid for as long as quorvel stays loaded. Unloading quorvel
#' unloads its shared object, and the pointer is invalid from then on; look
#' it up anew in each call from R (it costs about 0.2 microseconds) rather
#' than keep it in a static variable. `logit_linkinv(x, out, n)` finds the
#' function and calls it in one step, on R's thread.
#'
#' A threaded example, with `Imports`, `LinkingTo` and `NAMESPACE` as above
#' (glibc before 2.34 needs `PKG_LIBS = -pthread` in `src/Makevars` for
#' `std::thread`):
#'
#' ```
#' #include <quorvel.h>
#'
#' #include <thread>
#' #include <vector>
#'
#' // [[Rcpp::export]]
#' Rcpp::NumericVector probabilities_threaded(Rcpp::NumericVector eta, int threads) {
#'     if (threads < 1) Rcpp::stop("threads must be 1 or more");
#'     // On R's thread: the lookup, the result, the data pointers.
#'     const quorvel::doubles_function linkinv = quorvel::logit_linkinv_doubles();
#'     const std::ptrdiff_t n = eta.size();
#'     Rcpp::NumericVector mu(n);
#'     const double* x = eta.begin();
#'     double* out = mu.begin();
#'     // On threads of its own: the kernel alone, each on its own slice.
#'     std::vector<std::thread> workers;
#'     try {
#'         for (int t = 0; t < threads; ++t) {
#'             const std::ptrdiff_t begin = n * t / threads;
#'             const std::ptrdiff_t end = n * (t + 1) / threads;
#'             workers.emplace_back([=] { linkinv(x + begin, out + begin, end - begin); });
#'         }
#'     } catch (...) {
#'         for (std::thread& w : workers) w.join();  // those started
#'         throw;
#'     }
#'     for (std::thread& w : workers) w.join();
#'     return mu;
#' }
#' ```
#'
#' After one lookup a call on one element takes about 35 nanoseconds, and
#' one on 10^7 elements 1.7 ns per element, 1.25 times what `memcpy()` of the
#' same buffers takes (measured 2026-12-23; `bench/results.md` in the
#' package's sources has the figures, with 1 to 8 threads).
#'
#' @useDynLib quorvel quorvel_logit_linkinv quorvel_logit_linkinv_kernel quorvel_choose_kernel
#' @useDynLib quorvel quorvel_kernel_run quorvel_kernel_status
#' @useDynLib quorvel quorvel_release_tokens quorvel_token_status
#' @importFrom Rcpp evalCpp
"_PACKAGE"

# The choice of kernel reads QUORVEL_KERNEL, and only R's own thread can
# read the environment safely: glibc's getenv() on another thread may walk
# the array that a Sys.setenv() here frees at that moment. Made here, before
# any caller can hold the plain-doubles function's address, the choice is
# never left to the first call on a worker thread.
.onLoad <- function(libname, pkgname) {
  .Call(quorvel_choose_kernel)
}

# The shared object goes with the namespace, so that a copy of quorvel loaded
# later in the session, or reinstalled over this one, is the only one loaded;
# compiled code of other packages finds the transform in whichever copy is
# loaded when it calls. The unwind tokens the object keeps preserved go
# first: nothing of the unloaded copy stays behind on R's heaps.
.onUnload <- function(libpath) {
  .Call(quorvel_release_tokens)
  library.dynam.unload("quorvel", libpath)
}
