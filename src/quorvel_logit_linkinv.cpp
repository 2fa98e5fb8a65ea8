// quorvel_logit_linkinv(x), the entry point R finds by its symbol name and
// calls through .Call: converts x to a double vector, runs the transform
// inside Rcpp's random-number scope, and turns every failure into an R
// condition.
#include <quorvel.h>
#include <quorvel/guard.h>
#include <quorvel/unwind.h>

namespace {

Rcpp::NumericVector as_double_vector(SEXP x) {
    switch (TYPEOF(x)) {
    case REALSXP:
        return Rcpp::NumericVector(x);
    case LGLSXP:
    case INTSXP:
    case CPLXSXP:
    case RAWSXP: {
        // Coercion can warn (complex input), and a warning can jump.
        auto coerce = [x] { return Rf_coerceVector(x, REALSXP); };
        return Rcpp::NumericVector(quorvel::unwind_protect(coerce));
    }
    default:
        throw Rcpp::not_compatible("not compatible with requested type");
    }
}

void enter_rng_scope() {
    // GetRNGstate fails on a malformed .Random.seed.
    auto enter = [] { Rcpp::internal::enterRNGScope(); return R_NilValue; };
    quorvel::unwind_protect(enter);
}

void exit_rng_scope() {
    // PutRNGstate allocates.
    auto exit = [] { Rcpp::internal::exitRNGScope(); return R_NilValue; };
    quorvel::unwind_protect(exit);
}

SEXP body(SEXP x) {
    Rcpp::RObject result;
    enter_rng_scope();
    try {
        Rcpp::NumericVector argument = as_double_vector(x);
        Rcpp::NumericVector returned = logit_linkinv(argument);
        result = returned;
    } catch (...) {
        // The handles above are gone by now; the scope is left before the
        // failure travels on, and not again if leaving it is what fails.
        exit_rng_scope();
        throw;
    }
    exit_rng_scope();
    return result;
}

} // namespace

extern "C" SEXP quorvel_logit_linkinv(SEXP x) {
    // Nothing of ours is alive yet, so a failure to allocate the reusable
    // continuation token can jump straight out.
    quorvel::prepare_unwind_token();
    return quorvel::guard([x] { return body(x); });
}
