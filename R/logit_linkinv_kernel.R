#' Which kernel computes logit_linkinv() in this session
#'
#' [logit_linkinv()] has several kernels that give the same bits: a plain
#' loop with one call of the platform's `exp()` per element, and, on x86-64
#' Linux with glibc 2.33 or later, two that work on four elements at a time.
#' The first call in a session picks one and the session keeps it. This
#' function says which, making the choice first if no call has made it yet;
#' it is meant for bug reports and for checking what a machine runs.
#'
#' A four-lane kernel is picked only where glibc reports the CPU features it
#' needs as enabled (so `GLIBC_TUNABLES` settings are followed) and only after
#' it has given, on a fixed set of 1,152 hard inputs (special values, inputs on
#' which glibc's own builds of `exp()` disagree, inputs whose exponential lies
#' closest to a rounding midpoint, inputs that tell apart other ways of
#' rounding within the same algorithm), exactly the bits of the plain loop calling
#' this session's `exp()`. Otherwise, and on every other platform, the plain
#' loop runs. The choice can make [logit_linkinv()] faster; with glibc's own
#' `exp()` it cannot change its results. The check is a sample: an `exp()`
#' of another origin (a library preloaded in glibc's place) that differs
#' from glibc's only on a narrow interval between the 1,152 inputs passes
#' it, and a four-lane kernel then gives glibc's bits there instead of that
#' `exp()`'s (see "Speed, and the same bits" in [logit_linkinv()]).
#'
#' @section Naming a kernel:
#' The environment variable `QUORVEL_KERNEL` is read once, when the choice is
#' made, and may name a kernel. `"scalar"` always forces the plain loop. Any
#' other kernel named is used where glibc reports the features it needs as
#' enabled and it passes the same check; otherwise, and where the variable is
#' unset, empty or names no kernel, the choice is automatic, so that naming a
#' kernel never changes a result. Set it before the first call in a session
#' (or in the environment R starts in); later changes are not seen.
#'
#' @return A single string, one of
#'   * `"avx2-fma"`: four lanes with fused multiply-adds, as glibc's own `exp()`
#'     computes on CPUs with AVX2 and FMA;
#'   * `"avx"`: four lanes with no fused operations, as glibc's `exp()`
#'     computes on CPUs with AVX but not both AVX2 and FMA (or with them
#'     disabled by `GLIBC_TUNABLES`);
#'   * `"scalar"`: the plain loop.
#' @seealso [logit_linkinv()].
#' @examples
#' logit_linkinv_kernel()
#' @export
logit_linkinv_kernel <- function() {
    .Call(quorvel_logit_linkinv_kernel)
}
