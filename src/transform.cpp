// The transform: the saturated inverse of the logit link, applied to a
// vector. It allocates the result and hands the elements to the kernel this
// process has chosen (kernels.h); all kernels give the same bits.
#include <quorvel/unwind.h>

#include "kernels.h"
#include "transform.h"

#include <cstring>

Rcpp::NumericVector logit_linkinv(Rcpp::NumericVector x) {
    // Chosen before anything is allocated. The package's load has made the
    // choice; where the shared object came some other way, the first call
    // makes it here, on R's thread, and it calls no R code.
    const quorvel::kernels::kernel& kernel = quorvel::kernels::kernel_reading_environment();

    R_xlen_t n = 0;
    auto allocate = [&x, &n] {
        // An ALTREP vector's length is its class's own method, which may
        // fail like any R code.
        n = Rf_xlength(x);
        SEXP result = Rf_protect(Rf_allocVector(REALSXP, n));
        // The handle that takes the result below allocates a cons cell, and
        // running out of them there would jump past x's release. A cell
        // allocated here and dropped at once is garbage, which the
        // collection that allocation would need frees for it.
        Rf_cons(R_NilValue, R_NilValue);
        Rf_unprotect(1);
        return result;
    };
    // Not protected from here to the handle: nothing in between allocates.
    SEXP result = quorvel::unwind_protect(allocate);

    const double* in = x.begin();
    double* out = REAL(result);
    // Zeroed before the kernel fills it, so that no element is ever left
    // uninitialised.
    if (n > 0) std::memset(out, 0, n * sizeof(double));
    kernel.run(in, out, n);

    // A prvalue, so that the handle is built where the caller's result lives
    // (elision guaranteed since C++17): a copy would preserve the vector a
    // second time, allocating a cons cell while this handle holds it.
    return Rcpp::NumericVector(result);
}
