// quorvel_logit_linkinv_kernel(), the entry point behind logit_linkinv_kernel():
// the name of the kernel this process uses. quorvel_choose_kernel(), which
// the package's load calls, so that the choice is made on R's thread before
// any caller can hold the plain-doubles function's address. And three that
// the package's R code, tests and benchmark call, unexported:
// quorvel_kernel_run(x, name) runs one named kernel on a double vector;
// quorvel_kernel_status() lists the kernels glibc lets this process run, the
// kernel table itself (every kernel the package knows, built here or not),
// how long the choice took, the inputs it checked, how many of them make each
// group and how many it compares at a time; quorvel_kernel_requirement_met(features, name)
// says whether CPU features of the caller's choosing meet what a kernel
// needs, by the rule the choice applies to glibc's answers.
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
using quorvel::kernels::cpu_feature;
using quorvel::kernels::kernel_count;
using quorvel::kernels::runnable;

// The kernel named by `name`, a plain string vector of length one; throws
// unless the table has one of that name.
const kernel& known_kernel(SEXP name) {
    if (TYPEOF(name) != STRSXP || ALTREP(name) || XLENGTH(name) != 1 ||
        STRING_ELT(name, 0) == NA_STRING) {
        throw std::invalid_argument("the kernel's name must be a single string");
    }
    const char* wanted = CHAR(STRING_ELT(name, 0));
    for (int i = 0; i < kernel_count; ++i) {
        if (std::strcmp(all_kernels[i].name, wanted) == 0) return all_kernels[i];
    }
    throw std::invalid_argument(std::string("no kernel named '") + wanted + "'");
}

// The same, and throws unless glibc lets this process run it: a kernel of
// another target has no function here, and one whose instructions the CPU
// (or glibc, told by its tunables) does not offer would die of SIGILL or
// give bits no exp here gives.
const kernel& named_kernel(SEXP name) {
    const kernel& k = known_kernel(name);
    if (!runnable(k)) {
        throw std::runtime_error(std::string("kernel '") + k.name + "' cannot run in this process");
    }
    return k;
}

// The number of kernels in the table that glibc lets this process run.
int runnable_count() {
    int count = 0;
    for (int i = 0; i < kernel_count; ++i) count += runnable(all_kernels[i]);
    return count;
}

// The names of the features `k` needs, as an R string vector. On R's
// thread, inside an unwind-protected region.
SEXP feature_names(const kernel& k) {
    int count = 0;
    while (k.needs[count].name != nullptr) ++count;
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, count));
    for (int i = 0; i < count; ++i) SET_STRING_ELT(names, i, Rf_mkChar(k.needs[i].name));
    Rf_unprotect(1);
    return names;
}

// The kernel table as a data frame: each kernel's name, the build of glibc's
// exp it computes (NA for the scalar loop, which calls the process's own),
// the features it needs, whether it is built for this target and whether
// glibc lets this process run it. On R's thread, inside an unwind-protected
// region.
SEXP kernel_table() {
    const int n = kernel_count;
    SEXP table = Rf_protect(Rf_allocVector(VECSXP, 5));
    SEXP columns = Rf_allocVector(STRSXP, 5);
    Rf_setAttrib(table, R_NamesSymbol, columns);
    const char* column_names[] = {"name", "exp_build", "needs", "built", "runnable"};
    for (int j = 0; j < 5; ++j) SET_STRING_ELT(columns, j, Rf_mkChar(column_names[j]));
    SEXP name = Rf_allocVector(STRSXP, n);
    SET_VECTOR_ELT(table, 0, name);
    SEXP build = Rf_allocVector(STRSXP, n);
    SET_VECTOR_ELT(table, 1, build);
    SEXP needs = Rf_allocVector(VECSXP, n);
    SET_VECTOR_ELT(table, 2, needs);
    SEXP built = Rf_allocVector(LGLSXP, n);
    SET_VECTOR_ELT(table, 3, built);
    SEXP can_run = Rf_allocVector(LGLSXP, n);
    SET_VECTOR_ELT(table, 4, can_run);
    for (int i = 0; i < n; ++i) {
        const kernel& k = all_kernels[i];
        SET_STRING_ELT(name, i, Rf_mkChar(k.name));
        SET_STRING_ELT(build, i, k.exp_build == nullptr ? NA_STRING : Rf_mkChar(k.exp_build));
        SET_VECTOR_ELT(needs, i, feature_names(k));
        LOGICAL(built)[i] = k.run != nullptr;
        LOGICAL(can_run)[i] = runnable(k);
    }
    SEXP row_names = Rf_allocVector(INTSXP, 2);
    Rf_setAttrib(table, R_RowNamesSymbol, row_names);
    INTEGER(row_names)[0] = NA_INTEGER;
    INTEGER(row_names)[1] = -n;
    Rf_setAttrib(table, R_ClassSymbol, Rf_mkString("data.frame"));
    Rf_unprotect(1);
    return table;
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
            const int count = runnable_count();
            SEXP status = Rf_protect(Rf_allocVector(VECSXP, 6));
            SEXP names = Rf_allocVector(STRSXP, 6);
            Rf_setAttrib(status, R_NamesSymbol, names);
            SET_STRING_ELT(names, 0, Rf_mkChar("runnable"));
            SET_STRING_ELT(names, 1, Rf_mkChar("choice_seconds"));
            SET_STRING_ELT(names, 2, Rf_mkChar("check_inputs"));
            SET_STRING_ELT(names, 3, Rf_mkChar("check_groups"));
            SET_STRING_ELT(names, 4, Rf_mkChar("check_chunk"));
            SET_STRING_ELT(names, 5, Rf_mkChar("kernels"));
            SEXP runnable_names = Rf_allocVector(STRSXP, count);
            SET_VECTOR_ELT(status, 0, runnable_names);
            for (int i = 0, j = 0; i < kernel_count; ++i) {
                if (runnable(all_kernels[i])) {
                    SET_STRING_ELT(runnable_names, j++, Rf_mkChar(all_kernels[i].name));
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
            SET_VECTOR_ELT(status, 5, kernel_table());
            Rf_unprotect(1);
            return status;
        });
    });
}

extern "C" SEXP quorvel_kernel_requirement_met(SEXP features, SEXP name) {
    quorvel::prepare_unwind_tokens(1);
    return quorvel::guard([features, name] {
        // A plain vector, so that reading its elements runs no R code.
        if (TYPEOF(features) != STRSXP || ALTREP(features)) {
            throw std::invalid_argument("features must be a plain character vector");
        }
        const kernel& k = known_kernel(name);
        const bool met = quorvel::kernels::meets_requirement(
            k,
            [](const cpu_feature& f, const void* context) {
                const SEXP set = static_cast<SEXP>(const_cast<void*>(context));
                for (R_xlen_t i = 0; i < XLENGTH(set); ++i) {
                    const SEXP element = STRING_ELT(set, i);
                    if (element != NA_STRING && std::strcmp(CHAR(element), f.name) == 0) return true;
                }
                return false;
            },
            features);
        return quorvel::unwind_protect([met] { return Rf_ScalarLogical(met); });
    });
}
