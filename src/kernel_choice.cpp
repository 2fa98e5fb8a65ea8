// Which kernel this process runs: chosen once, on the first call, and kept.
//
// A four-lane kernel is chosen only where glibc itself reports the CPU
// features it needs as enabled (GLIBC_TUNABLES can disable features that the
// CPU has, and glibc then runs another build of exp) and where it gives, on
// every one of the check inputs, the bits of the scalar loop with this
// process's own exp. Anything else gets the scalar loop, so the choice can
// make a call faster but never change its result.
//
// QUORVEL_KERNEL=scalar, read once at the choice, forces the scalar loop; any
// other value, or none, leaves the choice automatic.
//
// The choice allocates no R memory, throws nothing and prints nothing.
#include "kernels.h"
#include "kernel_tables.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#ifdef QUORVEL_VECTOR_KERNELS
#include <sys/platform/x86.h>
#endif

namespace quorvel {
namespace kernels {

const kernel all_kernels[] = {
#ifdef QUORVEL_VECTOR_KERNELS
    {"avx2-fma", linkinv_avx2_fma},
    {"avx", linkinv_avx},
#endif
    {"scalar", linkinv_scalar},
};
const int kernel_count = sizeof(all_kernels) / sizeof(all_kernels[0]);

bool runnable(const kernel& k) {
#ifdef QUORVEL_VECTOR_KERNELS
    if (k.run == linkinv_avx2_fma) return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(FMA);
    if (k.run == linkinv_avx) return CPU_FEATURE_ACTIVE(AVX);
#endif
    return k.run == linkinv_scalar;
}

namespace {

const kernel& scalar_kernel() {
    return all_kernels[kernel_count - 1];
}

bool forced_scalar() {
    const char* value = std::getenv("QUORVEL_KERNEL");
    return value != nullptr && std::strcmp(value, "scalar") == 0;
}

const kernel& choose() {
    if (forced_scalar()) return scalar_kernel();

    // On the stack: 26 KB, and nothing that can fail to allocate.
    double input[check_input_count];
    double expected[check_input_count];
    double got[check_input_count];
    std::memcpy(input, check_inputs, sizeof input);

    // Read through a volatile pointer, so that the compiler can neither fold
    // exp of these inputs at compile time (correctly rounded, which the
    // run-time exp need not be) nor call anything but the exp of this
    // process's libm.
    double (*volatile live_exp)(double) = static_cast<double (*)(double)>(std::exp);
    scalar_loop(input, expected, check_input_count, [&live_exp](double x) { return live_exp(x); });

    for (int i = 0; i < kernel_count - 1; ++i) {
        const kernel& k = all_kernels[i];
        if (!runnable(k)) continue;
        k.run(input, got, check_input_count);
        if (std::memcmp(got, expected, sizeof got) == 0) return k;
    }
    return scalar_kernel();
}

double choice_took = 0.0;

const kernel& timed_choice() {
    const auto start = std::chrono::steady_clock::now();
    const kernel& k = choose();
    choice_took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return k;
}

} // namespace

const kernel& chosen_kernel() {
    static const kernel& k = timed_choice();
    return k;
}

double choice_seconds() {
    return choice_took;
}

} // namespace kernels
} // namespace quorvel
