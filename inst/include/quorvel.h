// Native interface of quorvel: the saturated inverse logit, for the package's
// own units and for C++ code built against the package.
#ifndef QUORVEL_H
#define QUORVEL_H

#include <Rcpp.h>

// logit_linkinv(x) returns a new double vector of the same length as x,
// without attributes: exp(x) / (1 + exp(x)) for -30 <= x <= 30, and the values
// that formula takes at exp(x) = 2^-52 and 2^52 below and above that range. NA
// and NaN are kept in place. x itself is left unchanged.
//
// The package's own units, built with QUORVEL_MODULE, define it as a global
// function. Code built against the package calls quorvel::logit_linkinv(x)
// and sees no global declaration, so that an unqualified call fails when it
// is compiled rather than when it is loaded.
#ifdef QUORVEL_MODULE

Rcpp::NumericVector logit_linkinv(Rcpp::NumericVector x);

#else

#include <R_ext/Rdynload.h>

#include <stdexcept>
#include <string>

// R loads the package's shared object with local symbols, so code linked
// elsewhere cannot bind to the transform at load time, and the package
// registers nothing for R_GetCCallable. The transform is looked up by its
// symbol name in the loaded shared object instead, once, on first use.
namespace quorvel {
namespace detail {

// The Itanium C++ ABI name of ::logit_linkinv(Rcpp::NumericVector), which gcc
// and clang give it on every platform R supports.
const char* const logit_linkinv_symbol =
    "_Z13logit_linkinvN4Rcpp6VectorILi14ENS_15PreserveStorageEEE";

typedef Rcpp::NumericVector (*logit_linkinv_type)(Rcpp::NumericVector);

// The shared object is there only once the namespace is loaded. Called
// through Rcpp, so that an R error on the way reaches the caller as an
// exception its END_RCPP or Rcpp::export wrapper knows how to resume.
inline void load_namespace() {
    Rcpp::Function require_namespace("requireNamespace", R_BaseNamespace);
    if (!Rcpp::as<bool>(require_namespace("quorvel", Rcpp::Named("quietly") = true))) {
        throw std::runtime_error(
            "quorvel: the package is not installed or cannot be loaded");
    }
}

// The address of `symbol` in quorvel's shared object. Throws rather than
// return null, so that a missing symbol is an error and never a crash.
inline DL_FUNC find(const char* symbol) {
    load_namespace();
    DL_FUNC address = R_FindSymbol(symbol, "quorvel", NULL);
    if (address == NULL) {
        throw std::runtime_error(std::string("quorvel: symbol '") + symbol +
                                 "' not found in the package's shared object");
    }
    return address;
}

} // namespace detail

// The address is kept only once found, so that a call after a failure
// (quorvel installed in the meantime, say) looks again.
inline Rcpp::NumericVector logit_linkinv(Rcpp::NumericVector x) {
    static detail::logit_linkinv_type transform = NULL;
    if (transform == NULL) {
        transform = reinterpret_cast<detail::logit_linkinv_type>(
            detail::find(detail::logit_linkinv_symbol));
    }
    return transform(x);
}

} // namespace quorvel

#endif

#endif
