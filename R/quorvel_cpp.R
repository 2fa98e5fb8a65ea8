#' Calling quorvel from C and C++
#'
#' Other packages' compiled code calls the transform of [logit_linkinv()]
#' through the installed header `quorvel.h`, in two forms: on an R vector,
#' as `quorvel::logit_linkinv(x)`, and on plain arrays of doubles, through a
#' function pointer that may be called from any thread. Both give the bits
#' that [logit_linkinv()] gives.
#'
#' @section On R vectors:
#' `quorvel.h` declares
#'
#' ```
#' Rcpp::NumericVector quorvel::logit_linkinv(Rcpp::NumericVector x);
#' ```
#'
#' which returns what [logit_linkinv()] returns for a double vector `x`. A
#' package that calls it needs `LinkingTo: Rcpp, quorvel` and `Imports:
#' quorvel, Rcpp` in its `DESCRIPTION`, and `importFrom(quorvel,
#' logit_linkinv)` in its `NAMESPACE` (which loads quorvel with the package
#' and keeps `R CMD check` from noting an import that is never used); a file
#' for [Rcpp::sourceCpp()] starts with `// [[Rcpp::depends(quorvel)]]` and
#' `#include <quorvel.h>`. The vignette, `vignette("quorvel")`, shows both
#' whole, and a threaded caller of the form on plain doubles below.
#'
#' The call belongs inside Rcpp's wrappers: a `[[Rcpp::export]]` function
#' (as in the vignette), or a body between `BEGIN_RCPP` and `END_RCPP`. They
#' turn what it throws into R's own behaviour; outside them, an exception
#' reaches R's C code and the R process terminates.
#'
#' The argument is converted to the `Rcpp::NumericVector` parameter by the
#' caller's own code, compiled against the caller's own Rcpp (in the
#' wrapper that `compileAttributes()` writes, or where a `SEXP` is passed),
#' before the call reaches quorvel's shared object. So logical, integer,
#' complex and raw vectors are coerced as R coerces them, and any other type
#' is that Rcpp's error, in that Rcpp's words: of class
#' `c("Rcpp::not_compatible", "C++Error", "error", "condition")`, with the
#' message `"Not compatible with requested type: [type=character;
#' target=double]."` for a character vector (Rcpp 1.0.10 to 1.1.2), where
#' [logit_linkinv()] in R says `"not compatible with requested type"`.
#'
#' What it can throw, as the caller's wrapper reports it:
#' * R's own errors, as R raised them inside the transform (running out of
#'   memory, say), as `Rcpp::LongjumpException`: the wrapper resumes R's
#'   unwind, so the R caller sees R's own condition, and nothing stays
#'   preserved (kept from R's garbage collector). The protection takes a
#'   token that an earlier call in the session (from C++ or from R)
#'   prepared; the session's very first call, if it runs out of cons cells
#'   (the small list nodes of R's heap, `gc()`'s `Ncells`) while it makes its
#'   own, can leave its argument preserved.
#' * `std::runtime_error` with the message `"quorvel: the package is not
#'   installed or cannot be loaded"`, or `"quorvel: symbol '...' not found in
#'   the package's shared object"` where the installed quorvel is older than
#'   the header the caller was built with: an R error of class
#'   `c("std::runtime_error", "C++Error", "error", "condition")`.
#'
#' Only R's own types cross between quorvel's shared object and the
#' caller's, so the two may be built against different versions of Rcpp (as
#' after Rcpp is upgraded and one of them is not reinstalled; CI builds each
#' against Rcpp 1.1.2 and Debian's 1.0.10 and calls one from the other).
#' Nothing is registered with R: on every call the header finds the function
#' in the shared object of the quorvel that is loaded then, loading its
#' namespace first if need be, so that a caller follows quorvel when it is
#' unloaded and loaded again (see "Unloading and reloading" in
#' [quorvel-package]). The lookup is a scan of R's short list of loaded
#' shared objects and allocates nothing. `bench/lookup.R` in the sources
#' times it: 178 nanoseconds a lookup, beside 770 for a one-element call
#' through the header, lookup included (the medians of three runs), on
#' 2027-01-02 on a 15-core AMD EPYC with AVX2 and FMA and no AVX-512 (kernel
#' `"avx2-fma"`), Linux 7.3.0, R 4.2.2 and Rcpp 1.1.2, load average about 4.
#'
#' @section The random-number state:
#' `quorvel::logit_linkinv(x)` opens no random-number scope: it never reads
#' or writes `.Random.seed`, whatever the seed holds (the tests count the
#' reads and writes of a stand-in seed). Where [logit_linkinv()] in R reads
#' and writes it on every call, that is the R function's own wrapper.
#' Whether a C++ caller's call touches it is up to the caller's own wrapper:
#' a function marked `[[Rcpp::export]]` opens Rcpp's scope by default,
#' reading `.Random.seed` on entry and writing it back on exit (with every
#' case of "Random-number state" in [logit_linkinv()]); one marked
#' `[[Rcpp::export(rng = false)]]` opens none, nor does a body between
#' `BEGIN_RCPP` and `END_RCPP`. The form on plain doubles below touches
#' nothing of R's at all.
#'
#' @section On plain doubles, from any thread:
#' Compiled code that works on its own buffers and its own threads (a model
#' fit with RcppParallel or OpenMP, say) calls the transform itself, through
#' a function pointer that the header finds. `quorvel.h` declares, in
#' namespace `quorvel`,
#'
#' ```
#' typedef void (*doubles_function)(const double*, double*, std::ptrdiff_t);
#' doubles_function logit_linkinv_doubles();
#' void logit_linkinv(const double* x, double* out, std::ptrdiff_t n);
#' ```
#'
#' The function that `logit_linkinv_doubles()` returns is the C function
#' `quorvel_logit_linkinv_doubles_v1(x, out, n)`. It sets `out[i]` to
#' exactly the bits that [logit_linkinv()] gives for `x[i]`, for `i` from 0
#' to `n - 1`, by the kernel the session uses; an `n` of 0 or less writes
#' nothing. `x` must point to `n` readable doubles and `out` to `n`
#' writable ones; either may be `NULL` only where `n` is 0 or less, when
#' nothing is read or written (`(NULL, NULL, 0)` returns at once, and
#' `(NULL, out, 5)` crashes the process, as any read through a null pointer
#' does). `x` and `out` may overlap in any way (`out` may be `x` itself,
#' in place): `out` gets the bits that a call on a copy of `x` would give.
#' It calls nothing of R's, allocates nothing, throws nothing and prints
#' nothing, so it may be called from any thread, and from many threads at
#' once. The session's choice of kernel is made before any thread can call
#' it, on R's thread, the only one where `QUORVEL_KERNEL` can be read safely
#' while R may change the environment: when quorvel is loaded, and again by
#' `logit_linkinv_doubles()` where quorvel's shared object was loaded
#' without its namespace. A caller that finds the function by its symbol
#' name alone, with neither, has the choice made at its first use, on
#' whichever thread, from the CPU and `exp()` alone, reading no environment
#' variable (with little stack: a thread of 16 KB will do); threads that
#' call meanwhile wait for it, and a child forked meanwhile would wait
#' forever.
#'
#' A call cannot be interrupted: like base R's own functions on a vector, it
#' runs to the end, and an interrupt (Ctrl-C, `SIGINT`) that comes meanwhile
#' is handled by R once control is back in R, at its next check. The same
#' holds for [logit_linkinv()] and `quorvel::logit_linkinv(x)`. A caller that
#' wants a long run to be interruptible calls it on slices, and
#' `Rcpp::checkUserInterrupt()` between them, on R's thread.
#'
#' What it does not do: it takes no R object, so there is no conversion or
#' coercion (an integer, logical, complex or raw vector must be made a double
#' vector first, on R's thread, as `Rcpp::NumericVector` does), and it reads
#' and writes no `.Random.seed`. No R function may be called on the other
#' threads: take the data pointers of R vectors (`begin()`, `REAL()`) on R's
#' thread, and keep the vectors protected until the threads are done.
#'
#' `logit_linkinv_doubles()` itself runs on R's thread, inside Rcpp's
#' wrappers: like `logit_linkinv(x)` above, it loads quorvel's namespace if
#' need be and throws the same `quorvel:` errors. `logit_linkinv(x, out, n)`
#' finds the function and calls it in one step, on R's thread.
#'
#' The pointer is valid only while the quorvel it was found in stays loaded.
#' Called once that quorvel is unloaded (`unloadNamespace("quorvel")`), it
#' crashes the R process. Once quorvel is loaded again (after a reinstall,
#' say), a new copy can be mapped where the old one was, and an old pointer
#' then lands in other code of another layout: it can return without writing
#' `out`, silently. Nothing can tell a caller that its pointer went stale, so
#' look the function up again after any unload (simplest: in each call from
#' R, for the cost of the lookup above, handing the pointer only to threads
#' that end before that call returns), or keep quorvel loaded for as long as
#' the pointer is kept. A pointer kept in a static variable outlives any
#' unload, and is stale after one.
#'
#' The vignette, `vignette("quorvel")`, has a threaded example, which the
#' tests build and run as written there.
#'
#' @section From C:
#' The two functions behind the header are plain C, and its comment states
#' their contracts: `quorvel_logit_linkinv_v1(x, status, message,
#' message_size)` on R vectors, which reports failure in `*status` and
#' `message` instead of throwing, and `quorvel_logit_linkinv_doubles_v1(x,
#' out, n)` on plain doubles, with the pointers valid for `n` doubles as
#' above. C code finds them as the header does, with
#' `R_FindSymbol(name, "quorvel", NULL)` once quorvel's namespace is loaded,
#' and the same rule holds for what it finds: valid only while that quorvel
#' stays loaded.
#'
#' `quorvel_prepare_v1()`, through which `logit_linkinv_doubles()` finds
#' the function, returns its address, and makes the session's choice of
#' kernel first where none is made yet (the shared object loaded without the
#' namespace). On that first run it reads `QUORVEL_KERNEL` from the
#' environment, which only R's thread can do safely while R may change the
#' environment: call it on R's thread, never on a worker.
#'
#' @section Figures:
#' From the run recorded in `bench/results.md` in the package's sources,
#' made by its `bench/run.R`: on 2027-01-02 on a 15-core AMD EPYC with AVX2
#' and FMA and no AVX-512 (kernel `"avx2-fma"`), Linux 7.3.0, R 4.2.2 and
#' Rcpp 1.1.2, load average 0.4 at the start; other machines differ. After
#' one lookup a call on one element took about 35 nanoseconds, and one on
#' 10^7 elements 1.52 ns per element, 1.81 times what `memcpy()` of the same
#' buffers took. Caller threads over slices of 10^8 elements, bound by
#' memory bandwidth as they add up, were 1.98, 3.90 and 5.02 times as fast
#' as one with 2, 4 and 8 threads. The choice of kernel, made once when
#' quorvel is loaded, took about 13 microseconds (19 at most in 9 fresh
#' processes).
#'
#' @seealso [quorvel-package], [logit_linkinv()], [logit_linkinv_kernel()].
#' @name quorvel_cpp
#' @keywords programming
NULL
