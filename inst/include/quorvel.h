// Native interface of quorvel: the saturated inverse logit, for C++ code
// built against the package.
#ifndef QUORVEL_H
#define QUORVEL_H

#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include <cstddef>
#include <stdexcept>
#include <string>

// logit_linkinv(x) returns a new double vector of the same length as x,
// without attributes: exp(x) / (1 + exp(x)) for -30 <= x <= 30, and the values
// that formula takes at exp(x) = 2^-52 and 2^52 below and above that range. NA
// and NaN are kept in place. x itself is left unchanged.
//
// Between the package's shared object and code built elsewhere only R's own
// types and plain C cross, through C functions: the other side may have
// been built against another version of Rcpp, whose classes have another
// size and layout, and a C++ exception thrown in one shared object cannot be
// relied on to be caught in another. The transform on R vectors is
//
//   SEXP quorvel_logit_linkinv_v1(SEXP x, int* status,
//                                 char* message, size_t message_size)
//
// x is a double vector (logical, integer, complex and raw ones are coerced as
// R coerces them; any other type is refused with the status_failure message
// "not compatible with requested type", which only a direct caller of this
// function sees: quorvel::logit_linkinv() takes an Rcpp::NumericVector, so
// its caller's code, with the caller's own Rcpp, converts the argument first
// and words the error for a type it cannot convert, "Not compatible with
// requested type: [type=character; target=double]." say). status must point
// to an int: with status NULL the function does nothing at all and returns
// R_NilValue. With message NULL or message_size 0, nothing is written to
// message. On return *status is one of:
//   status_ok       the result, unprotected: protect it before allocating
//   status_jump     R left the call by a non-local exit (an error, running
//                   out of memory); the result is the continuation token,
//                   preserved once for whoever resumes the exit, as
//                   Rcpp::internal::resumeJump does
//   status_failure  a C++ failure; message holds its text, cut to fit
//
// The transform on plain doubles, for code that works on its own buffers and
// its own threads, is
//
//   void quorvel_logit_linkinv_doubles_v1(const double* x, double* out,
//                                         ptrdiff_t n)
//
// out[i] gets the bits that logit_linkinv() gives for x[i], for i < n. x must
// point to n doubles it may read and out to n it may write: nothing checks
// them, and with n > 0 a null pointer crashes the process and a short buffer is
// read or written past its end. With n <= 0 (negative too) nothing is read or
// written, and either may then be NULL: (NULL, NULL, 0) returns at once. x and
// out may overlap in any way (out == x, in place, among them): out gets the
// bits that a call on a copy of x would give. It calls nothing of R's,
// allocates nothing, throws nothing and prints nothing, so it may be called
// from any thread, and from many at once. The session's choice of kernel is
// made before, on R's thread, which alone can read the environment safely: when
// the package is loaded, and by
//
//   doubles_function quorvel_prepare_v1(void)
//
// which returns the function's address and, where no choice is made yet
// (the shared object loaded without the namespace, by dyn.load() say), makes
// it first, reading QUORVEL_KERNEL: so it is to be called on R's thread,
// and the lookup below calls it there. A first use that finds no choice made
// (the function found by its symbol alone) makes it on its own thread,
// reading no environment variable.
//
// Neither transform checks for an interrupt while it computes: a SIGINT
// (Ctrl-C) that arrives during a long call is taken by R at its next check,
// once the call has returned, as for base R's exp() and binomial()$linkinv.
//
// A new contract would come under a new name, so that an old caller finds
// the old one or none.
namespace quorvel {

extern "C" {
// The type of quorvel_logit_linkinv_doubles_v1(), as
// quorvel::logit_linkinv_doubles() hands it out.
typedef void (*doubles_function)(const double*, double*, std::ptrdiff_t);
}

namespace detail {

const int status_ok = 0;
const int status_jump = 1;
const int status_failure = 2;

} // namespace detail
} // namespace quorvel

// R loads the package's shared object with local symbols, so code linked
// elsewhere cannot bind to it at load time, and the package registers
// nothing for R_GetCCallable. The functions are looked up by their symbol
// names in the loaded shared object instead, the transform on R vectors on
// every call: a session can unload quorvel and load another copy (a
// reinstall, say), and an address kept from the first then points into
// unmapped memory, where a call crashes the process, or, once the new copy is
// mapped where the old one was, into other code, which can return without
// doing anything, silently. (pkgload::load_all() maps a new copy on each call
// too; whether it unmaps the old one depends on pkgload's version.) The
// lookup is a scan of R's short list of loaded shared objects and one
// dlsym(), and allocates nothing.
namespace quorvel {
namespace detail {

const char* const logit_linkinv_symbol = "quorvel_logit_linkinv_v1";
const char* const prepare_symbol = "quorvel_prepare_v1";

extern "C" {
typedef SEXP (*logit_linkinv_type)(SEXP, int*, char*, std::size_t);
typedef doubles_function (*prepare_type)(void);
}

const std::size_t message_size = 256;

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

// The address of `symbol` in the loaded quorvel's shared object, loading
// the namespace first if need be. Throws rather than return null, so that a
// missing symbol is an error and never a crash.
inline DL_FUNC find(const char* symbol) {
    DL_FUNC address = R_FindSymbol(symbol, "quorvel", NULL);
    if (address == NULL) {
        load_namespace();
        address = R_FindSymbol(symbol, "quorvel", NULL);
    }
    if (address == NULL) {
        throw std::runtime_error(std::string("quorvel: symbol '") + symbol +
                                 "' not found in the package's shared object");
    }
    return address;
}

// The function at `symbol`, as a Function. DL_FUNC is void* (*)(void); a
// conversion through void (*)(void), the type compilers take for "any
// function", says that the type changes on purpose.
template <typename Function>
inline Function found(const char* symbol) {
    typedef void (*any_function)(void);
    return reinterpret_cast<Function>(reinterpret_cast<any_function>(find(symbol)));
}

inline logit_linkinv_type transform() {
    return found<logit_linkinv_type>(logit_linkinv_symbol);
}

struct unprotect_on_exit {
    unprotect_on_exit() = default;
    unprotect_on_exit(const unprotect_on_exit&) = delete;
    unprotect_on_exit& operator=(const unprotect_on_exit&) = delete;
    ~unprotect_on_exit() { Rf_unprotect(1); }
};

} // namespace detail

// To be called inside Rcpp's wrappers (a [[Rcpp::export]] function, or
// BEGIN_RCPP and END_RCPP), which turn what it throws into R's own
// behaviour: Rcpp::LongjumpException when R left the transform by a
// non-local exit (the wrapper resumes it), and std::runtime_error, its
// message starting "quorvel:", when the package cannot be loaded or the
// function is not found. Outside them an exception reaches R's C code, and
// the process terminates.
inline Rcpp::NumericVector logit_linkinv(Rcpp::NumericVector x) {
    detail::logit_linkinv_type call = detail::transform();
    int status = detail::status_failure;
    char message[detail::message_size] = "";
    SEXP out = call(x, &status, message, detail::message_size);
    if (status == detail::status_jump) throw Rcpp::LongjumpException(out);
    if (status != detail::status_ok) throw std::runtime_error(message);
    Rf_protect(out);
    detail::unprotect_on_exit unprotect;
    return Rcpp::NumericVector(out);
}

// The address of quorvel_logit_linkinv_doubles_v1() in the loaded quorvel,
// loading the namespace first if need be: on R's thread, inside Rcpp's
// wrappers, throwing as logit_linkinv(x) does when quorvel cannot be loaded
// or the function is not found. It comes from quorvel_prepare_v1(), so that
// the choice of kernel, which reads the environment, is made here, on R's
// thread, and never by the threads the address is handed to. The address
// may then be called from any thread, for as long as that quorvel stays
// loaded. Once it is unloaded the address is stale: a call through it
// crashes the process, or, after a copy of another layout is loaded in its
// place, can return without writing out, silently, and nothing tells the
// caller which. So a caller looks the function up again after any unload (in
// each call from R, simplest), or keeps quorvel loaded for as long as it
// keeps the address; only a new lookup finds the copy loaded after an unload.
inline doubles_function logit_linkinv_doubles() {
    return detail::found<detail::prepare_type>(detail::prepare_symbol)();
}

// Finds the function and calls it, in one step: on R's thread, inside
// Rcpp's wrappers. A caller that calls it often, or from other threads,
// keeps the address that logit_linkinv_doubles() gives instead.
inline void logit_linkinv(const double* x, double* out, std::ptrdiff_t n) {
    logit_linkinv_doubles()(x, out, n);
}

} // namespace quorvel

#endif
