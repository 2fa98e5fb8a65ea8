#' quorvel: saturated inverse logit link, the same bits as base R's
#'
#' The package's one compiled routine is [logit_linkinv()].
#'
#' @useDynLib quorvel quorvel_logit_linkinv quorvel_logit_linkinv_kernel
#' @useDynLib quorvel quorvel_kernel_run quorvel_kernel_status
#' @importFrom Rcpp evalCpp
#' @keywords internal
"_PACKAGE"
