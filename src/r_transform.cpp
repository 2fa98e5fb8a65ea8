// quorvel_logit_linkinv(x), the entry point R finds by its symbol name and
// calls through .Call: converts x to a double vector, runs the transform
// inside Rcpp's random-number scope, and turns every failure into an R
// condition.
//
// Every step that can make R jump runs in one protected region, and the
// handles live outside it, so that a jump (an error, running out of memory,
// another package's ALTREP method failing) leaves nothing preserved and the
// scope balanced.
#include <quorvel/guard.h>
#include <quorvel/unwind.h>

#include "double_argument.h"
#include "transform.h"

namespace {

struct call_state {
    Rcpp::RObject result;                             // the result holder
    quorvel::deferred<Rcpp::NumericVector> argument;  // x as a double vector
    quorvel::deferred<Rcpp::NumericVector> returned;  // the transform's result
    bool in_scope = false;  // the random-number scope is open
};

// The body proper, run inside the region.
SEXP run(call_state& s, SEXP x) {
    // GetRNGstate fails on a malformed .Random.seed, and then the scope was
    // never entered.
    Rcpp::internal::enterRNGScope();
    s.in_scope = true;

    quorvel::double_argument(x, s.argument);

    s.returned.emplace([&s] { return logit_linkinv(s.argument.get()); });
    s.result = s.returned.get();
    s.returned.reset();
    s.argument.reset();

    // Cleared first: PutRNGstate can fail, and the scope is left all the same.
    s.in_scope = false;
    Rcpp::internal::exitRNGScope();
    return R_NilValue;
}

SEXP body(SEXP x) {
    call_state s;
    std::exception_ptr failure;
    try {
        quorvel::unwind_protect([&s, x] { return run(s, x); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) return s.result;

    // Cleaned up outside the handler: leaving the scope runs R code.
    s.returned.reset();
    s.argument.reset();
    if (s.in_scope) {
        s.in_scope = false;
        std::exception_ptr second;
        try {
            quorvel::unwind_protect([] { Rcpp::internal::exitRNGScope(); return R_NilValue; });
        } catch (...) {
            second = std::current_exception();
        }
        if (second) {
            quorvel::forget(failure);
            failure = second;
        }
    }
    std::rethrow_exception(failure);
}

} // namespace

extern "C" SEXP quorvel_logit_linkinv(SEXP x) {
    // Nothing of ours is alive yet, so allocating the tokens can jump
    // straight out.
    quorvel::prepare_unwind_tokens(linkinv_token_levels);
    return quorvel::guard([x] { return body(x); });
}
