#' quorvel: saturated inverse logit link, the same bits as base R's
#'
#' The package's one compiled routine is [logit_linkinv()].
#'
#' @useDynLib quorvel quorvel_logit_linkinv
#' @importFrom Rcpp evalCpp
#' @keywords internal
"_PACKAGE"
