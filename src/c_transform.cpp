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
// whose token comes from a stock that earlier calls prepared (or, with the
// stock empty, from the package's pool), and the handles live outside that
// region.
#include <quorvel.h>
#include <quorvel/unwind.h>

#include "double_argument.h"
#include "token_stock.h"

#include <csetjmp>
#include <cstring>
#include <exception>

namespace {

// Continuation tokens for this function's own region. A call that fails by
// a jump gives its token to the caller, whose Rcpp resumes the jump with it;
// the region of the next call is opened with another token from the stock,
// and tops the stock up from inside that region, where running out of memory
// is caught like any other jump.
//
// Each token is held by a handle and preserved once more: that preservation
// is the one the caller's Rcpp::LongjumpException owns and its resumeJump
// releases, so that a token is handed over without allocating.
const int stock_size = 8;

struct token_stock {
    quorvel::detail::pool_level slot[stock_size];
    bool in_use[stock_size] = {};  // the token of a region now open
};

token_stock& stock() {
    static token_stock s;
    return s;
}

void top_up(token_stock& s) {
    for (int i = 0; i < stock_size; ++i) {
        if (!s.in_use[i] && s.slot[i].state != quorvel::detail::level_state::ready) {
            quorvel::detail::fill(s.slot[i]);
        }
    }
}

// A ready slot, or -1 when there is none. Allocates nothing.
int take(token_stock& s) {
    for (int i = 0; i < stock_size; ++i) {
        if (!s.in_use[i] && s.slot[i].state == quorvel::detail::level_state::ready) {
            s.in_use[i] = true;
            return i;
        }
    }
    return -1;
}

} // namespace

namespace quorvel {
namespace interface_stock {

counts count() {
    token_stock& s = stock();
    counts c;
    for (int i = 0; i < stock_size; ++i) {
        c.ready += s.slot[i].state == quorvel::detail::level_state::ready;
        c.in_use += s.in_use[i];
    }
    return c;
}

void release() {
    token_stock& s = stock();
    for (int i = 0; i < stock_size; ++i) {
        if (!s.in_use[i]) quorvel::detail::release(s.slot[i]);
    }
}

} // namespace interface_stock
} // namespace quorvel

namespace {

struct call_state {
    SEXP x;
    quorvel::deferred<Rcpp::NumericVector> argument;
    quorvel::deferred<Rcpp::NumericVector> returned;
    std::exception_ptr error;
};

SEXP run(void* data) {
    call_state& s = *static_cast<call_state*>(data);
    try {
        top_up(stock());
        // The transform's own region takes its token from the pool.
        quorvel::prepare_unwind_tokens(1);
        quorvel::double_argument(s.x, s.argument);
        s.returned.emplace([&s] { return logit_linkinv(s.argument.get()); });
        // The caller's handle on the result allocates a cons cell, and
        // running out of them there would jump past the caller's frames. A
        // cell allocated here and dropped at once is garbage, which the
        // collection that allocation would need frees for it.
        Rf_cons(R_NilValue, R_NilValue);
    } catch (...) {
        s.error = std::current_exception();
    }
    return R_NilValue;
}

// Whether the region ended by a jump. Its own frame holds nothing that a
// longjmp to it could strand.
bool jumped_out_of(call_state& s, SEXP token) {
    quorvel::detail::jump_target target;
    if (setjmp(target.buf)) return true;
    R_UnwindProtect(&run, &s, &quorvel::detail::jump_back, &target, token);
    return false;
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
    token_stock& s = stock();
    call_state state;
    state.x = x;
    int slot = take(s);
    if (slot >= 0) {
        SEXP token = s.slot[slot].token;
        const bool jumped = jumped_out_of(state, token);
        s.in_use[slot] = false;
        if (jumped) {
            // The token goes to the caller with its preservation.
            *status = quorvel::detail::status_jump;
            return quorvel::detail::retire(s.slot[slot]);
        }
        // The token keeps what the region returned; a stocked one would keep
        // it alive long after.
        SETCAR(token, R_NilValue);
    } else {
        // An empty stock: the session's first call, a call re-entered past
        // every slot (from a finalizer, many times over), or one after as
        // many calls in a row ran out of memory before they could top it
        // up. The region then takes its token from the pool that the
        // package's own entry point prepares, and only when that has none
        // ready either is one allocated unprotected, where a jump would pass
        // the caller's frames.
        try {
            quorvel::unwind_protect([&state] { return run(&state); });
        } catch (Rcpp::LongjumpException& e) {
            *status = quorvel::detail::status_jump;
            return e.token;
        }
    }

    if (state.error) {
        state.returned.reset();
        state.argument.reset();
        try {
            std::rethrow_exception(state.error);
        } catch (Rcpp::LongjumpException& e) {
            // The transform's own region caught a jump; its token, with the
            // preservation that comes with it, goes to the caller.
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
