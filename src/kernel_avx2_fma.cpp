// The four-lane kernel with fused multiply-adds: exp computed as glibc's FMA
// build computes it (the same steps, constants and table, and a fusion at
// each of its eight fma sites), then t / (1 + t), four elements at a time:
// the algorithm of kernel_algorithm.h on the operations below. Compiled for
// AVX2 and FMA by target attribute alone, so that the rest of the package
// builds for any x86-64; run only where the CPU has both.
#include "kernels.h"

#ifdef QUORVEL_VECTOR_KERNELS

#include "kernel_tables.h"

#include <immintrin.h>
#include <cstdint>
#include <cstring>

#define QUORVEL_TARGET __attribute__((target("avx2,fma")))

namespace quorvel {
namespace kernels {

namespace {

#include "kernel_four_lanes.h"

QUORVEL_TARGET inline vec mul_add(vec a, vec b, vec c) { return _mm256_fmadd_pd(a, b, c); }

QUORVEL_TARGET inline vec select(mask m, vec yes, vec no) { return _mm256_blendv_pd(no, yes, m); }
// blendv reads only the sign bit of each lane of its mask: x itself will do.
QUORVEL_TARGET inline vec by_sign(vec x, vec negative, vec positive) {
    return _mm256_blendv_pd(positive, negative, x);
}

// The indices stored once and read back as scalars.
QUORVEL_TARGET inline void table_pairs(ints ki, vec& tail, vec& scale_bits, slots) {
    alignas(32) long long k[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(k),
                       _mm256_and_si256(ki, _mm256_set1_epi64x(exp_table_size - 1)));
    four_pairs(k[0], k[1], k[2], k[3], tail, scale_bits);
}

QUORVEL_TARGET inline vec with_exponent(vec scale_bits, ints ki) {
    return _mm256_castsi256_pd(
        _mm256_add_epi64(_mm256_castpd_si256(scale_bits), _mm256_slli_epi64(ki, 45)));
}

#include "kernel_algorithm.h"

} // namespace

QUORVEL_EVERY_LANE_KERNEL(linkinv_avx2_fma)

} // namespace kernels
} // namespace quorvel

#endif
