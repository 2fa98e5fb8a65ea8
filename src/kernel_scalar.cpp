// The scalar loop: one call of the platform's exp per element inside the
// cutoffs. It defines the bits every other kernel must give.
#include "kernels.h"

#include <cmath>

namespace quorvel {
namespace kernels {

void linkinv_scalar(const double* in, double* out, R_xlen_t n) {
    scalar_loop(in, out, n, [](double x) { return std::exp(x); });
}

} // namespace kernels
} // namespace quorvel
