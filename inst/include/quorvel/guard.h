// The boundary guard of an interpreter entry point: whatever the body throws
// is caught here and turned into something the interpreter understands.
//
//   Rcpp::LongjumpException         the interpreter's own unwind, resumed
//   InterruptedException            handed to the interpreter's interrupt
//   std::exception and derived      a "C++Error" condition, signalled by stop
//   anything else                   the "c++ exception (unknown reason)" error
//
// Each of these leaves by a non-local exit, so it happens only once the catch
// has finished: by then every object of the body has been destroyed, and no
// destructor is left for the exit to skip.
#ifndef QUORVEL_GUARD_H
#define QUORVEL_GUARD_H

#include <Rcpp.h>
#include <quorvel/unwind.h>

namespace quorvel {

template <typename Body>
SEXP guard(Body&& body) {
    enum class outcome { jump, interrupt, condition, unknown };
    outcome what = outcome::unknown;
    SEXP token = R_NilValue;
    SEXP condition = R_NilValue;

    try {
        return body();
    } catch (Rcpp::LongjumpException& e) {
        what = outcome::jump;
        token = e.token;
    } catch (Rcpp::internal::InterruptedException&) {
        what = outcome::interrupt;
    } catch (std::exception& e) {
        // The condition is built while the exception is still at hand, and
        // that runs R code; in a region of its own, so that a jump there
        // leaves this handler as an exception, not as a longjmp that would
        // strand the one caught here. If it unwinds, that unwind wins.
        try {
            auto build = [&e] { return Rf_protect(exception_to_r_condition(e)); };
            condition = unwind_protect(build);
            what = outcome::condition;
        } catch (Rcpp::LongjumpException& inner) {
            what = outcome::jump;
            token = inner.token;
        } catch (...) {
            what = outcome::unknown;
        }
    } catch (...) {
        what = outcome::unknown;
    }

    switch (what) {
    case outcome::jump:
        Rcpp::internal::resumeJump(token);
        break;
    case outcome::interrupt:
        Rf_onintr();
        return R_NilValue;
    case outcome::unknown:
        // Built after the catch: it evaluates R code that may jump, and a
        // jump out of a handler would strand the caught exception.
        condition = Rf_protect(string_to_try_error("c++ exception (unknown reason)"));
        break;
    case outcome::condition:
        break;
    }

    // Base R's stop, whatever a user may have bound to that name elsewhere.
    SEXP call = Rf_protect(Rf_lang2(Rf_install("stop"), condition));
    Rf_eval(call, R_BaseEnv);
    Rf_unprotect(2);
    return R_NilValue;
}

} // namespace quorvel

#endif
