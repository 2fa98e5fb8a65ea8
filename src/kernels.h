// The kernels of the transform: each maps n doubles from `in` to `out` by the
// saturated inverse logit, and every kernel gives the same bits. The scalar
// loop is the definition; the vector kernels are only ever used where the
// choice (kernel_choice.cpp) has seen them give its bits in this process.
#ifndef QUORVEL_KERNELS_H
#define QUORVEL_KERNELS_H

// Unsafe math lets the compiler reassociate sums, replace divisions by
// multiplications with a reciprocal, take -0 for 0 and drop the checks for
// NaN and infinity: the results would no longer be the exact ones this
// package promises. Refused wherever the compiler reveals it by a macro. gcc
// defines __FINITE_MATH_ONLY__ as 1, __ASSOCIATIVE_MATH__,
// __NO_SIGNED_ZEROS__ and __RECIPROCAL_MATH__ for -ffinite-math-only,
// -fassociative-math, -fno-signed-zeros and -freciprocal-math, each of which
// -ffast-math sets, and all but the first -funsafe-math-optimizations;
// clang (14) defines only __FAST_MATH__ and __FINITE_MATH_ONLY__. What no
// macro reveals (clang's other unsafe options, and -ffp-contract=fast, which
// gcc has on by default outside ISO mode) is left to the tests, which hold
// every kernel to the scalar loop's bits and the scalar loop to base R's;
// the kernel without fusions keeps its products out of the compiler's sight
// for that very reason (kernel_avx.cpp).
#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__) || \
    defined(__ASSOCIATIVE_MATH__) || defined(__NO_SIGNED_ZEROS__) || defined(__RECIPROCAL_MATH__)
#error "quorvel must not be compiled with unsafe math optimizations (-ffast-math, -funsafe-math-optimizations, -ffinite-math-only, -fassociative-math, -freciprocal-math, -fno-signed-zeros): they change the results"
#endif

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

// The vector kernels: x86-64 built by gcc or clang, with a glibc that
// tells which CPU features it has enabled itself (2.33 and later). Anywhere
// else the scalar loop is all there is.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
#define QUORVEL_VECTOR_KERNELS 1
#endif
#endif

// The two-lane kernel: arm64 Linux with glibc, whose exp has one build on
// every arm64 CPU. macOS, musl and Android's libc keep the scalar loop: their
// exp is another. <features.h> defines __GLIBC__ on glibc, and is there on
// the other Linux libcs too, without it.
#if defined(__aarch64__) && defined(__linux__) && (defined(__GNUC__) || defined(__clang__)) && \
    defined(__has_include)
#if __has_include(<features.h>)
#include <features.h>
#if defined(__GLIBC__)
#define QUORVEL_NEON_KERNEL 1
#endif
#endif
#endif

namespace quorvel {
namespace kernels {

typedef void (*kernel_fn)(const double* in, double* out, R_xlen_t n);

// A CPU feature a kernel needs, named as glibc's <sys/platform/x86.h> and
// its tunables name it (and, in lower case, /proc/cpuinfo), with whether
// glibc reports it enabled in this process: null where this build cannot
// ask, so that the feature never counts as enabled.
struct cpu_feature {
    const char* name;
    bool (*active)();
};

// A row of the kernel table (kernel_choice.cpp). Every kernel the package
// knows is a row on every target, so that the table reads the same
// everywhere; one not built for this target has no function.
struct kernel {
    const char* name;         // as logit_linkinv_kernel() reports it
    const char* exp_build;    // the build of glibc's exp it computes; null for
                              // the scalar loop, which calls the process's own
    const cpu_feature* needs; // the features it needs, ended by a null name
    kernel_fn run;            // null where not built for this target
};

// Whether a set of features holds `feature`: asked of each feature a
// kernel needs, with the `context` the caller gave.
typedef bool (*feature_test)(const cpu_feature& feature, const void* context);

// Whether the features that `has` says are there meet what `k` needs: the
// one rule for the choice (with glibc's answers) and for the tests (with a
// set of their choosing).
bool meets_requirement(const kernel& k, feature_test has, const void* context);

// Whether this process may run `k`: built for this target, and glibc reports
// every feature it needs as enabled.
bool runnable(const kernel& k);

// -30 and 30, and t / (1 + t) at t = 2^-52 and t = 2^52, correctly rounded:
// 2^-52 - 2^-104 (0x3CAFFFFFFFFFFFFE) and 1 - 2^-52 (0x3FEFFFFFFFFFFFFE).
// The decimal literals are the shortest that read back to exactly those
// doubles.
const double lower_cutoff = -30.0;
const double upper_cutoff = 30.0;
const double floor_probability = 2.2204460492503126e-16;
const double ceiling_probability = 0.9999999999999998;

// The scalar loop, with the exp it calls given as `exp_fn`: the kernel
// proper passes std::exp, the choice an exp the compiler cannot see through.
template <typename Exp>
inline void scalar_loop(const double* in, double* out, R_xlen_t n, Exp exp_fn) {
    for (R_xlen_t i = 0; i < n; ++i) {
        const double xi = in[i];
        if (xi < lower_cutoff) {
            out[i] = floor_probability;
        } else if (xi > upper_cutoff) {
            out[i] = ceiling_probability;
        } else {
            // NaN reaches this branch; exp and the division carry its
            // payload through, so NA stays NA and NaN stays NaN.
            const double t = exp_fn(xi);
            out[i] = t / (1.0 + t);
        }
    }
}

void linkinv_scalar(const double* in, double* out, R_xlen_t n);

#ifdef QUORVEL_VECTOR_KERNELS
// glibc's FMA build of exp, eight lanes at a time.
void linkinv_avx512(const double* in, double* out, R_xlen_t n);
// glibc's FMA build of exp, four lanes, its fusions made with fma
// instructions.
void linkinv_avx2_fma(const double* in, double* out, R_xlen_t n);
// The same steps with each multiply and add rounded on its own, as glibc's
// AVX and SSE2 builds make them.
void linkinv_avx(const double* in, double* out, R_xlen_t n);
#endif

#ifdef QUORVEL_NEON_KERNEL
// glibc's arm64 build of exp, two lanes: k rounded half away from zero, and
// the FMA build's fusions.
void linkinv_neon(const double* in, double* out, R_xlen_t n);
#endif

// The kernel table: the kernels in the order the choice tries them, the
// scalar loop last, and how many there are (the same on every target).
extern const kernel all_kernels[];
extern const int kernel_count;

// The kernel this process uses, chosen on the first use and kept. Where the
// choice is not made yet, it is made here with QUORVEL_KERNEL read: on R's
// thread only. The package's load and its entry points on R vectors, and the
// header's lookup of the plain-doubles function, call it.
const kernel& kernel_reading_environment();

// The same kernel, on any thread. Where the choice is not made yet, it is
// made here without reading anything of the environment.
const kernel& kernel_reading_nothing();

// How long that choice took, in seconds; 0 before it is made.
double choice_seconds();

// How many check inputs the choice compares at a time.
int check_chunk_size();

} // namespace kernels
} // namespace quorvel

#endif
