// Timings of the plain-doubles function as a C++ caller gets it, the address
// found once: nanoseconds per call at each of a few lengths, over many calls
// in a row on the same buffers. Built by bench/short-calls.R against each
// installed copy's headers, and loaded in its children.
#include <quorvel.h>

#include <chrono>
#include <stdexcept>
#include <vector>

// For each length in `sizes`, `rounds` rounds of `calls` calls on the first n
// elements of x into a buffer of their own: a matrix of nanoseconds per
// call, a row a round, a column a length.
extern "C" SEXP short_call_ns(SEXP x, SEXP sizes, SEXP calls, SEXP rounds) {
    BEGIN_RCPP
    typedef std::chrono::steady_clock clock_type;
    const quorvel::doubles_function linkinv = quorvel::logit_linkinv_doubles();
    Rcpp::NumericVector input(x);
    Rcpp::IntegerVector n(sizes);
    const std::vector<long> count = Rcpp::as<std::vector<long>>(calls);
    const int round_count = Rcpp::as<int>(rounds);
    if (count.size() != static_cast<std::size_t>(n.size())) throw std::invalid_argument("one call count a size");
    Rcpp::NumericMatrix ns(round_count, n.size());
    for (R_xlen_t j = 0; j < n.size(); ++j) {
        if (n[j] < 1 || n[j] > input.size()) throw std::range_error("sizes");
        std::vector<double> out(static_cast<std::size_t>(n[j]));
        for (int r = 0; r < round_count; ++r) {
            const clock_type::time_point start = clock_type::now();
            for (long i = 0; i < count[j]; ++i) {
                linkinv(input.begin(), out.data(), n[j]);
                // Each call is made: the compiler may not fold calls on the
                // same bytes into one.
                __asm__ __volatile__("" : : : "memory");
            }
            ns(r, j) = 1e9 * std::chrono::duration<double>(clock_type::now() - start).count() /
                       static_cast<double>(count[j]);
        }
    }
    return ns;
    END_RCPP
}
