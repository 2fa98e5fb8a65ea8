// quorvel_logit_linkinv_kernel(), the entry point behind logit_linkinv_kernel():
// the name of the kernel this process uses. quorvel_choose_kernel(), which
// the package's load calls, so that the choice is made on R's thread before
// any caller can hold the plain-doubles function's address. And two that the
// package's tests and benchmark call, unexported: quorvel_kernel_run(x, name)
// runs one named kernel on a double vector; quorvel_kernel_status() lists the
// kernels glibc lets this process run, how long the choice took, the
// inputs it checked, how many of them make each group and how many it
// compares at a time.
//
// Each runs inside the boundary guard, and each R allocation in a protected
// region of its own, holding nothing across it.
#include <quorvel/guard.h>
#include <quorvel/unwind.h>

#include "kernels.h"
#include "kernel_tables.h"

#include <cstring>
#include <stdexcept>

namespace {

using quorvel::kernels::all_kernels;
using quorvel::kernels::kernel;
using quorvel::kernels::kernel_count;

// The kernel named by `name`, a plain string vector of length one; throws
// unless there is one of that name that glibc lets this process run.
const kernel& named_kernel(SEXP name) {
    if (TYPEOF(name) != STRSXP || ALTREP(name) || XLENGTH(name) != 1 ||
        STRING_ELT(name, 0) == NA_STRING) {
        throw std::invalid_argument("the kernel's name must be a single string");
    }
    const char* wanted = CHAR(STRING_ELT(name, 0));
    for (int i = 0; i < kernel_count; ++i) {
        if (std::strcmp(all_kernels[i].name, wanted) == 0) {
            if (!all_kernels[i].runnable()) {
                throw std::runtime_error(std::string("kernel '") + wanted +
                                         "' cannot run in this process");
            }
            return all_kernels[i];
        }
    }
    throw std::invalid_argument(std::string("no kernel named '") + wanted + "'");
}

} // namespace

extern "C" SEXP quorvel_logit_linkinv_kernel() {
    quorvel::prepare_unwind_tokens(1);
    return quorvel::guard([] {
        const char* name = quorvel::kernels::kernel_reading_environment().name;
        return quorvel::unwind_protect([name] { return Rf_mkString(name); });
    });
}

// The choice allocates nothing and throws nothing, so no guard is needed.
extern "C" SEXP quorvel_choose_kernel() {
    quorvel::kernels::kernel_reading_environment();
    return R_NilValue;
}

extern "C" SEXP quorvel_kernel_run(SEXP x, SEXP name) {
    quorvel::prepare_unwind_tokens(1);
    return quorvel::guard([x, name] {
        // A plain vector: its length and data are then no R code's to give.
        if (TYPEOF(x) != REALSXP || ALTREP(x)) {
            throw std::invalid_argument("x must be a plain double vector");
        }
        const kernel& k = named_kernel(name);
        const R_xlen_t n = XLENGTH(x);
        SEXP result = quorvel::unwind_protect([n] { return Rf_allocVector(REALSXP, n); });
        // Nothing allocates from here on.
        k.run(REAL(x), REAL(result), n);
        return result;
    });
}

extern "C" SEXP quorvel_kernel_status() {
    quorvel::prepare_unwind_tokens(1);
    return quorvel::guard([] {
        quorvel::kernels::kernel_reading_environment();
        return quorvel::unwind_protect([] {
            int count = 0;
            for (int i = 0; i < kernel_count; ++i) count += all_kernels[i].runnable();
            SEXP status = Rf_protect(Rf_allocVector(VECSXP, 5));
            SEXP names = Rf_allocVector(STRSXP, 5);
            Rf_setAttrib(status, R_NamesSymbol, names);
            SET_STRING_ELT(names, 0, Rf_mkChar("runnable"));
            SET_STRING_ELT(names, 1, Rf_mkChar("choice_seconds"));
            SET_STRING_ELT(names, 2, Rf_mkChar("check_inputs"));
            SET_STRING_ELT(names, 3, Rf_mkChar("check_groups"));
            SET_STRING_ELT(names, 4, Rf_mkChar("check_chunk"));
            SEXP runnable = Rf_allocVector(STRSXP, count);
            SET_VECTOR_ELT(status, 0, runnable);
            for (int i = 0, j = 0; i < kernel_count; ++i) {
                if (all_kernels[i].runnable()) {
                    SET_STRING_ELT(runnable, j++, Rf_mkChar(all_kernels[i].name));
                }
            }
            SET_VECTOR_ELT(status, 1, Rf_ScalarReal(quorvel::kernels::choice_seconds()));
            const int checked = quorvel::kernels::check_input_count;
            SEXP inputs = Rf_allocVector(REALSXP, checked);
            SET_VECTOR_ELT(status, 2, inputs);
            std::memcpy(REAL(inputs), quorvel::kernels::check_inputs, sizeof(double) * checked);
            const int groups = sizeof(quorvel::kernels::check_groups) / sizeof(int);
            SEXP sizes = Rf_allocVector(INTSXP, groups);
            SET_VECTOR_ELT(status, 3, sizes);
            std::memcpy(INTEGER(sizes), quorvel::kernels::check_groups, sizeof(int) * groups);
            SET_VECTOR_ELT(status, 4, Rf_ScalarInteger(quorvel::kernels::check_chunk_size()));
            Rf_unprotect(1);
            return status;
        });
    });
}
