// A caller of quorvel's C++ header, as a package built against it has one.
#include <quorvel.h>

#include <cstdio>
#include <exception>
#include <vector>

Rcpp::NumericVector caller_probabilities(Rcpp::NumericVector eta) {
    return quorvel::logit_linkinv(eta);
}

void caller_doubles(const std::vector<double>& x, std::vector<double>& out) {
    out.resize(x.size());
    quorvel::logit_linkinv(x.data(), out.data(), static_cast<std::ptrdiff_t>(x.size()));
}

// For a loader that is not R: the lookup through R_FindSymbol, then the call.
extern "C" int caller_plain_doubles(const double* x, double* out, std::ptrdiff_t n) {
    try {
        quorvel::logit_linkinv(x, out, n);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "caller: %s\n", e.what());
        return 1;
    }
}
