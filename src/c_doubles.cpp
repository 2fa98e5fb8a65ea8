// quorvel_logit_linkinv_doubles_v1(), the kernel on a caller's own buffers of
// doubles, for compiled code that works on its own memory and its own
// threads: quorvel.h hands out its address (quorvel::logit_linkinv_doubles())
// and calls it (quorvel::logit_linkinv(x, out, n)).
//
// Nothing here is R's: no R object, no allocation, no exception, no output.
// It may therefore run on any thread, on many at once. The one state it
// shares is the choice of kernel, made on R's thread when the package is
// loaded, or by quorvel_prepare_v1(), through which the header hands out the
// function's address. A caller that found the function by its symbol alone
// may make the first use on any thread: C++11 makes the choice once,
// whichever thread gets there first, while any others wait for it.
// Rcpp, which transform.h includes, comes before R's headers.
#include "transform.h"
#include "kernels.h"

#include <cstdint>
#include <cstring>

extern "C" quorvel::doubles_function quorvel_prepare_v1() noexcept {
    quorvel::kernels::kernel_reading_environment();
    return quorvel_logit_linkinv_doubles_v1;
}

namespace {

// Elements per block where out lies inside x: small enough for the stack of
// any thread that may call, large enough that the kernel runs at speed.
const std::ptrdiff_t overlap_block = 256;

} // namespace

extern "C" void quorvel_logit_linkinv_doubles_v1(const double* x, double* out,
                                                 std::ptrdiff_t n) noexcept {
    if (n <= 0) return;
    const quorvel::kernels::kernel& kernel = quorvel::kernels::kernel_reading_nothing();
    // Compared as integers: x and out may point into unrelated arrays, and
    // only then does a pointer comparison promise nothing.
    const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(x);
    const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(out);
    const std::uintptr_t bytes = static_cast<std::uintptr_t>(n) * sizeof(double);
    if (to <= from || to - from >= bytes) {
        // Each kernel goes forward and reads element i before it writes
        // element i, so that a write lands only on inputs already read.
        kernel.run(x, out, n);
        return;
    }
    // out lies after x, within it: going forward, out[i] would overwrite an
    // input not yet read. Going backward in blocks, each block's inputs are
    // copied out first, and its outputs land only on inputs of this block
    // or of blocks done already, never on those still to come. The kernels
    // compute each element on its own, so the bits are those of one pass.
    double block[overlap_block];
    for (std::ptrdiff_t end = n; end > 0;) {
        const std::ptrdiff_t m = end < overlap_block ? end : overlap_block;
        const std::ptrdiff_t start = end - m;
        std::memcpy(block, x + start, sizeof(double) * static_cast<std::size_t>(m));
        kernel.run(block, out + start, m);
        end = start;
    }
}
