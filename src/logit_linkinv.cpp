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
    const R_xlen_t n = Rf_xlength(x);
    auto allocate = [n] { return Rf_allocVector(REALSXP, n); };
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
