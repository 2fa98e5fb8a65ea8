# What logit_linkinv() must return for x, computed in R: NULL when x is of a
# type it refuses. R's own coercion, then the saturated formula.
reference_linkinv <- function(x) {
  if (!typeof(x) %in% c("logical", "integer", "double", "complex", "raw")) return(NULL)
  d <- suppressWarnings(as.double(unclass(x)))
  attributes(d) <- NULL
  t <- exp(d)
  y <- t / (1 + t)
  y[!is.na(d) & d < -30] <- 2.2204460492503126e-16
  y[!is.na(d) & d > 30] <- 0.9999999999999998
  y
}
