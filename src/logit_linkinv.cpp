// The numeric kernel: the saturated inverse of the logit link.
#include <quorvel.h>
#include <quorvel/unwind.h>

#include <cmath>
#include <cstring>

namespace {

const double lower_cutoff = -30.0;
const double upper_cutoff = 30.0;

// t / (1 + t) for t = 2^-52 and t = 2^52, correctly rounded: 2^-52 - 2^-104
// (0x3CAFFFFFFFFFFFFE) and 1 - 2^-52 (0x3FEFFFFFFFFFFFFE). Both decimal
// literals are the shortest that read back to exactly those doubles.
const double floor_probability = 2.2204460492503126e-16;
const double ceiling_probability = 0.9999999999999998;

} // namespace

Rcpp::NumericVector logit_linkinv(Rcpp::NumericVector x) {
    R_xlen_t n = 0;
    auto allocate = [&x, &n] {
        // An ALTREP vector's length is its class's own method, which may
        // fail like any R code.
        n = Rf_xlength(x);
        SEXP result = Rf_protect(Rf_allocVector(REALSXP, n));
        // The handle that takes the result below allocates a cons cell, and
        // running out of them there would jump past x's release. A cell
        // allocated here and dropped at once is garbage, which the
        // collection that allocation would need frees for it.
        Rf_cons(R_NilValue, R_NilValue);
        Rf_unprotect(1);
        return result;
    };
    Rcpp::NumericVector result(quorvel::unwind_protect(allocate));

    const double* in = x.begin();
    double* out = result.begin();
    // Zeroed before the loop fills it, so that no element is ever left
    // uninitialised.
    if (n > 0) std::memset(out, 0, n * sizeof(double));

    for (R_xlen_t i = 0; i < n; ++i) {
        const double xi = in[i];
        if (xi < lower_cutoff) {
            out[i] = floor_probability;
        } else if (xi > upper_cutoff) {
            out[i] = ceiling_probability;
        } else {
            // NaN reaches this branch; exp and the division carry its
            // payload through, so NA stays NA and NaN stays NaN.
            const double t = std::exp(xi);
            out[i] = t / (1.0 + t);
        }
    }
    return result;
}
