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
// The choice calls nothing of R's, allocates nothing, throws nothing and
// prints nothing, and needs little stack: it may be made on any thread.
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
#ifdef QUORVEL_NEON_KERNEL
    {"neon", linkinv_neon},
#endif
    {"scalar", linkinv_scalar},
};
const int kernel_count = sizeof(all_kernels) / sizeof(all_kernels[0]);

bool runnable(const kernel& k) {
#ifdef QUORVEL_VECTOR_KERNELS
    if (k.run == linkinv_avx2_fma) return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(FMA);
    if (k.run == linkinv_avx) return CPU_FEATURE_ACTIVE(AVX);
#endif
#ifdef QUORVEL_NEON_KERNEL
    // AdvSIMD is part of every arm64 CPU, and glibc's exp has one build.
    if (k.run == linkinv_neon) return true;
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

// The check inputs go through in chunks, so that the choice needs little
// stack wherever it is made: the first use may come from a caller's thread
// with a stack of a few kilobytes. A chunk is a whole number of four-lane
// groups, and every kernel computes each element on its own, so the bits
// compared are the ones a single pass over all the inputs would give.
const int chunk_size = 48;
static_assert(chunk_size % 4 == 0 && check_input_count % 4 == 0,
              "chunks of whole four-lane groups");

typedef double (*exp_fn)(double);

// Whether `k` gives the bits of the scalar loop with `live_exp` on every
// check input.
bool gives_loop_bits(const kernel& k, const volatile exp_fn& live_exp) {
    double input[chunk_size];
    double expected[chunk_size];
    double got[chunk_size];
    for (int start = 0; start < check_input_count; start += chunk_size) {
        const int m = check_input_count - start < chunk_size ? check_input_count - start : chunk_size;
        const std::size_t bytes = sizeof(double) * static_cast<std::size_t>(m);
        std::memcpy(input, check_inputs + start, bytes);
        scalar_loop(input, expected, m, [&live_exp](double x) { return live_exp(x); });
        k.run(input, got, m);
        if (std::memcmp(got, expected, bytes) != 0) return false;
    }
    return true;
}

const kernel& choose() {
    if (forced_scalar()) return scalar_kernel();

    // Read through a volatile pointer, so that the compiler can neither fold
    // exp of these inputs at compile time (correctly rounded, which the
    // run-time exp need not be) nor call anything but the exp of this
    // process's libm.
    const volatile exp_fn live_exp = static_cast<exp_fn>(std::exp);

    for (int i = 0; i < kernel_count - 1; ++i) {
        const kernel& k = all_kernels[i];
        if (runnable(k) && gives_loop_bits(k, live_exp)) return k;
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
