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
QUORVEL_TARGET inline vec add(vec a, vec b) { return _mm256_add_pd(a, b); }
QUORVEL_TARGET inline vec sub(vec a, vec b) { return _mm256_sub_pd(a, b); }
QUORVEL_TARGET inline vec mul(vec a, vec b) { return _mm256_mul_pd(a, b); }
QUORVEL_TARGET inline vec div(vec a, vec b) { return _mm256_div_pd(a, b); }
QUORVEL_TARGET inline vec min(vec a, vec b) { return _mm256_min_pd(a, b); }
QUORVEL_TARGET inline vec max(vec a, vec b) { return _mm256_max_pd(a, b); }
QUORVEL_TARGET inline ints bits_of(vec v) { return _mm256_castpd_si256(v); }
QUORVEL_TARGET inline mask less(vec a, vec b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
QUORVEL_TARGET inline mask greater(vec a, vec b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
QUORVEL_TARGET inline mask ordered(vec v) { return _mm256_cmp_pd(v, v, _CMP_ORD_Q); }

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
