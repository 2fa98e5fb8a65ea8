// The four-lane kernel without fusions: exp computed as glibc's AVX and SSE2
// builds compute it (the steps of the FMA build, with each multiply and each
// add rounded on its own), then t / (1 + t), four elements at a time. Its
// target is AVX alone: glibc runs its non-FMA builds on CPUs without AVX2 or
// FMA too, and without FMA the compiler has no fused instruction to contract
// a multiply and an add into. Each product that an add takes also passes
// through an empty asm, so that no contraction happens even where the
// package is built for a CPU with FMA (-march flags in the user's CXXFLAGS).
#include "kernels.h"

#ifdef QUORVEL_VECTOR_KERNELS

#include "kernel_tables.h"

#include <immintrin.h>
#include <cstring>

#define QUORVEL_TARGET __attribute__((target("avx")))

namespace quorvel {
namespace kernels {

namespace {

#include "kernel_lanes.h"

// a * b, rounded, and opaque to the optimiser.
QUORVEL_TARGET inline __m256d mul(__m256d a, __m256d b) {
    __m256d product = _mm256_mul_pd(a, b);
    __asm__("" : "+x"(product));
    return product;
}

// Where `mask` (a comparison's, all ones or all zeros in each lane) is set,
// `b`, else `a`: by bit operations rather than blendv, which gcc turns into
// a lane-by-lane branch when AVX2 is not there to compare 64-bit integers.
QUORVEL_TARGET inline __m256d select(__m256d a, __m256d b, __m256d mask) {
    return _mm256_or_pd(_mm256_andnot_pd(mask, a), _mm256_and_pd(mask, b));
}

// AVX has no 256-bit integer arithmetic: the table index and the scale's
// exponent are made on two 128-bit halves.
QUORVEL_TARGET inline __m128i with_exponent(__m128i ki, __m128i scale_bits) {
    return _mm_add_epi64(scale_bits, _mm_slli_epi64(ki, 45));
}

// Inlined into four_lanes(), so that no call (and no spill) sits in the
// four-lane loop.
QUORVEL_TARGET inline __attribute__((always_inline)) __m256d linkinv4(__m256d x) {
    const __m256d inv_ln2_n = from_bits(inv_ln2_n_bits);
    const __m256d neg_ln2_hi_n = from_bits(neg_ln2_hi_n_bits);
    const __m256d neg_ln2_lo_n = from_bits(neg_ln2_lo_n_bits);
    const __m256d shift = from_bits(shift_bits);
    const __m256d c2 = from_bits(c2_bits);
    const __m256d c3 = from_bits(c3_bits);
    const __m256d c4 = from_bits(c4_bits);
    const __m256d c5 = from_bits(c5_bits);
    const __m256d lower = _mm256_set1_pd(lower_cutoff);
    const __m256d upper = _mm256_set1_pd(upper_cutoff);

    // Saturated lanes compute on the cutoff instead, so that no lane meets
    // an infinity or a subnormal on the way (their results are replaced
    // below). A NaN lane becomes -30 here: max gives its second operand.
    const __m256d xc = _mm256_min_pd(_mm256_max_pd(x, lower), upper);

    // k = round(x * 128 / ln 2) by the shift, in the low bits of kd.
    __m256d kd = _mm256_add_pd(mul(xc, inv_ln2_n), shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    __m256d r = _mm256_add_pd(mul(kd, neg_ln2_hi_n), xc);
    r = _mm256_add_pd(r, mul(kd, neg_ln2_lo_n));

    const __m128i ki_lo = _mm256_castsi256_si128(ki);
    const __m128i ki_hi = _mm256_extractf128_si256(ki, 1);
    const __m128i mask = _mm_set1_epi64x(exp_table_size - 1);
    const __m128i k_lo = _mm_and_si128(ki_lo, mask);
    const __m128i k_hi = _mm_and_si128(ki_hi, mask);
    const __m128d p0 = pair(_mm_cvtsi128_si64(k_lo));
    const __m128d p1 = pair(_mm_extract_epi64(k_lo, 1));
    const __m128d p2 = pair(_mm_cvtsi128_si64(k_hi));
    const __m128d p3 = pair(_mm_extract_epi64(k_hi, 1));
    const __m256d p02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(p0), p2, 1);
    const __m256d p13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(p1), p3, 1);
    const __m256d tail = _mm256_unpacklo_pd(p02, p13);
    // 2^(k/128) for the whole k: the table's bits plus k << 45, which carries
    // k's integer part into the exponent (64-bit addition, wrapping).
    const __m256i scale_bits = _mm256_castpd_si256(_mm256_unpackhi_pd(p02, p13));
    const __m128i scale_lo = with_exponent(ki_lo, _mm256_castsi256_si128(scale_bits));
    const __m128i scale_hi = with_exponent(ki_hi, _mm256_extractf128_si256(scale_bits, 1));
    const __m256d scale = _mm256_castsi256_pd(
        _mm256_insertf128_si256(_mm256_castsi128_si256(scale_lo), scale_hi, 1));

    const __m256d a = _mm256_add_pd(r, tail);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d p23 = _mm256_add_pd(mul(r, c3), c2);
    const __m256d p45 = _mm256_add_pd(mul(r, c5), c4);
    const __m256d b = _mm256_add_pd(mul(p23, r2), a);
    const __m256d r4 = _mm256_mul_pd(r2, r2);
    const __m256d tmp = _mm256_add_pd(mul(r4, p45), b);
    __m256d t = _mm256_add_pd(scale, mul(scale, tmp));

    // A NaN goes through as itself, as exp passes it through; the division
    // then quiets it and keeps its payload, as the scalar loop does.
    t = select(t, x, _mm256_cmp_pd(x, x, _CMP_UNORD_Q));
    __m256d y = _mm256_div_pd(t, _mm256_add_pd(_mm256_set1_pd(1.0), t));
    // Ordered comparisons, false for NaN, as the scalar loop's < and >.
    y = select(y, _mm256_set1_pd(floor_probability),
               _mm256_cmp_pd(x, lower, _CMP_LT_OQ));
    y = select(y, _mm256_set1_pd(ceiling_probability),
               _mm256_cmp_pd(x, upper, _CMP_GT_OQ));
    return y;
}

} // namespace

QUORVEL_TARGET void linkinv_avx(const double* in, double* out, R_xlen_t n) {
    four_lanes<linkinv4>(in, out, n);
}

} // namespace kernels
} // namespace quorvel

#endif
