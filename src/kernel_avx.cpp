// The four-lane kernel without fusions: exp computed as glibc's AVX and SSE2
// builds compute it (the steps of the FMA build, with each multiply and each
// add rounded on its own), then t / (1 + t), four elements at a time: the
// algorithm of kernel_algorithm.h on the operations below. Its target is AVX
// alone: glibc runs its non-FMA builds on CPUs without AVX2 or FMA too, and
// without FMA the compiler has no fused instruction to contract a multiply
// and an add into. Each product that an add takes also passes through an
// empty asm, so that no contraction happens even where the package is built
// for a CPU with FMA (-march flags in the user's CXXFLAGS).
#include "kernels.h"

#ifdef QUORVEL_VECTOR_KERNELS

#include "kernel_tables.h"

#include <immintrin.h>
#include <cstdint>
#include <cstring>

#define QUORVEL_TARGET __attribute__((target("avx")))

namespace quorvel {
namespace kernels {

namespace {

#include "kernel_four_lanes.h"

// a * b + c, the product rounded, and opaque to the optimiser, before the
// sum.
QUORVEL_TARGET inline vec mul_add(vec a, vec b, vec c) {
    vec product = _mm256_mul_pd(a, b);
    __asm__("" : "+x"(product));
    return _mm256_add_pd(product, c);
}

// By bit operations rather than blendv, which gcc turns into a lane-by-lane
// branch when AVX2 is not there to compare 64-bit integers.
QUORVEL_TARGET inline vec select(mask m, vec yes, vec no) {
    return _mm256_or_pd(_mm256_andnot_pd(m, no), _mm256_and_pd(m, yes));
}
// One vblendvpd on x's sign bits, in an asm: gcc reads the intrinsic as a
// test of x < 0 and, without AVX2, makes that a branch a lane.
QUORVEL_TARGET inline vec by_sign(vec x, vec negative, vec positive) {
    vec y;
    __asm__("vblendvpd %3, %2, %1, %0" : "=x"(y) : "x"(positive), "x"(negative), "x"(x));
    return y;
}

// AVX has no 256-bit integer arithmetic: the table indices and the scale's
// exponent are made on two 128-bit halves.
QUORVEL_TARGET inline void table_pairs(ints ki, vec& tail, vec& scale_bits, slots) {
    const __m128i last = _mm_set1_epi64x(exp_table_size - 1);
    const __m128i k_lo = _mm_and_si128(_mm256_castsi256_si128(ki), last);
    const __m128i k_hi = _mm_and_si128(_mm256_extractf128_si256(ki, 1), last);
    four_pairs(_mm_cvtsi128_si64(k_lo), _mm_extract_epi64(k_lo, 1), _mm_cvtsi128_si64(k_hi),
               _mm_extract_epi64(k_hi, 1), tail, scale_bits);
}

QUORVEL_TARGET inline vec with_exponent(vec scale_bits, ints ki) {
    const __m256i bits = _mm256_castpd_si256(scale_bits);
    const __m128i lo = _mm_add_epi64(_mm256_castsi256_si128(bits),
                                     _mm_slli_epi64(_mm256_castsi256_si128(ki), 45));
    const __m128i hi = _mm_add_epi64(_mm256_extractf128_si256(bits, 1),
                                     _mm_slli_epi64(_mm256_extractf128_si256(ki, 1), 45));
    return _mm256_castsi256_pd(_mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1));
}

#include "kernel_algorithm.h"

} // namespace

QUORVEL_EVERY_LANE_KERNEL(linkinv_avx)

} // namespace kernels
} // namespace quorvel

#endif
