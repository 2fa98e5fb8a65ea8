// Which kernel this process runs: chosen once and kept, on R's thread when
// the package is loaded, or when the header looks up a function for a
// caller that loaded the shared object some other way. The kernel table is
// here too: every kernel the package knows is a row of it on every target,
// and one for another target has no function here.
//
// A vector kernel is chosen only where glibc itself reports the CPU
// features it needs as enabled (GLIBC_TUNABLES can disable features that the
// CPU has, and glibc then runs another build of exp) and where it gives, on
// every one of the check inputs, the bits of the scalar loop with this
// process's own exp. Anything else gets the scalar loop, so the choice can
// make a call faster but never change its result.
//
// QUORVEL_KERNEL, read once at the choice, may name a kernel: "scalar" is
// always honoured, any other kernel only where it is runnable and passes the
// same check, so that the benchmark and the tests can put kernels side by
// side on one machine without a process ever giving other bits than its own
// scalar loop. A name that is unknown, not runnable or failing the check
// leaves the choice automatic, as no value does.
//
// The variable is read on R's thread alone, by kernel_reading_environment(). glibc's getenv() walks the
// environment array that setenv() may free and replace at the same moment
// (R's Sys.setenv() is setenv()), and the only thread a package can rely on
// not to be calling Sys.setenv() while it reads is R's own. A first use that
// finds no choice made (a caller that found the plain-doubles function by
// its symbol alone, with neither the namespace nor the header's lookup) may
// come on any thread, through kernel_reading_nothing(): it makes the
// automatic choice and reads nothing of the environment.
//
// The choice calls nothing of R's, allocates nothing, throws nothing and
// prints nothing, and needs little stack: it may be made on any thread.
#include "kernels.h"
#include "kernel_tables.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#ifdef QUORVEL_VECTOR_KERNELS
#include <sys/platform/x86.h>
#endif

namespace quorvel {
namespace kernels {

// A feature by glibc's name for it, with glibc's answer where this build can
// ask: the name and the question are then written once, from one token.
#ifdef QUORVEL_VECTOR_KERNELS
#define QUORVEL_FEATURE(f) {#f, [] { return static_cast<bool>(CPU_FEATURE_ACTIVE(f)); }}
#define QUORVEL_X86_KERNEL(fn) fn
#else
#define QUORVEL_FEATURE(f) {#f, nullptr}
#define QUORVEL_X86_KERNEL(fn) nullptr
#endif
#ifdef QUORVEL_NEON_KERNEL
#define QUORVEL_ARM64_KERNEL(fn) fn
#else
#define QUORVEL_ARM64_KERNEL(fn) nullptr
#endif

namespace {

// The kernel has no AVX512_VBMI2 instruction: the feature stands for the
// cores that keep their clock under 512-bit code (Intel's Ice Lake and
// later, AMD's Zen 4 and later), which have it, where Skylake-SP and
// Cascade Lake, which slow down, lack it.
const cpu_feature avx512_needs[] = {QUORVEL_FEATURE(AVX512F), QUORVEL_FEATURE(AVX512DQ),
                                    QUORVEL_FEATURE(AVX512VL), QUORVEL_FEATURE(AVX512_VBMI2),
                                    {nullptr, nullptr}};
const cpu_feature avx2_fma_needs[] = {QUORVEL_FEATURE(AVX2), QUORVEL_FEATURE(FMA), {nullptr, nullptr}};
const cpu_feature avx_needs[] = {QUORVEL_FEATURE(AVX), {nullptr, nullptr}};
// AdvSIMD is part of every arm64 CPU, and glibc's exp has one build there.
const cpu_feature nothing_needed[] = {{nullptr, nullptr}};

} // namespace

const kernel all_kernels[] = {
    {"avx512", "fma", avx512_needs, QUORVEL_X86_KERNEL(linkinv_avx512)},
    {"avx2-fma", "fma", avx2_fma_needs, QUORVEL_X86_KERNEL(linkinv_avx2_fma)},
    {"avx", "unfused", avx_needs, QUORVEL_X86_KERNEL(linkinv_avx)},
    {"neon", "arm64", nothing_needed, QUORVEL_ARM64_KERNEL(linkinv_neon)},
    {"scalar", nullptr, nothing_needed, linkinv_scalar},
};
const int kernel_count = sizeof(all_kernels) / sizeof(all_kernels[0]);

bool meets_requirement(const kernel& k, feature_test has, const void* context) {
    for (const cpu_feature* f = k.needs; f->name != nullptr; ++f) {
        if (!has(*f, context)) return false;
    }
    return true;
}

bool runnable(const kernel& k) {
    return k.run != nullptr &&
           meets_requirement(k, [](const cpu_feature& f, const void*) { return f.active != nullptr && f.active(); },
                             nullptr);
}

namespace {

const kernel& scalar_kernel() {
    return all_kernels[kernel_count - 1];
}

// The kernel QUORVEL_KERNEL names, or null for no value or an unknown name.
// On R's thread only.
const kernel* wanted_kernel() {
    const char* value = std::getenv("QUORVEL_KERNEL");
    if (value == nullptr) return nullptr;
    for (int i = 0; i < kernel_count; ++i) {
        if (std::strcmp(value, all_kernels[i].name) == 0) return &all_kernels[i];
    }
    return nullptr;
}

// The check inputs go through in chunks, so that the choice needs little
// stack wherever it is made: the first use may come from a caller's thread
// with a stack of a few kilobytes. A chunk is a whole number of eight-lane
// groups (and so of four- and two-lane ones), and every kernel computes each element on its own, so the bits
// compared are the ones a single pass over all the inputs would give.
const int chunk_size = 48;
static_assert(chunk_size % 8 == 0 && check_input_count % 8 == 0,
              "chunks of whole eight-lane groups");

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

// The kernel for this process, `wanted` (or null) as QUORVEL_KERNEL names it.
const kernel& choose(const kernel* wanted) {
    if (wanted == &scalar_kernel()) return scalar_kernel();

    // Read through a volatile pointer, so that the compiler can neither fold
    // exp of these inputs at compile time (correctly rounded, which the
    // run-time exp need not be) nor call anything but the exp of this
    // process's libm.
    const volatile exp_fn live_exp = static_cast<exp_fn>(std::exp);

    if (wanted != nullptr && runnable(*wanted) && gives_loop_bits(*wanted, live_exp)) return *wanted;
    for (int i = 0; i < kernel_count - 1; ++i) {
        const kernel& k = all_kernels[i];
        // A named kernel that failed is not checked twice.
        if (&k != wanted && runnable(k) && gives_loop_bits(k, live_exp)) return k;
    }
    return scalar_kernel();
}

double choice_took = 0.0;

const kernel& timed_choice(const kernel* wanted) {
    const auto start = std::chrono::steady_clock::now();
    const kernel& k = choose(wanted);
    choice_took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return k;
}

// The one choice, made by whichever path gets there first: C++11 makes a
// function-local static once, and any other thread waits for it.
const kernel& the_choice(const kernel* wanted) {
    static const kernel& k = timed_choice(wanted);
    return k;
}

// Set once the choice is made, so that a lookup after it reads no
// environment: with thousands of variables getenv() takes microseconds.
std::atomic<bool> made(false);

} // namespace

const kernel& kernel_reading_nothing() {
    const kernel& k = the_choice(nullptr);
    // Written once: every call of the kernel passes here, on many threads.
    if (!made.load(std::memory_order_relaxed)) made.store(true, std::memory_order_release);
    return k;
}

const kernel& kernel_reading_environment() {
    if (made.load(std::memory_order_acquire)) return the_choice(nullptr);
    const kernel& k = the_choice(wanted_kernel());
    made.store(true, std::memory_order_release);
    return k;
}

double choice_seconds() {
    return choice_took;
}

int check_chunk_size() {
    return chunk_size;
}

} // namespace kernels
} // namespace quorvel
