// quorvel_logit_linkinv_v1(), the transform as other packages' compiled code
// reaches it through the inline quorvel::logit_linkinv() of quorvel.h. Only
// R's own types and plain C cross here: the caller may have been built
// against another Rcpp, whose classes differ in size and layout from the ones
// this package was built with, and whose exceptions this package's C++
// runtime cannot be relied on to pass through. Failure is reported in the
// out-parameters instead (see quorvel.h for the contract).
//
// The caller already holds its argument when it calls, so nothing here may
// let R jump past it: everything that can jump runs in one protected region,
// opened with a token from the stock that earlier calls prepared
// (quorvel::unwind_protect_stocked()), and the handles live outside that
// region. A call that fails by a jump gives that token to the caller, whose
// Rcpp resumes the jump with it.
#include <quorvel.h>
#include <quorvel/unwind.h>

#include "double_argument.h"
#include "transform.h"

#include <cstring>
#include <exception>

namespace {

struct call_state {
    quorvel::deferred<Rcpp::NumericVector> argument;
    quorvel::deferred<Rcpp::NumericVector> returned;
};

SEXP run(call_state& s, SEXP x) {
    // The transform's own region takes its token from the pool.
    quorvel::prepare_unwind_tokens(1);
    quorvel::double_argument(x, s.argument);
    s.returned.emplace([&s] { return logit_linkinv(s.argument.get()); });
    // The caller's handle on the result allocates a cons cell, and running
    // out of them there would jump past the caller's frames. A cell
    // allocated here and dropped at once is garbage, which the collection
    // that allocation would need frees for it.
    Rf_cons(R_NilValue, R_NilValue);
    return R_NilValue;
}

void set_message(char* message, std::size_t size, const char* text) {
    if (message == NULL || size == 0) return;
    std::strncpy(message, text, size - 1);
    message[size - 1] = '\0';
}

} // namespace

extern "C" SEXP quorvel_logit_linkinv_v1(SEXP x, int* status, char* message,
                                         std::size_t message_size) {
    // With nowhere to say how the call ended, a result could not be told
    // from a token to resume, nor a failure from either.
    if (status == NULL) return R_NilValue;
    call_state state;
    std::exception_ptr failure;
    try {
        quorvel::unwind_protect_stocked([&state, x] { return run(state, x); });
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        state.returned.reset();
        state.argument.reset();
        try {
            std::rethrow_exception(failure);
        } catch (Rcpp::LongjumpException& e) {
            // A jump out of this call's region or out of the transform's;
            // its token, with the preservation that comes with it, goes to
            // the caller.
            *status = quorvel::detail::status_jump;
            return e.token;
        } catch (std::exception& e) {
            set_message(message, message_size, e.what());
        } catch (...) {
            set_message(message, message_size, "c++ exception (unknown reason)");
        }
        *status = quorvel::detail::status_failure;
        return R_NilValue;
    }

    // Released without allocating; the caller protects it before it
    // allocates anything.
    SEXP result = state.returned.get();
    state.returned.reset();
    state.argument.reset();
    *status = quorvel::detail::status_ok;
    return result;
}
