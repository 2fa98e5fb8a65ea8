// Running interpreter calls from C++ so that, if the interpreter leaves one by
// a non-local exit (an error, a warning turned into an error, a condition
// caught by an exiting handler, running out of memory), the C++ frames above
// it are unwound first and the interpreter's own unwind continues afterwards.
//
// A protected region is one R_UnwindProtect, made in one place
// (detail::jumped_out()). A jump out of R code inside it stops there:
// jump_back() longjmps to the setjmp beside it, the region's opener throws
// Rcpp::LongjumpException, and whoever catches that last hands its token to
// R_ContinueUnwind (Rcpp::internal::resumeJump). A C++ exception thrown
// inside a region is caught before it can reach the interpreter's C frames
// and rethrown once the region has returned, so a region may hold C++ code.
// But a longjmp does not run the destructors of the C++ frames it skips:
// across a call that can jump, code inside a region must own nothing whose
// destructor matters, unless that call has a region of its own.
//
// Each region takes a continuation token that was made before it opened:
// unwind_protect() from a pool with one token per nesting level, which its
// callers fill before they own anything; unwind_protect_stocked() from a
// stock that its regions refill from inside, for a caller that must not
// allocate before the region opens.
#ifndef QUORVEL_UNWIND_H
#define QUORVEL_UNWIND_H

#include <Rcpp.h>
#include <csetjmp>
#include <cstddef>
#include <deque>
#include <exception>

namespace quorvel {
namespace detail {

struct jump_target {
    std::jmp_buf buf;
};

inline void jump_back(void* data, Rboolean jump) {
    if (jump) std::longjmp(static_cast<jump_target*>(data)->buf, 1);
}

template <typename F>
struct region_call {
    F& f;
    std::exception_ptr error;
};

template <typename F>
SEXP trampoline(void* data) {
    region_call<F>* call = static_cast<region_call<F>*>(data);
    try {
        return call->f();
    } catch (...) {
        call->error = std::current_exception();
        return R_NilValue;
    }
}

// The protected region: body(data) under R_UnwindProtect with `token`. True
// where R left the region by a jump, which then stops here and is carried
// on by the token; otherwise `result` is what body returned. Its own frame
// holds nothing that a longjmp to it could strand.
inline bool jumped_out(SEXP token, SEXP (*body)(void*), void* data, SEXP& result) {
    jump_target target;
    if (setjmp(target.buf)) return true;
    result = R_UnwindProtect(body, data, &jump_back, &target, token);
    // The token keeps what the region returned; a token kept for the next
    // region would keep it alive long after the caller has dropped it.
    SETCAR(token, R_NilValue);
    return false;
}

// The region of a call that found no token to be had, not even a level of
// the pool to make one in (C++ memory ran out): a token of its own, made
// and preserved before the region opens, as Rcpp::unwindProtect makes one.
template <typename F>
SEXP own_token_region(region_call<F>& call) {
    SEXP token = Rf_protect(R_MakeUnwindCont());
    R_PreserveObject(token);  // the preservation a jump carries away
    Rf_unprotect(1);
    SEXP result = R_NilValue;
    if (jumped_out(token, &trampoline<F>, &call, result)) throw Rcpp::LongjumpException(token);
    R_ReleaseObject(token);
    if (call.error) std::rethrow_exception(call.error);
    return result;
}

// A continuation token is a cons cell and a small raw vector; allocating and
// protecting one per region would add two allocations to every region of
// every call. Tokens are pooled, one per nesting level of regions, and reused.
// Each is held by a handle and preserved once more besides: that extra
// preservation is the one a Rcpp::LongjumpException owns and resumeJump
// releases, so that a jump, which may come from running out of memory,
// carries its token away without allocating. The token then leaves the pool
// until prepare_unwind_tokens() fills its level again.
//
// The pool has as many levels as calls have ever nested (a call re-entered
// from a warning handler or a finalizer, many times over): a level of a fixed
// pool's depth or more would have to take a token of its own inside its
// region, where running out of memory for it would skip what the region's
// caller owns. A deque, so that growing it moves no handle: moving one would
// preserve its object again, which can run out of memory too.
enum class level_state { empty, held, ready };

struct pool_level {
    Rcpp::RObject token;
    // held: token has its token; ready: and the extra preservation.
    level_state state = level_state::empty;
};

struct token_pool {
    std::deque<pool_level> level;
    std::size_t depth = 0;  // levels below this belong to open regions
};

// Hidden, so that the statics of the functions it marks are ordinary local
// symbols of the shared object that includes this header, not STB_GNU_UNIQUE
// ones: glibc never unmaps an object that has one, and a package unloaded
// and reinstalled in the session would go on running its old code. Every
// shared object keeps a pool of its own either way, as R loads them with
// local symbols. A Windows DLL has no unique symbols and exports nothing it
// is not asked to, so there the attribute would mean nothing, and gcc warns
// that it ignores it.
#if (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32)
#define QUORVEL_PER_OBJECT __attribute__((visibility("hidden")))
#else
#define QUORVEL_PER_OBJECT
#endif

QUORVEL_PER_OBJECT inline token_pool& pool() {
    static token_pool p;
    return p;
}

// Makes the pool at least `size` levels deep. The new levels hold nothing,
// so growing allocates nothing of R's; false where C++ memory ran out.
inline bool grow(token_pool& p, std::size_t size) noexcept {
    try {
        while (p.level.size() < size) p.level.emplace_back();
        return true;
    } catch (...) {
        return false;
    }
}

// Allocates: call it only where a jump would skip nothing of consequence.
// A jump out of either step leaves the level's state as it was before that
// step (a handle whose preservation failed already points at the object it
// did not preserve, hence the state), for the next call to finish.
inline void fill(pool_level& level) {
    if (level.state == level_state::empty) {
        level.token = R_MakeUnwindCont();
        level.state = level_state::held;
    }
    R_PreserveObject(level.token);
    level.state = level_state::ready;
}

// Takes the token out of its level, with its extra preservation.
inline SEXP retire(pool_level& level) {
    SEXP token = level.token;
    level.state = level_state::empty;
    level.token = R_NilValue;  // releases the handle's hold, allocating nothing
    return token;
}

// Empties the level, releasing both its preservations. Allocates nothing.
inline void release(pool_level& level) {
    if (level.state == level_state::ready) R_ReleaseObject(level.token);
    level.state = level_state::empty;
    level.token = R_NilValue;
}

// Releases every token of the pool that no open region holds, for a shared
// object about to be unloaded: its destructors then find nothing preserved.
// With no region open the levels go too. Allocates nothing.
inline void release_unused(token_pool& p) {
    for (std::size_t i = p.depth; i < p.level.size(); ++i) release(p.level[i]);
    if (p.depth == 0) p.level.clear();
}

// The tokens of unwind_protect_stocked(), each held and preserved as a
// pool level's token is, so that a jump carries one away as it carries a
// level's. Eight: enough for such calls nested a few deep in one another's
// handlers, and for as many in a row that leave by a jump before their
// region refills the stock; past that, unwind_protect() gives the token.
struct token_stock {
    static constexpr int size = 8;
    pool_level slot[size];
    bool in_use[size] = {};  // the token of a region now open
};

// Hidden, and one per shared object, as the pool is.
QUORVEL_PER_OBJECT inline token_stock& stock() {
    static token_stock s;
    return s;
}

// Allocates: inside a region only.
inline void restock(token_stock& s) {
    for (int i = 0; i < token_stock::size; ++i) {
        if (!s.in_use[i] && s.slot[i].state != level_state::ready) fill(s.slot[i]);
    }
}

// A ready slot, now in use, or -1 where there is none. Allocates nothing.
inline int take(token_stock& s) noexcept {
    for (int i = 0; i < token_stock::size; ++i) {
        if (!s.in_use[i] && s.slot[i].state == level_state::ready) {
            s.in_use[i] = true;
            return i;
        }
    }
    return -1;
}

// Releases the tokens that no open region holds, as release_unused() does
// for the pool's. Allocates nothing.
inline void release_unused(token_stock& s) {
    for (int i = 0; i < token_stock::size; ++i) {
        if (!s.in_use[i]) release(s.slot[i]);
    }
}

// Rcpp's headers find each of Rcpp's compiled routines by R_GetCCallable the
// first time it is called, and keep its address in a static of a function
// of their own. Where Rcpp is not loaded (a shared object loaded by
// dyn.load() alone), that lookup raises an R error, and its longjmp leaves
// the static's initialisation unfinished: C++ then takes the next use of
// that function, the destructor of a handle as the process exits among
// them, for a recursive initialisation, and ends the process. The routines
// are therefore looked up here first, where an error leaves nothing behind:
// those that handles, conversions, the random-number scope and conditions
// call.
constexpr const char* rcpp_routines[] = {
#if defined(RCPP_VERSION) && RCPP_VERSION >= Rcpp_Version(1, 0, 7)
    // Handles preserve their objects through these from Rcpp 1.0.7 on.
    "Rcpp_precious_preserve", "Rcpp_precious_remove",
#endif
    "enterRNGScope", "exitRNGScope", "dataptr", "demangle",
    "rcpp_get_stack_trace", "rcpp_set_stack_trace"};
constexpr int rcpp_routine_count = sizeof rcpp_routines / sizeof rcpp_routines[0];

struct rcpp_lookup {
    int next = 0;  // the routine being looked up
    bool missing = false;
};

inline SEXP look_up_rcpp_routines(void* data) {
    rcpp_lookup* lookup = static_cast<rcpp_lookup*>(data);
    for (; lookup->next < rcpp_routine_count; ++lookup->next) {
        R_GetCCallable("Rcpp", rcpp_routines[lookup->next]);
    }
    return R_NilValue;
}

inline SEXP rcpp_routine_missing(SEXP, void* data) {
    static_cast<rcpp_lookup*>(data)->missing = true;
    return R_NilValue;
}

// Hidden, and one per shared object, as the pool is: each has statics of
// its own to protect.
QUORVEL_PER_OBJECT inline bool& rcpp_routines_found() {
    static bool found = false;
    return found;
}

} // namespace detail

// Raises an R error, naming the routine, unless every one of Rcpp's routines
// above can be had; once they all could, it looks no more. An entry point
// calls it before anything else of Rcpp's, owning nothing yet.
inline void require_rcpp() {
    bool& found = detail::rcpp_routines_found();
    if (found) return;
    detail::rcpp_lookup lookup;
    R_tryCatchError(&detail::look_up_rcpp_routines, &lookup, &detail::rcpp_routine_missing,
                    &lookup);
    if (!lookup.missing) {
        found = true;
        return;
    }
    const char* routine = detail::rcpp_routines[lookup.next];
    // R's own protection, not an Rcpp handle: a handle needs the very
    // routines that may be missing. isNamespaceLoaded() asks through R's
    // API, where the namespace registry itself is R's own (R 4.5 and later
    // no longer declare it to packages).
    SEXP call = PROTECT(Rf_lang2(Rf_install("isNamespaceLoaded"), Rf_mkString("Rcpp")));
    const bool rcpp_loaded = Rf_asLogical(Rf_eval(call, R_BaseEnv)) == TRUE;
    UNPROTECT(1);
    if (!rcpp_loaded) {
        Rf_error("quorvel: Rcpp is not loaded, and quorvel's compiled code needs its routine "
                 "'%s': load the Rcpp namespace first, as loading quorvel's does", routine);
    }
    Rf_error("quorvel: the loaded Rcpp provides no routine '%s', which quorvel's compiled "
             "code needs: install quorvel again against this Rcpp", routine);
}

// Makes sure the next `levels` nesting levels, from the current depth on,
// have their tokens, however deep that is. It allocates, so callers call it
// before they own anything; and it is the first of Rcpp's code they run,
// so it requires Rcpp first.
inline void prepare_unwind_tokens(int levels) {
    require_rcpp();
    detail::token_pool& p = detail::pool();
    const std::size_t end = p.depth + (levels > 0 ? levels : 0);
    // Out of C++ memory, the levels that are missing take their tokens as
    // unwind_protect() finds them missing.
    const std::size_t size = detail::grow(p, end) ? end : p.level.size();
    for (std::size_t i = p.depth; i < size; ++i) {
        if (p.level[i].state != detail::level_state::ready) detail::fill(p.level[i]);
    }
}

// Calls f() in a protected region and returns its result, unprotected as
// from any R_* call. A jump out of f arrives as Rcpp::LongjumpException, a
// C++ exception from f as itself.
template <typename F>
SEXP unwind_protect(F&& f) {
    detail::region_call<F> call{f, nullptr};
    detail::token_pool& p = detail::pool();
    std::size_t level = p.depth;
    while (level < p.level.size() && p.level[level].state != detail::level_state::ready) ++level;
    if (level == p.level.size()) {
        // Nobody prepared a token (a native caller of the transform, say):
        // allocate it now, as Rcpp::unwindProtect would.
        level = p.depth;
        if (!detail::grow(p, level + 1)) return detail::own_token_region(call);
        detail::fill(p.level[level]);
    }

    const std::size_t outer_depth = p.depth;
    p.depth = level + 1;
    SEXP result = R_NilValue;
    if (detail::jumped_out(p.level[level].token, &detail::trampoline<F>, &call, result)) {
        p.depth = outer_depth;
        throw Rcpp::LongjumpException(detail::retire(p.level[level]));
    }
    p.depth = outer_depth;
    if (call.error) std::rethrow_exception(call.error);
    return result;
}

// Calls f() in a protected region as unwind_protect() does, for a caller
// that may allocate nothing before the region opens: a function called by
// code that holds R objects of its own, which a jump from running out of
// memory there would skip. The token comes from a stock of ready ones, and
// the region refills the stock before it calls f, inside, where running out
// of memory is a jump like any other. Regions of unwind_protect() opened
// inside f take their tokens from the pool as ever; the stock is no level
// of it. With no token in stock (the session's first such call, calls
// nested deeper than the stock goes, or as many in a row that ran out of
// memory before they refilled it), the region is unwind_protect()'s.
template <typename F>
SEXP unwind_protect_stocked(F&& f) {
    detail::token_stock& s = detail::stock();
    auto body = [&f, &s] {
        detail::restock(s);
        return f();
    };
    const int slot = detail::take(s);
    if (slot < 0) return unwind_protect(body);

    detail::region_call<decltype(body)> call{body, nullptr};
    SEXP result = R_NilValue;
    const bool jumped =
        detail::jumped_out(s.slot[slot].token, &detail::trampoline<decltype(body)>, &call, result);
    s.in_use[slot] = false;
    if (jumped) throw Rcpp::LongjumpException(detail::retire(s.slot[slot]));
    if (call.error) std::rethrow_exception(call.error);
    return result;
}

// Forgets a failure that a later one supersedes, as a second error raised
// while R unwinds from a first one supersedes it. A jump's token is
// released, as resuming the jump would have released it.
inline void forget(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (Rcpp::LongjumpException& e) {
        R_ReleaseObject(e.token);
    } catch (...) {
    }
}

} // namespace quorvel

#endif
