// The eight-lane kernel: exp computed as glibc's FMA build computes it (the
// same steps, constants and table, and a fusion at each of its eight fma
// sites, as in kernel_avx2_fma.cpp), then t / (1 + t), eight elements at a
// time in 512-bit registers. Compiled for AVX-512 F, DQ and VL by target
// attribute alone, so that the rest of the package builds for any x86-64;
// run only where glibc reports those features as enabled.
#include "kernels.h"

#ifdef QUORVEL_VECTOR_KERNELS

#include "kernel_tables.h"

#include <immintrin.h>
#include <cstdint>

#define QUORVEL_TARGET __attribute__((target("avx512f,avx512dq,avx512vl")))

namespace quorvel {
namespace kernels {

namespace {

QUORVEL_TARGET inline __m512d from_bits(std::uint64_t bits) {
    return _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<long long>(bits)));
}

// The (tail, scale bits) pair of the table at byte offset `offset`.
QUORVEL_TARGET inline __m128d pair_at(long long offset) {
    return _mm_loadu_pd(reinterpret_cast<const double*>(
        reinterpret_cast<const char*>(exp_table) + offset));
}

// Lanes 0 to 3 of the result from pairs a, b and lanes 4 to 7 from c, d,
// so that unpacking two of them gives the eight lanes in order.
QUORVEL_TARGET inline __m512d four_pairs(const long long* offset) {
    const __m256d lo = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair_at(offset[0])),
                                            pair_at(offset[2]), 1);
    const __m256d hi = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair_at(offset[4])),
                                            pair_at(offset[6]), 1);
    return _mm512_insertf64x4(_mm512_castpd256_pd512(lo), hi, 1);
}

// Which lanes the division computes: those inside the cutoffs. Ordered
// comparisons, false for NaN, as the scalar loop's < and >.
QUORVEL_TARGET inline __mmask8 inside(__m512d x) {
    return _mm512_cmp_pd_mask(x, _mm512_set1_pd(lower_cutoff), _CMP_GE_OQ) &
           _mm512_cmp_pd_mask(x, _mm512_set1_pd(upper_cutoff), _CMP_LE_OQ);
}

// What the lanes outside the cutoffs get: the floor or the ceiling, and for
// a NaN the NaN itself with its quiet bit set, which is what exp and the
// division make of it in the scalar loop (R's NA stays NA). vfixupimmpd
// sorts each lane of x into a class; the table asks for "x, quieted" in the
// two NaN classes and leaves every other lane as it was.
QUORVEL_TARGET inline __m512d outside(__m512d x) {
    const __m512d saturated = _mm512_mask_blend_pd(
        _mm512_cmp_pd_mask(x, _mm512_set1_pd(lower_cutoff), _CMP_LT_OQ),
        _mm512_set1_pd(ceiling_probability), _mm512_set1_pd(floor_probability));
    const __m512i quiet_nan = _mm512_set1_epi64(0x22);
    return _mm512_fixupimm_pd(saturated, x, quiet_nan, 0);
}

// The exponential of the eight lanes of x, as glibc's FMA build computes it
// for the lanes inside the cutoffs; what it gives elsewhere is not used. The
// table offsets go through `offset` (eight slots), stored once and read back
// as scalars, which costs less than taking each out of a vector register.
// Every offset falls inside the table, whatever x is.
QUORVEL_TARGET inline __attribute__((always_inline)) __m512d exp8(__m512d x, long long* offset) {
    // k = round(x * 128 / ln 2) by the shift, in the low bits of kd.
    __m512d kd = _mm512_fmadd_pd(x, from_bits(inv_ln2_n_bits), from_bits(shift_bits));
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, from_bits(shift_bits));
    __m512d r = _mm512_fmadd_pd(kd, from_bits(neg_ln2_hi_n_bits), x);
    r = _mm512_fmadd_pd(kd, from_bits(neg_ln2_lo_n_bits), r);

    // Byte offsets of the pairs: 16 bytes to a (tail, scale) pair.
    _mm512_store_si512(offset, _mm512_and_si512(_mm512_slli_epi64(ki, 4),
                                                _mm512_set1_epi64(16 * (exp_table_size - 1))));
    // Seen through an empty asm that may have changed them, the slots must
    // be read back from memory: otherwise the compiler forwards the store
    // itself and takes each offset out of the register, a shuffle a lane.
    __asm__("" : "+m"(*reinterpret_cast<long long(*)[8]>(offset)));
    const __m512d even = four_pairs(offset);
    const __m512d odd = four_pairs(offset + 1);
    const __m512d tail = _mm512_unpacklo_pd(even, odd);
    // 2^(k/128) for the whole k: the table's bits plus k << 45, which carries
    // k's integer part into the exponent (64-bit addition, wrapping).
    const __m512d scale = _mm512_castsi512_pd(_mm512_add_epi64(
        _mm512_castpd_si512(_mm512_unpackhi_pd(even, odd)), _mm512_slli_epi64(ki, 45)));

    const __m512d a = _mm512_add_pd(r, tail);
    const __m512d r2 = _mm512_mul_pd(r, r);
    const __m512d p23 = _mm512_fmadd_pd(r, from_bits(c3_bits), from_bits(c2_bits));
    const __m512d p45 = _mm512_fmadd_pd(r, from_bits(c5_bits), from_bits(c4_bits));
    const __m512d b = _mm512_fmadd_pd(p23, r2, a);
    const __m512d r4 = _mm512_mul_pd(r2, r2);
    const __m512d tmp = _mm512_fmadd_pd(r4, p45, b);
    return _mm512_fmadd_pd(scale, tmp, scale);
}

// The transform of eight lanes. Lanes outside the cutoffs and NaN lanes go
// through exp8() as they are, and the masked division leaves them what
// outside() gave. Clamping them first cost 6% more time on a Zen 5, where
// inputs all beyond the cutoffs, or all infinite, took no longer than inputs
// inside them; no exception is unmasked, so the garbage lanes trap nothing.
QUORVEL_TARGET inline __attribute__((always_inline)) __m512d linkinv8(__m512d x, long long* offset) {
    const __m512d t = exp8(x, offset);
    return _mm512_mask_div_pd(outside(x), inside(x), t, _mm512_add_pd(_mm512_set1_pd(1.0), t));
}

// The first `count` (0 to 8) elements of in to out, through masked loads and
// stores, which touch no element beyond them.
QUORVEL_TARGET inline void some_lanes(const double* in, double* out, unsigned count,
                                      long long* offset) {
    const __mmask8 mask = static_cast<__mmask8>((1u << count) - 1u);
    _mm512_mask_storeu_pd(out, mask, linkinv8(_mm512_maskz_loadu_pd(mask, in), offset));
}

} // namespace

QUORVEL_TARGET void linkinv_avx512(const double* in, double* out, R_xlen_t n) {
    alignas(64) long long offset[16];
    R_xlen_t i = 0;
    // Up to seven elements first, so that the stores of the loop fall on
    // whole 64-byte lines of out (where out is aligned to a double at all).
    const std::uintptr_t misaligned = reinterpret_cast<std::uintptr_t>(out) % 64;
    if (misaligned % sizeof(double) == 0 && misaligned != 0) {
        const R_xlen_t head = static_cast<R_xlen_t>((64 - misaligned) / sizeof(double));
        i = head < n ? head : n;
        some_lanes(in, out, static_cast<unsigned>(i), offset);
    }
    // Two groups in flight, so that one group's table loads and division
    // overlap the other's arithmetic. Both groups are read before either is
    // written: out may be in.
    for (; n - i >= 16; i += 16) {
        const __m512d x0 = _mm512_loadu_pd(in + i);
        const __m512d x1 = _mm512_loadu_pd(in + i + 8);
        const __m512d y0 = linkinv8(x0, offset);
        const __m512d y1 = linkinv8(x1, offset + 8);
        _mm512_storeu_pd(out + i, y0);
        _mm512_storeu_pd(out + i + 8, y1);
    }
    if (n - i >= 8) {
        _mm512_storeu_pd(out + i, linkinv8(_mm512_loadu_pd(in + i), offset));
        i += 8;
    }
    if (i < n) some_lanes(in + i, out + i, static_cast<unsigned>(n - i), offset);
}

} // namespace kernels
} // namespace quorvel

#endif
