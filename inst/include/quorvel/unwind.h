// Running one interpreter call from C++ so that, if the interpreter leaves it
// by a non-local exit (an error, a warning turned into an error, a condition
// caught by an exiting handler, running out of memory), the C++ frames above
// it are unwound first and the interpreter's own unwind continues afterwards.
//
// R_UnwindProtect stops the jump at its own frame and calls jump_back(), which
// longjmps to the setjmp below: a C++ exception must not travel through the
// interpreter's C frames. From there Rcpp::LongjumpException is thrown; the
// boundary guard catches it once every destructor has run and hands the
// continuation token to R_ContinueUnwind.
#ifndef QUORVEL_UNWIND_H
#define QUORVEL_UNWIND_H

#include <Rcpp.h>
#include <csetjmp>

namespace quorvel {
namespace detail {

struct jump_target {
    std::jmp_buf buf;
};

inline void jump_back(void* data, Rboolean jump) {
    if (jump) std::longjmp(static_cast<jump_target*>(data)->buf, 1);
}

template <typename F>
SEXP trampoline(void* f) {
    return (*static_cast<F*>(f))();
}

// A continuation token carries a whole interpreter context, a few kilobytes,
// so allocating one per protected call would cost more than the transform of
// a short vector. One token is kept and reused; it is retired when a jump
// carries it away, and a call re-entered while it is in use (R code run by a
// finalizer during an allocation, say) takes a token of its own.
struct token_slot {
    Rcpp::RObject token;
    bool busy = false;
};

inline token_slot& shared_token() {
    static token_slot slot;
    return slot;
}

} // namespace detail

// Makes sure a token is ready. The allocation can itself fail, so callers
// that can do so call this where no C++ clean-up is pending yet.
inline void prepare_unwind_token() {
    detail::token_slot& slot = detail::shared_token();
    if (!slot.busy && slot.token.isNULL()) slot.token = R_MakeUnwindCont();
}

// Calls f() and returns its result; f must be a plain sequence of interpreter
// calls that owns nothing with a destructor, because a jump out of it skips
// its own frame. The result is unprotected, as from any R_* call.
template <typename F>
SEXP unwind_protect(F& f) {
    detail::token_slot& slot = detail::shared_token();
    if (slot.busy) return Rcpp::unwindProtect(&detail::trampoline<F>, &f);
    prepare_unwind_token();
    SEXP token = slot.token;
    slot.busy = true;

    detail::jump_target target;
    if (setjmp(target.buf)) {
        // The token now holds the jump. Resuming releases one preservation,
        // as for tokens thrown by Rcpp itself.
        R_PreserveObject(token);
        slot.token = R_NilValue;
        slot.busy = false;
        throw Rcpp::LongjumpException(token);
    }
    SEXP result = R_UnwindProtect(&detail::trampoline<F>, &f,
                                  &detail::jump_back, &target, token);
    slot.busy = false;
    return result;
}

} // namespace quorvel

#endif
