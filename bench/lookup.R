# What finding the transform by name costs a C++ caller on every call, beside
# the call itself. Run with quorvel and bench installed:
#
#   Rscript bench/lookup.R
library(quorvel)
code <- '
// [[Rcpp::depends(quorvel)]]
#include <quorvel.h>

// [[Rcpp::export]]
void lookups(int n) {
    for (int i = 0; i < n; ++i) {
        volatile quorvel::detail::logit_linkinv_type f = quorvel::detail::transform();
        (void) f;
    }
}

// [[Rcpp::export]]
Rcpp::NumericVector through_header(Rcpp::NumericVector x) {
    return quorvel::logit_linkinv(x);
}

// [[Rcpp::export]]
void calls(Rcpp::NumericVector x, int n) {
    for (int i = 0; i < n; ++i) quorvel::logit_linkinv(x);
}
'
Rcpp::sourceCpp(code = code)
n <- 1e6
one <- 0.5
lookup <- bench::mark(lookups(n), iterations = 5, check = FALSE)
call <- bench::mark(calls(one, n), iterations = 5, check = FALSE)
per_lookup <- as.numeric(lookup$median) / n * 1e9
per_call <- as.numeric(call$median) / n * 1e9
cat(sprintf("lookup (R_FindSymbol): %.0f ns per call\n", per_lookup))
cat(sprintf("one-element call through the header, lookup included: %.0f ns\n", per_call))
cat(sprintf("lookup / call: %.2f\n", per_lookup / per_call))
r <- bench::mark(R = logit_linkinv(one), `C++ caller` = through_header(one), iterations = 1e5)
print(r[, c("expression", "median", "mem_alloc")])
