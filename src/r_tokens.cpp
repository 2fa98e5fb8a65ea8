// The unwind tokens the package keeps preserved between calls, the pool's
// and the stock's (quorvel/unwind.h). Two entry points, unexported:
// quorvel_release_tokens(), which .onUnload calls before the shared object
// goes, so that an unload leaves nothing preserved and the destructors that
// run as the object is unmapped find nothing to release; and
// quorvel_token_status(), which tells the tests how deep the pool stands, how
// many tokens each keeps, and the sizes they are made to: the stock's slots
// and the levels the transform's entry point prepares.
#include <quorvel/guard.h>
#include <quorvel/unwind.h>

#include "transform.h"

// Each requires Rcpp before it makes the pool and the stock: their handles'
// destructors call Rcpp as the process exits.
extern "C" SEXP quorvel_release_tokens() {
    quorvel::require_rcpp();
    return quorvel::guard([] {
        quorvel::detail::release_unused(quorvel::detail::pool());
        quorvel::detail::release_unused(quorvel::detail::stock());
        return R_NilValue;
    });
}

extern "C" SEXP quorvel_token_status() {
    quorvel::require_rcpp();
    // Counted before this call prepares its own token, which changes them.
    const quorvel::detail::token_pool& p = quorvel::detail::pool();
    double ready = 0;
    for (const auto& level : p.level) ready += level.state == quorvel::detail::level_state::ready;
    const quorvel::detail::token_stock& s = quorvel::detail::stock();
    double stock_ready = 0;
    double stock_in_use = 0;
    for (int i = 0; i < quorvel::detail::token_stock::size; ++i) {
        stock_ready += s.slot[i].state == quorvel::detail::level_state::ready;
        stock_in_use += s.in_use[i];
    }
    const double values[] = {static_cast<double>(p.depth), static_cast<double>(p.level.size()),
                             ready, stock_ready, stock_in_use,
                             static_cast<double>(quorvel::detail::token_stock::size),
                             static_cast<double>(linkinv_token_levels)};
    const char* const names[] = {"pool_depth", "pool_size", "pool_ready", "stock_ready",
                                 "stock_in_use", "stock_size", "call_levels"};
    const int count = sizeof values / sizeof values[0];

    quorvel::prepare_unwind_tokens(1);
    return quorvel::guard([&values, &names, count] {
        return quorvel::unwind_protect([&values, &names, count] {
            SEXP status = Rf_protect(Rf_allocVector(REALSXP, count));
            SEXP labels = Rf_allocVector(STRSXP, count);
            Rf_setAttrib(status, R_NamesSymbol, labels);
            for (int i = 0; i < count; ++i) {
                REAL(status)[i] = values[i];
                SET_STRING_ELT(labels, i, Rf_mkChar(names[i]));
            }
            Rf_unprotect(1);
            return status;
        });
    });
}
