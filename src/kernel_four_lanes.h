// The lane operations the two four-lane kernels share (kernel_avx.cpp,
// kernel_avx2_fma.cpp): everything but their multiply-adds, their selection
// and their integer steps, which AVX alone makes on 128-bit halves. Each
// defines QUORVEL_TARGET and includes this inside its own unnamed namespace,
// so that every function here is that kernel's own copy, built with its
// instruction set; kernel_algorithm.h says what each operation is for.
#ifndef QUORVEL_KERNEL_FOUR_LANES_H
#define QUORVEL_KERNEL_FOUR_LANES_H

#ifndef QUORVEL_TARGET
#error "define QUORVEL_TARGET before including kernel_four_lanes.h"
#endif

typedef __m256d vec;
typedef __m256i ints;
typedef __m256d mask;
// The table loads need no scratch memory.
struct slots {};
const int lanes = 4;

QUORVEL_TARGET inline vec splat(double d) { return _mm256_set1_pd(d); }
QUORVEL_TARGET inline vec splat_bits(std::uint64_t bits) {
    return _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(bits)));
}
QUORVEL_TARGET inline vec load(const double* p) { return _mm256_loadu_pd(p); }
QUORVEL_TARGET inline void store(double* p, vec v) { _mm256_storeu_pd(p, v); }

// One to three elements, by a 16-byte and an 8-byte access as the count's
// bits ask: no access reaches past them.
QUORVEL_TARGET inline vec load_first(const double* p, int count) {
    __m128d lo, hi = _mm_setzero_pd();
    if (count & 2) {
        lo = _mm_loadu_pd(p);
        if (count & 1) hi = _mm_load_sd(p + 2);
    } else {
        lo = _mm_load_sd(p);
    }
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
}
QUORVEL_TARGET inline void store_first(double* p, vec v, int count) {
    const __m128d lo = _mm256_castpd256_pd128(v);
    if (count & 2) {
        _mm_storeu_pd(p, lo);
        if (count & 1) _mm_store_sd(p + 2, _mm256_extractf128_pd(v, 1));
    } else {
        _mm_store_sd(p, lo);
    }
}

QUORVEL_TARGET inline vec add(vec a, vec b) { return _mm256_add_pd(a, b); }
QUORVEL_TARGET inline vec sub(vec a, vec b) { return _mm256_sub_pd(a, b); }
QUORVEL_TARGET inline vec mul(vec a, vec b) { return _mm256_mul_pd(a, b); }
QUORVEL_TARGET inline vec div(vec a, vec b) { return _mm256_div_pd(a, b); }
QUORVEL_TARGET inline ints bits_of(vec v) { return _mm256_castpd_si256(v); }
QUORVEL_TARGET inline vec magnitude(vec v) {
    return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
}
// The quiet predicates, GE_OQ and NGT_UQ: an invalid operation on a
// signaling NaN only, which the scalar loop hands to exp, raising it too.
// Written in an asm, as clang assumes that no trap is unmasked and turns
// the intrinsic's predicate into its signaling twin (LE_OS, NLT_US), which
// raises it on a quiet NaN as well: the scalar loop built by clang compares
// quietly (ucomisd) and finishes there.
QUORVEL_TARGET inline mask at_least(vec a, vec b) {
    mask m;
    __asm__("vcmppd $0x1d, %2, %1, %0" : "=x"(m) : "x"(a), "x"(b));
    return m;
}
QUORVEL_TARGET inline mask not_greater(vec a, vec b) {
    mask m;
    __asm__("vcmppd $0x1a, %2, %1, %0" : "=x"(m) : "x"(a), "x"(b));
    return m;
}
QUORVEL_TARGET inline mask both(mask a, mask b) { return _mm256_and_pd(a, b); }
QUORVEL_TARGET inline bool all_set(mask m) { return _mm256_movemask_pd(m) == 0xf; }
QUORVEL_TARGET inline vec where(mask m, vec v) { return _mm256_and_pd(m, v); }
QUORVEL_TARGET inline vec unless(mask m, vec v) { return _mm256_andnot_pd(m, v); }

// One lane's (tail, scale bits) pair of the table.
QUORVEL_TARGET inline __m128d pair(long long k) {
    return _mm_castsi128_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(exp_table + 2 * k)));
}

// The pairs at table indices k0 to k3, by four 128-bit loads and a
// transpose: faster than two gathers.
QUORVEL_TARGET inline void four_pairs(long long k0, long long k1, long long k2, long long k3,
                                      vec& tail, vec& scale_bits) {
    const vec p02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(k0)), pair(k2), 1);
    const vec p13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(k1)), pair(k3), 1);
    tail = _mm256_unpacklo_pd(p02, p13);
    scale_bits = _mm256_unpackhi_pd(p02, p13);
}

#endif
