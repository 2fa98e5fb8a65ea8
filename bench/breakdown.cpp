// Pieces of one call of the entry point, each behind its own .Call, so that
// the benchmark can tell where the time of a one-element call goes.
#include <quorvel.h>
#include <quorvel/guard.h>
#include <quorvel/unwind.h>

// .Call itself.
extern "C" SEXP breakdown_nothing(SEXP) {
    return R_NilValue;
}

// The random-number bracket alone.
extern "C" SEXP breakdown_rng(SEXP) {
    Rcpp::internal::enterRNGScope();
    Rcpp::internal::exitRNGScope();
    return R_NilValue;
}

// The transform with no guard, no bracket and no protection of its own.
extern "C" SEXP breakdown_bare_kernel(SEXP x) {
    const R_xlen_t n = Rf_xlength(x);
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, n));
    const double* in = REAL(x);
    double* out = REAL(result);
    for (R_xlen_t i = 0; i < n; ++i) {
        const double t = std::exp(in[i]);
        out[i] = in[i] < -30.0 ? 2.2204460492503126e-16
               : in[i] > 30.0  ? 0.9999999999999998 : t / (1.0 + t);
    }
    Rf_unprotect(1);
    return result;
}

// One protected interpreter call that does nothing, inside the guard.
extern "C" SEXP breakdown_guarded_protect(SEXP) {
    quorvel::prepare_unwind_tokens(1);
    return quorvel::guard([] {
        auto nothing = [] { return R_NilValue; };
        return quorvel::unwind_protect(nothing);
    });
}

// A minimal Rcpp binding, as compileAttributes() writes one, around a plain
// loop: the yardstick for a one-element call. Rcpp::RNGScope opens and closes
// the same random-number bracket as the package's entry point.
namespace {
Rcpp::NumericVector plain_linkinv(Rcpp::NumericVector x) {
    const R_xlen_t n = x.size();
    Rcpp::NumericVector out(n);
    for (R_xlen_t i = 0; i < n; ++i) {
        const double t = std::exp(x[i]);
        out[i] = x[i] < -30.0 ? 2.2204460492503126e-16
               : x[i] > 30.0  ? 0.9999999999999998 : t / (1.0 + t);
    }
    return out;
}
} // namespace

extern "C" SEXP breakdown_rcpp_binding(SEXP xSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type x(xSEXP);
    rcpp_result_gen = Rcpp::wrap(plain_linkinv(x));
    return rcpp_result_gen;
END_RCPP
}
