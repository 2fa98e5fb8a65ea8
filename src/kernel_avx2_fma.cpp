// The four-lane kernel with fused multiply-adds: exp computed as glibc's FMA
// build computes it (the same steps, constants and table, and a fusion at
// each of its eight fma sites), then t / (1 + t), four elements at a time.
// Compiled for AVX2 and FMA by target attribute alone, so that the rest of
// the package builds for any x86-64; run only where the CPU has both.
#include "kernels.h"

#ifdef QUORVEL_VECTOR_KERNELS

#include "kernel_tables.h"

#include <immintrin.h>
#include <cstring>

#define QUORVEL_TARGET __attribute__((target("avx2,fma")))

namespace quorvel {
namespace kernels {

namespace {

#include "kernel_lanes.h"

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
    __m256d kd = _mm256_fmadd_pd(xc, inv_ln2_n, shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    __m256d r = _mm256_fmadd_pd(kd, neg_ln2_hi_n, xc);
    r = _mm256_fmadd_pd(kd, neg_ln2_lo_n, r);

    // Four 128-bit loads of (tail, scale) pairs, then a transpose: faster
    // than two gathers.
    alignas(32) long long k[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(k),
                       _mm256_and_si256(ki, _mm256_set1_epi64x(exp_table_size - 1)));
    const __m256d p02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(k[0])), pair(k[2]), 1);
    const __m256d p13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(k[1])), pair(k[3]), 1);
    const __m256d tail = _mm256_unpacklo_pd(p02, p13);
    // 2^(k/128) for the whole k: the table's bits plus k << 45, which carries
    // k's integer part into the exponent (64-bit addition, wrapping).
    const __m256d scale = _mm256_castsi256_pd(_mm256_add_epi64(
        _mm256_castpd_si256(_mm256_unpackhi_pd(p02, p13)), _mm256_slli_epi64(ki, 45)));

    const __m256d a = _mm256_add_pd(r, tail);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d p23 = _mm256_fmadd_pd(r, c3, c2);
    const __m256d p45 = _mm256_fmadd_pd(r, c5, c4);
    const __m256d b = _mm256_fmadd_pd(p23, r2, a);
    const __m256d r4 = _mm256_mul_pd(r2, r2);
    const __m256d tmp = _mm256_fmadd_pd(r4, p45, b);
    __m256d t = _mm256_fmadd_pd(scale, tmp, scale);

    // A NaN goes through as itself, as exp passes it through; the division
    // then quiets it and keeps its payload, as the scalar loop does.
    t = _mm256_blendv_pd(t, x, _mm256_cmp_pd(x, x, _CMP_UNORD_Q));
    __m256d y = _mm256_div_pd(t, _mm256_add_pd(_mm256_set1_pd(1.0), t));
    // Ordered comparisons, false for NaN, as the scalar loop's < and >.
    y = _mm256_blendv_pd(y, _mm256_set1_pd(floor_probability),
                         _mm256_cmp_pd(x, lower, _CMP_LT_OQ));
    y = _mm256_blendv_pd(y, _mm256_set1_pd(ceiling_probability),
                         _mm256_cmp_pd(x, upper, _CMP_GT_OQ));
    return y;
}

} // namespace

QUORVEL_TARGET void linkinv_avx2_fma(const double* in, double* out, R_xlen_t n) {
    four_lanes<linkinv4>(in, out, n);
}

} // namespace kernels
} // namespace quorvel

#endif
