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
#' any exported function. A package made exactly so checks clean with
#' `R CMD check --as-cran`. With [Rcpp::sourceCpp()], the file starts with
#' `// [[Rcpp::depends(quorvel)]]` and `#include <quorvel.h>` instead.
#'
#' The call belongs inside Rcpp's wrappers: a `[[Rcpp::export]]` function,
#' as above, or a body between `BEGIN_RCPP` and `END_RCPP`. They turn what it
#' throws into R's own behaviour; outside them, an exception reaches R's C
#' code and the R process terminates.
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
#' @useDynLib quorvel quorvel_logit_linkinv quorvel_logit_linkinv_kernel
#' @useDynLib quorvel quorvel_kernel_run quorvel_kernel_status
#' @useDynLib quorvel quorvel_release_tokens quorvel_token_status
#' @importFrom Rcpp evalCpp
"_PACKAGE"

# The shared object goes with the namespace, so that a copy of quorvel loaded
# later in the session, or reinstalled over this one, is the only one loaded;
# compiled code of other packages finds the transform in whichever copy is
# loaded when it calls. The unwind tokens the object keeps preserved go
# first: nothing of the unloaded copy stays behind on R's heaps.
.onUnload <- function(libpath) {
  .Call(quorvel_release_tokens)
  library.dynam.unload("quorvel", libpath)
}
