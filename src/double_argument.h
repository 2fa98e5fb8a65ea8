// What the two ways into the transform share: R's .Call entry point and the
// C function for other packages' compiled code. Both take their argument as
// a double vector inside a protected region and hold their handles outside
// it, so that a jump out of the region leaves nothing preserved.
#ifndef QUORVEL_ARGUMENT_H
#define QUORVEL_ARGUMENT_H

#include <Rcpp.h>

#include <new>
#include <type_traits>

namespace quorvel {

// Storage for a handle that is built inside the region and released outside
// it, whichever way the region ends. A jump out of the construction itself
// leaves it empty: the construction jumps only where the handle's own
// preservation runs out of memory, before anything is preserved, or where an
// ALTREP argument fails to give its data pointer a second time
// (double_argument() asks first).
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

// x as a double vector, held by `argument`: doubles as they are; logical,
// integer, complex and raw by R's own coercion; anything else refused.
// Inside a protected region only: coercion and ALTREP methods are R code.
inline void double_argument(SEXP x, deferred<Rcpp::NumericVector>& argument) {
    SEXP source = R_NilValue;
    switch (TYPEOF(x)) {
    case REALSXP:
        source = x;
        break;
    case LGLSXP:
    case INTSXP:
    case CPLXSXP:
    case RAWSXP:
        source = Rf_coerceVector(x, REALSXP);
        break;
    default:
        throw Rcpp::not_compatible("not compatible with requested type");
    }
    Rf_protect(source);
    if (ALTREP(source)) {
        // Asked for its length and data the first time here, while nothing
        // is held: a compact sequence (also the one coercion makes of a
        // compact integer sequence) materialises, and another package's
        // class runs its own methods, which may fail. The handle asks again
        // and gets what the class has cached.
        Rf_xlength(source);
        dataptr(source);
    }
    argument.emplace([source] { return Rcpp::NumericVector(source); });
    Rf_unprotect(1);
}

} // namespace quorvel

#endif
