# What logit_linkinv() must return for x: NULL when x is of a type it refuses;
# otherwise R's own coercion, then the logit family's inverse link in stats.
# That computes t / (1 + t) in C with the C library's exp(), as the plain
# loop does; R's own exp() is no reference for the bits, as R 4.6 computes
# it apart from the C library's near 0.
base_linkinv <- binomial()$linkinv
reference_linkinv <- function(x) {
  if (!typeof(x) %in% c("logical", "integer", "double", "complex", "raw")) return(NULL)
  d <- suppressWarnings(as.double(unclass(x)))
  attributes(d) <- NULL
  # The base function refuses an empty vector.
  if (length(d) == 0) return(double())
  base_linkinv(d)
}
