#' quorvel: exact saturated inverse logit link
#'
#' The package's one compiled routine is [logit_linkinv()].
#'
#' @useDynLib quorvel quorvel_logit_linkinv
#' @importFrom Rcpp evalCpp
#' @keywords internal
"_PACKAGE"
