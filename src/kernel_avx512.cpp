// The eight-lane kernel: exp computed as glibc's FMA build computes it (the
// same steps, constants and table, and a fusion at each of its eight fma
// sites, as in kernel_avx2_fma.cpp), then t / (1 + t), eight elements at a
// time in 512-bit registers: the algorithm of kernel_algorithm.h on the
// operations below, with a masked division in place of the selections, and a
// loop of its own. Compiled for AVX-512 F, DQ and VL by target attribute
// alone, so that the rest of the package builds for any x86-64; run only
// where glibc reports those features as enabled.
#include "kernels.h"

#ifdef QUORVEL_VECTOR_KERNELS

#include "kernel_tables.h"

#include <immintrin.h>
#include <cstdint>

#define QUORVEL_TARGET __attribute__((target("avx512f,avx512dq,avx512vl")))
#define QUORVEL_MASKED_QUOTIENT 1

namespace quorvel {
namespace kernels {

namespace {

typedef __m512d vec;
typedef __m512i ints;
// Eight slots for the table offsets: stored once and read back as scalars,
// which costs less than taking each out of a vector register.
typedef long long* slots;

QUORVEL_TARGET inline vec splat(double d) { return _mm512_set1_pd(d); }
QUORVEL_TARGET inline vec splat_bits(std::uint64_t bits) {
    return _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<long long>(bits)));
}
QUORVEL_TARGET inline vec add(vec a, vec b) { return _mm512_add_pd(a, b); }
QUORVEL_TARGET inline vec sub(vec a, vec b) { return _mm512_sub_pd(a, b); }
QUORVEL_TARGET inline vec mul(vec a, vec b) { return _mm512_mul_pd(a, b); }
QUORVEL_TARGET inline vec mul_add(vec a, vec b, vec c) { return _mm512_fmadd_pd(a, b, c); }
QUORVEL_TARGET inline ints bits_of(vec v) { return _mm512_castpd_si512(v); }

// The (tail, scale bits) pair of the table at byte offset `offset`.
QUORVEL_TARGET inline __m128d pair_at(long long offset) {
    return _mm_loadu_pd(reinterpret_cast<const double*>(
        reinterpret_cast<const char*>(exp_table) + offset));
}

// Lanes 0 to 3 of the result from pairs a, b and lanes 4 to 7 from c, d,
// so that unpacking two of them gives the eight lanes in order.
QUORVEL_TARGET inline vec four_pairs(const long long* offset) {
    const __m256d lo = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair_at(offset[0])),
                                            pair_at(offset[2]), 1);
    const __m256d hi = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair_at(offset[4])),
                                            pair_at(offset[6]), 1);
    return _mm512_insertf64x4(_mm512_castpd256_pd512(lo), hi, 1);
}

QUORVEL_TARGET inline void table_pairs(ints ki, vec& tail, vec& scale_bits, slots offset) {
    // Byte offsets of the pairs: 16 bytes to a (tail, scale) pair.
    _mm512_store_si512(offset, _mm512_and_si512(_mm512_slli_epi64(ki, 4),
                                                _mm512_set1_epi64(16 * (exp_table_size - 1))));
    // Seen through an empty asm that may have changed them, the slots must
    // be read back from memory: otherwise the compiler forwards the store
    // itself and takes each offset out of the register, a shuffle a lane.
    __asm__("" : "+m"(*reinterpret_cast<long long(*)[8]>(offset)));
    const vec even = four_pairs(offset);
    const vec odd = four_pairs(offset + 1);
    tail = _mm512_unpacklo_pd(even, odd);
    scale_bits = _mm512_unpackhi_pd(even, odd);
}

QUORVEL_TARGET inline vec with_exponent(vec scale_bits, ints ki) {
    return _mm512_castsi512_pd(
        _mm512_add_epi64(_mm512_castpd_si512(scale_bits), _mm512_slli_epi64(ki, 45)));
}

// The lanes' ranges are told from the bits of |x| by integer comparisons,
// which raise no floating-point exception whatever the lane holds: clang,
// which assumes no trap is unmasked, turns a quiet predicate into its
// signaling twin, and a mask on a comparison into an AND after it, so that
// a floating-point comparison would raise an invalid operation on a quiet
// NaN, where the scalar loop that clang builds compares quietly and
// finishes. The cutoffs are -30 and 30: one bound on |x| tells both, and a
// NaN's bits lie above it.
QUORVEL_TARGET inline __m512i magnitude_bits(vec x) {
    return _mm512_and_si512(_mm512_castpd_si512(x), _mm512_set1_epi64(0x7fffffffffffffff));
}
QUORVEL_TARGET inline __m512i bits_of_double(double d) { return _mm512_castpd_si512(_mm512_set1_pd(d)); }

// Which lanes the division computes: those inside the cutoffs.
QUORVEL_TARGET inline __mmask8 inside(vec x) {
    return _mm512_cmp_epu64_mask(magnitude_bits(x), bits_of_double(upper_cutoff), _MM_CMPINT_LE);
}

// What the lanes outside the cutoffs get: the floor where x is negative,
// the ceiling elsewhere, and for a NaN the NaN itself with its quiet bit
// set, which is what exp and the division make of it in the scalar loop
// (R's NA stays NA). vfixupimmpd sorts each lane of x into a class; the
// table asks for "x, quieted" in the two NaN classes and leaves every other
// lane as it was.
QUORVEL_TARGET inline vec outside(vec x) {
    const vec saturated = _mm512_mask_blend_pd(_mm512_movepi64_mask(_mm512_castpd_si512(x)),
                                               _mm512_set1_pd(ceiling_probability),
                                               _mm512_set1_pd(floor_probability));
    const __m512i quiet_nan = _mm512_set1_epi64(0x22);
    return _mm512_fixupimm_pd(saturated, x, quiet_nan, 0);
}

// The lanes on which glibc's exp runs its main path: inside the cutoffs and
// at least 2^-54 in magnitude.
QUORVEL_TARGET inline __mmask8 main_path(vec x) {
    return _mm512_mask_cmp_epu64_mask(inside(x), magnitude_bits(x),
                                      _mm512_set1_epi64(static_cast<long long>(tiny_bits)),
                                      _MM_CMPINT_NLT);
}

// Every other lane goes through exp as 0, exact at each step: clamping
// costs one zero-masked move, where letting those lanes through as they are
// raised an overflow on an infinity or -1e308 and an underflow on a tiny x,
// which a caller who unmasked those traps met as SIGFPE. (The {sae} forms
// would suppress them, but carry a static rounding mode, and the scalar
// loop rounds as the caller's mode says.)
QUORVEL_TARGET inline vec main_path_lanes(vec x) { return _mm512_maskz_mov_pd(main_path(x), x); }

// The lanes inside the cutoffs get t / (1 + t), a tiny x with t = 1 + x, as
// glibc's exp gives it; the masked division and addition raise nothing in
// the lanes they leave, which get what outside() gave.
QUORVEL_TARGET inline vec quotient_inside(vec x, vec t) {
    const __mmask8 in = inside(x);
    const vec one = _mm512_set1_pd(1.0);
    // Only where some lane is tiny, as in kernel_algorithm.h.
    const __mmask8 tiny = in & static_cast<__mmask8>(~main_path(x));
    if (tiny != 0) t = _mm512_mask_add_pd(t, tiny, one, x);
    return _mm512_mask_div_pd(outside(x), in, t, _mm512_add_pd(one, t));
}

#include "kernel_algorithm.h"

// The first `count` (0 to 8) elements of in to out, through masked loads and
// stores, which touch no element beyond them.
QUORVEL_TARGET inline void some_lanes(const double* in, double* out, unsigned count,
                                      long long* offset) {
    const __mmask8 mask = static_cast<__mmask8>((1u << count) - 1u);
    _mm512_mask_storeu_pd(out, mask, linkinv_lanes(_mm512_maskz_loadu_pd(mask, in), offset));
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
        const __m512d y0 = linkinv_lanes(x0, offset);
        const __m512d y1 = linkinv_lanes(x1, offset + 8);
        _mm512_storeu_pd(out + i, y0);
        _mm512_storeu_pd(out + i + 8, y1);
    }
    if (n - i >= 8) {
        _mm512_storeu_pd(out + i, linkinv_lanes(_mm512_loadu_pd(in + i), offset));
        i += 8;
    }
    if (i < n) some_lanes(in + i, out + i, static_cast<unsigned>(n - i), offset);
}

} // namespace kernels
} // namespace quorvel

#endif
