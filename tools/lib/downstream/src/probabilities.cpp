/*
 * Exports the header's transform to R through Rcpp.
 */
#include <quorvel.h>

// [[Rcpp::export]]
Rcpp::NumericVector probabilities(Rcpp::NumericVector eta) {
    // Unqualified, this call would not compile: quorvel.h declares no global logit_linkinv().
    return quorvel::logit_linkinv(eta);
}
