#' Saturated inverse of the logit link
#'
#' Maps linear-predictor values on the logit scale to probabilities:
#' `exp(eta) / (1 + exp(eta))` for `eta` from -30 to 30. Below -30 the result
#' is `2.2204460492503126e-16` and above 30 it is `0.9999999999999998` (what
#' the same formula gives where `exp(eta)` is `.Machine$double.eps` or its
#' inverse), so no result is ever exactly 0 or 1.
#'
#' @param eta A logical, integer, double, complex or raw vector. Other types
#'   are coerced by R's rules; complex values lose their imaginary part with
#'   a warning. Any other type is an error.
#' @return A double vector of the same length as `eta`, without attributes.
#'   `NA` and `NaN` stay where they are.
#' @examples
#' logit_linkinv(c(-Inf, -1, 0, 1, Inf))
#' logit_linkinv(c(a = 30, b = 31, c = NA))
#' @export
logit_linkinv <- function(eta) {
    # The entry point is looked up by name once, when the package loads
    # (useDynLib in NAMESPACE), not on every call.
    .Call(quorvel_logit_linkinv, eta)
}
