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
#include <quorvel.h>

#include "kernels.h"

extern "C" quorvel::doubles_function quorvel_prepare_v1() noexcept {
    quorvel::kernels::prepared_kernel();
    return quorvel_logit_linkinv_doubles_v1;
}

extern "C" void quorvel_logit_linkinv_doubles_v1(const double* x, double* out,
                                                 std::ptrdiff_t n) noexcept {
    if (n <= 0) return;
    // Each kernel reads element i before it writes element i, and its tail
    // goes through a buffer of its own: out == x is safe.
    quorvel::kernels::chosen_kernel().run(x, out, n);
}
