// Timings of the transform on plain doubles as a C++ caller gets it, with the
// address found once: the cost of one call on one element, the time per
// element beside memcpy of the same buffers (pass by pass, or over rounds of
// many passes for buffers small enough that one pass takes about as long as
// reading the clock), and the wall time of several caller threads over slices
// of one buffer. Built by bench/run.R against the installed package's
// headers, and loaded by its kernel children (bench/measure.R) too.
#include <quorvel.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef std::chrono::steady_clock clock_type;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// What is timed on (x, out, n): the transform, or memcpy as the yardstick of
// a pass that only moves the bytes.
void run(bool transform, quorvel::doubles_function linkinv, const double* x, double* out,
         std::ptrdiff_t n) {
    if (transform) {
        linkinv(x, out, n);
    } else {
        std::memcpy(out, x, sizeof(double) * static_cast<std::size_t>(n));
    }
}

bool is_transform(SEXP what) {
    const std::string name = Rcpp::as<std::string>(what);
    if (name != "quorvel" && name != "memcpy") throw std::invalid_argument("what: quorvel or memcpy");
    return name == "quorvel";
}

} // namespace

// Nanoseconds per call on one element, over `calls` calls in a row, for each
// of `rounds` rounds.
extern "C" SEXP doubles_one_element(SEXP calls, SEXP rounds) {
    BEGIN_RCPP
    const quorvel::doubles_function linkinv = quorvel::logit_linkinv_doubles();
    const long count = Rcpp::as<long>(calls);
    Rcpp::NumericVector ns(Rcpp::as<int>(rounds));
    double x = 0.0;
    double y = 0.0;
    for (double& t : ns) {
        const clock_type::time_point start = clock_type::now();
        for (long i = 0; i < count; ++i) linkinv(&x, &y, 1);
        t = 1e9 * seconds_since(start) / static_cast<double>(count);
    }
    if (y != 0.5) throw std::runtime_error("wrong result");
    return ns;
    END_RCPP
}

// Seconds per pass of `what` from x into out, averaged over `passes` passes
// in a row, for each of `rounds` rounds.
extern "C" SEXP doubles_rounds(SEXP x, SEXP out, SEXP what, SEXP passes, SEXP rounds) {
    BEGIN_RCPP
    const quorvel::doubles_function linkinv = quorvel::logit_linkinv_doubles();
    const bool transform = is_transform(what);
    Rcpp::NumericVector in(x), result(out);
    if (in.size() != result.size()) throw std::invalid_argument("x and out differ in length");
    const double* from = in.begin();
    double* to = result.begin();
    const int count = Rcpp::as<int>(passes);
    if (count < 1) throw std::invalid_argument("passes must be 1 or more");
    Rcpp::NumericVector seconds(Rcpp::as<int>(rounds));
    for (double& t : seconds) {
        const clock_type::time_point start = clock_type::now();
        for (int p = 0; p < count; ++p) {
            run(transform, linkinv, from, to, in.size());
            // Each pass is made: the compiler may not fold repeated copies
            // of the same bytes into one.
            __asm__ __volatile__("" : : : "memory");
        }
        t = seconds_since(start) / count;
    }
    return seconds;
    END_RCPP
}

// Wall seconds of `threads` threads, started together, each running `what`
// on its own slice of x into out; thread start and join included.
extern "C" SEXP doubles_threads(SEXP x, SEXP out, SEXP what, SEXP threads) {
    BEGIN_RCPP
    const quorvel::doubles_function linkinv = quorvel::logit_linkinv_doubles();
    const bool transform = is_transform(what);
    Rcpp::NumericVector in(x), result(out);
    if (in.size() != result.size()) throw std::invalid_argument("x and out differ in length");
    const double* from = in.begin();
    double* to = result.begin();
    const std::ptrdiff_t n = in.size();
    const int count = Rcpp::as<int>(threads);
    std::vector<std::thread> workers;
    const clock_type::time_point start = clock_type::now();
    try {
        for (int t = 0; t < count; ++t) {
            const std::ptrdiff_t begin = n * t / count;
            const std::ptrdiff_t end = n * (t + 1) / count;
            workers.emplace_back([=] { run(transform, linkinv, from + begin, to + begin, end - begin); });
        }
    } catch (...) {
        for (std::thread& w : workers) w.join();
        throw;
    }
    for (std::thread& w : workers) w.join();
    return Rcpp::wrap(seconds_since(start));
    END_RCPP
}
