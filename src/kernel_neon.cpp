// The two-lane arm64 kernel: exp computed as glibc's arm64 build computes it,
// then t / (1 + t), two elements at a time with AdvSIMD. That build has the
// steps, constants, table and fused sites of the x86-64 FMA build but for
// one: it rounds k = x * 128 / ln 2 with the CPU's own round-half-away
// instructions (frinta, fcvtas) on a rounded product, not by adding a shift
// in a fused multiply-add, so the two platforms differ at some (k + 1/2)
// ln 2 / 128 and this kernel must not be the x86-64 one in two lanes.
// AdvSIMD is part of every arm64 CPU: no target attribute is needed.
#include "kernels.h"

#ifdef QUORVEL_NEON_KERNEL

#include "kernel_tables.h"

#include <arm_neon.h>

namespace quorvel {
namespace kernels {

namespace {

inline float64x2_t from_bits(std::uint64_t bits) {
    return vreinterpretq_f64_u64(vdupq_n_u64(bits));
}

// gcc's arm_neon.h writes vmulq_f64 and vaddq_f64 as plain vector * and +,
// which the compiler may contract into a fused multiply-add where a product
// feeds a sum. None does here: every product (z, r2, r4) goes into a
// rounding or into an explicit fma, and every plain sum (r + tail, 1 + t)
// takes no product, so the fusions are exactly the seven written below.
inline __attribute__((always_inline)) float64x2_t linkinv2(float64x2_t x) {
    const float64x2_t inv_ln2_n = from_bits(inv_ln2_n_bits);
    const float64x2_t neg_ln2_hi_n = from_bits(neg_ln2_hi_n_bits);
    const float64x2_t neg_ln2_lo_n = from_bits(neg_ln2_lo_n_bits);
    const float64x2_t c2 = from_bits(c2_bits);
    const float64x2_t c3 = from_bits(c3_bits);
    const float64x2_t c4 = from_bits(c4_bits);
    const float64x2_t c5 = from_bits(c5_bits);
    const float64x2_t lower = vdupq_n_f64(lower_cutoff);
    const float64x2_t upper = vdupq_n_f64(upper_cutoff);

    // Saturated lanes compute on the cutoff instead, so that no lane meets
    // an infinity or a k out of range on the way (their results are
    // replaced below). A NaN lane stays NaN through fmax and fmin and all
    // that follows, harmlessly: fcvtas makes 0 of it, a table index in range.
    const float64x2_t xc = vminq_f64(vmaxq_f64(x, lower), upper);

    // k = round(x * 128 / ln 2), ties away from zero, from one rounded
    // product: the same rounding gives kd as a double and ki as an integer.
    const float64x2_t z = vmulq_f64(xc, inv_ln2_n);
    const float64x2_t kd = vrndaq_f64(z);
    const int64x2_t ki = vcvtaq_s64_f64(z);
    // vfmaq_f64(a, b, c) is a + b * c, rounded once.
    float64x2_t r = vfmaq_f64(xc, kd, neg_ln2_hi_n);
    r = vfmaq_f64(r, kd, neg_ln2_lo_n);

    // One 128-bit load of each lane's (tail, scale) pair, then a transpose.
    const uint64x2_t k = vandq_u64(vreinterpretq_u64_s64(ki), vdupq_n_u64(exp_table_size - 1));
    const uint64x2_t p0 = vld1q_u64(exp_table + 2 * vgetq_lane_u64(k, 0));
    const uint64x2_t p1 = vld1q_u64(exp_table + 2 * vgetq_lane_u64(k, 1));
    const float64x2_t tail = vreinterpretq_f64_u64(vzip1q_u64(p0, p1));
    // 2^(k/128) for the whole k: the table's bits plus k << 45, which carries
    // k's integer part into the exponent (64-bit addition, wrapping).
    const float64x2_t scale = vreinterpretq_f64_u64(
        vaddq_u64(vzip2q_u64(p0, p1), vshlq_n_u64(vreinterpretq_u64_s64(ki), 45)));

    const float64x2_t a = vaddq_f64(r, tail);
    const float64x2_t r2 = vmulq_f64(r, r);
    const float64x2_t p23 = vfmaq_f64(c2, r, c3);
    const float64x2_t p45 = vfmaq_f64(c4, r, c5);
    const float64x2_t b = vfmaq_f64(a, p23, r2);
    const float64x2_t r4 = vmulq_f64(r2, r2);
    const float64x2_t tmp = vfmaq_f64(b, r4, p45);
    float64x2_t t = vfmaq_f64(scale, scale, tmp);

    // A NaN goes through as itself, as exp passes it through; the division
    // then quiets it and keeps its payload, as the scalar loop does.
    t = vbslq_f64(vceqq_f64(x, x), t, x);
    float64x2_t y = vdivq_f64(t, vaddq_f64(vdupq_n_f64(1.0), t));
    // Ordered comparisons, false for NaN, as the scalar loop's < and >.
    y = vbslq_f64(vcltq_f64(x, lower), vdupq_n_f64(floor_probability), y);
    y = vbslq_f64(vcgtq_f64(x, upper), vdupq_n_f64(ceiling_probability), y);
    return y;
}

} // namespace

// A last odd element takes the same two-lane path, beside a zero, so that
// every element is computed the way the choice checked.
void linkinv_neon(const double* in, double* out, R_xlen_t n) {
    R_xlen_t i = 0;
    for (; n - i >= 2; i += 2) {
        vst1q_f64(out + i, linkinv2(vld1q_f64(in + i)));
    }
    if (i < n) {
        const float64x2_t y = linkinv2(vsetq_lane_f64(in[i], vdupq_n_f64(0.0), 0));
        out[i] = vgetq_lane_f64(y, 0);
    }
}

} // namespace kernels
} // namespace quorvel

#endif
