// Native interface of quorvel: the saturated inverse logit.
#ifndef QUORVEL_H
#define QUORVEL_H

#include <Rcpp.h>

// Returns a new double vector of the same length as x, without attributes:
// exp(x) / (1 + exp(x)) for -30 <= x <= 30, and the values that formula takes
// at exp(x) = 2^-52 and 2^52 below and above that range. NA and NaN are kept
// in place. x itself is left unchanged.
Rcpp::NumericVector logit_linkinv(Rcpp::NumericVector x);

#endif
