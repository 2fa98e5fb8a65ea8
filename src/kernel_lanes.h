// What the two four-lane kernels share, compiled for the target of the
// kernel that includes it: each defines QUORVEL_TARGET and then includes
// this inside its own unnamed namespace, so that every function here is that
// kernel's own copy, built with its instruction set and inlined into it.
#ifndef QUORVEL_KERNEL_LANES_H
#define QUORVEL_KERNEL_LANES_H

#ifndef QUORVEL_TARGET
#error "define QUORVEL_TARGET before including kernel_lanes.h"
#endif

QUORVEL_TARGET inline __m256d from_bits(std::uint64_t bits) {
    return _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(bits)));
}

// One lane's pair (tail[k], scale bits of k) of the table.
QUORVEL_TARGET inline __m128d pair(long long k) {
    return _mm_castsi128_pd(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(exp_table + 2 * k)));
}

// Lane() on n elements, four at a time. The last one to three elements take
// the same four-lane path, padded with zeros, so that every element is
// computed the way the choice checked.
template <__m256d (*Lane)(__m256d)>
QUORVEL_TARGET inline void four_lanes(const double* in, double* out, R_xlen_t n) {
    R_xlen_t i = 0;
    for (; n - i >= 4; i += 4) {
        _mm256_storeu_pd(out + i, Lane(_mm256_loadu_pd(in + i)));
    }
    if (i < n) {
        alignas(32) double buffer[4] = {0.0, 0.0, 0.0, 0.0};
        const R_xlen_t rest = n - i;
        std::memcpy(buffer, in + i, rest * sizeof(double));
        _mm256_store_pd(buffer, Lane(_mm256_load_pd(buffer)));
        std::memcpy(out + i, buffer, rest * sizeof(double));
    }
}

#endif
