#' quorvel: exact saturated inverse logit link
#'
#' The package's one compiled routine is [logit_linkinv()].
#'
#' @useDynLib quorvel quorvel_logit_linkinv
#' @importFrom Rcpp evalCpp
#' @keywords internal
"_PACKAGE"

# The shared object goes with the namespace, so that a copy of quorvel loaded
# later in the session is the only one loaded; compiled code of other packages
# finds the transform in whichever copy is loaded when it calls.
.onUnload <- function(libpath) {
  library.dynam.unload("quorvel", libpath)
}
