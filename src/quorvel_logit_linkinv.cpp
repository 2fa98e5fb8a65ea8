// quorvel_logit_linkinv(x), the entry point R finds by its symbol name and
// calls through .Call: converts x to a double vector, runs the transform
// inside Rcpp's random-number scope, and turns every failure into an R
// condition.
//
// Every step that can make R jump runs in one protected region, and the
// handles live outside it, so that a jump (an error, running out of memory,
// another package's ALTREP method failing) leaves nothing preserved and the
// scope balanced.
#include <quorvel.h>
#include <quorvel/guard.h>
#include <quorvel/unwind.h>

#include <new>
#include <type_traits>

namespace {

// Storage for a handle that is built inside the region and released outside
// it, whichever way the region ends. A jump out of the construction itself
// leaves it empty: the construction jumps only where the handle's own
// preservation runs out of memory, before anything is preserved, or where an
// ALTREP argument fails to give its data pointer a second time (run() asks
// first).
template <typename T>
class deferred {
public:
    deferred() = default;
    deferred(const deferred&) = delete;
    deferred& operator=(const deferred&) = delete;
    ~deferred() { reset(); }

    // Built from what make() returns, in place, as C++17 guarantees for a
    // prvalue: a copy would be one more preservation, made while the
    // original holds its object.
    template <typename Make>
    void emplace(Make make) {
        new (&storage_) T(make());
        live_ = true;
    }
    T& get() { return *reinterpret_cast<T*>(&storage_); }
    void reset() {
        if (live_) {
            live_ = false;
            get().~T();
        }
    }

private:
    typename std::aligned_storage<sizeof(T), alignof(T)>::type storage_;
    bool live_ = false;
};

struct call_state {
    Rcpp::RObject result;                     // the result holder
    deferred<Rcpp::NumericVector> argument;   // x as a double vector
    deferred<Rcpp::NumericVector> returned;   // the transform's result
    bool in_scope = false;                    // the random-number scope is open
};

SEXP as_double(SEXP x) {
    switch (TYPEOF(x)) {
    case REALSXP:
        return x;
    case LGLSXP:
    case INTSXP:
    case CPLXSXP:
    case RAWSXP:
        return Rf_coerceVector(x, REALSXP);
    default:
        throw Rcpp::not_compatible("not compatible with requested type");
    }
}

// The body proper, run inside the region.
SEXP run(call_state& s, SEXP x) {
    // GetRNGstate fails on a malformed .Random.seed, and then the scope was
    // never entered.
    Rcpp::internal::enterRNGScope();
    s.in_scope = true;

    SEXP source = Rf_protect(as_double(x));
    if (ALTREP(source)) {
        // Asked for its length and data the first time here, while nothing
        // is held: a compact sequence (also the one coercion makes of a
        // compact integer sequence) materialises, and another package's
        // class runs its own methods, which may fail. The handles ask again
        // and get what the class has cached.
        Rf_xlength(source);
        dataptr(source);
    }
    s.argument.emplace([source] { return Rcpp::NumericVector(source); });
    Rf_unprotect(1);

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
    // Tokens for this call's region, the transform's inside it, and one to
    // leave the scope with after a jump has taken the first. Nothing of ours
    // is alive yet, so allocating them can jump straight out.
    quorvel::prepare_unwind_tokens(3);
    return quorvel::guard([x] { return body(x); });
}
