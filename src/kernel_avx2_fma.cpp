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

QUORVEL_TARGET inline __m256d from_bits(std::uint64_t bits) {
    return _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(bits)));
}

// One lane's pair (tail[k], scale bits of k) of the table.
QUORVEL_TARGET inline __m128d pair(long long k) {
    return _mm_castsi128_pd(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(exp_table + 2 * k)));
}

// Inlined in both loops below, so that no call (and no spill) sits in the
// four-lane loop.
QUORVEL_TARGET inline __attribute__((always_inline)) __m256d linkinv4(__m256d x) {
    // Given as bit patterns, so that no decimal conversion stands between
    // them and the constants of glibc's exp.
    const __m256d inv_ln2_n = from_bits(UINT64_C(0x40671547652b82fe));     //  128 / ln 2
    const __m256d neg_ln2_hi_n = from_bits(UINT64_C(0xbf762e42fefa0000));  // -ln 2 / 128, high part
    const __m256d neg_ln2_lo_n = from_bits(UINT64_C(0xbd0cf79abc9e3b3a));  //  and low part
    const __m256d shift = from_bits(UINT64_C(0x4338000000000000));         //  1.5 * 2^52
    const __m256d c2 = from_bits(UINT64_C(0x3fdffffffffffdbd));
    const __m256d c3 = from_bits(UINT64_C(0x3fc555555555543c));
    const __m256d c4 = from_bits(UINT64_C(0x3fa55555cf172b91));
    const __m256d c5 = from_bits(UINT64_C(0x3f81111167a4d017));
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
    R_xlen_t i = 0;
    for (; n - i >= 4; i += 4) {
        _mm256_storeu_pd(out + i, linkinv4(_mm256_loadu_pd(in + i)));
    }
    if (i < n) {
        // The last one to three elements take the same four-lane path, padded
        // with zeros, so that every element is computed the way the choice
        // checked.
        alignas(32) double buffer[4] = {0.0, 0.0, 0.0, 0.0};
        const R_xlen_t rest = n - i;
        std::memcpy(buffer, in + i, rest * sizeof(double));
        _mm256_store_pd(buffer, linkinv4(_mm256_load_pd(buffer)));
        std::memcpy(out + i, buffer, rest * sizeof(double));
    }
}

} // namespace kernels
} // namespace quorvel

#endif
