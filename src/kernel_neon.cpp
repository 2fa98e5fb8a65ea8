// The two-lane arm64 kernel: exp computed as glibc's arm64 build computes it,
// then t / (1 + t), two elements at a time with AdvSIMD: the algorithm of
// kernel_algorithm.h on the operations below. That build has the steps,
// constants, table and fused sites of the x86-64 FMA build but for one: it
// rounds k = x * 128 / ln 2 with the CPU's own round-half-away instructions
// (frinta, fcvtas) on a rounded product, not by adding a shift in a fused
// multiply-add, so the two platforms differ at some (k + 1/2) ln 2 / 128 and
// this kernel must not be the x86-64 one in two lanes. AdvSIMD is part of
// every arm64 CPU: no target attribute is needed.
#include "kernels.h"

#ifdef QUORVEL_NEON_KERNEL

#include "kernel_tables.h"

#include <arm_neon.h>
#include <cstdint>
#include <cstring>

#define QUORVEL_TARGET
#define QUORVEL_K_HALF_AWAY 1

namespace quorvel {
namespace kernels {

namespace {

typedef float64x2_t vec;
typedef int64x2_t ints;
typedef uint64x2_t mask;
// The table loads need no scratch memory.
struct slots {};
const int lanes = 2;

inline vec splat(double d) { return vdupq_n_f64(d); }
inline vec splat_bits(std::uint64_t bits) { return vreinterpretq_f64_u64(vdupq_n_u64(bits)); }
inline vec load(const double* p) { return vld1q_f64(p); }
inline void store(double* p, vec v) { vst1q_f64(p, v); }
// The one element short of a vector, by an 8-byte access.
inline vec load_first(const double* p, int) { return vcombine_f64(vld1_f64(p), vdup_n_f64(0.0)); }
inline void store_first(double* p, vec v, int) { vst1_f64(p, vget_low_f64(v)); }
// gcc's arm_neon.h writes vmulq_f64 and vaddq_f64 as plain vector * and +,
// which the compiler may contract into a fused multiply-add where a product
// feeds a sum. None does here: every product (z, r2, r4) goes into a
// rounding or into an explicit fma, and every plain sum (r + tail, 1 + t)
// takes no product, so the fusions are exactly the seven of mul_add().
inline vec add(vec a, vec b) { return vaddq_f64(a, b); }
inline vec mul(vec a, vec b) { return vmulq_f64(a, b); }
inline vec div(vec a, vec b) { return vdivq_f64(a, b); }
// vfmaq_f64(c, a, b) is c + a * b, rounded once.
inline vec mul_add(vec a, vec b, vec c) { return vfmaq_f64(c, a, b); }
inline vec round_half_away(vec z) { return vrndaq_f64(z); }
inline ints integer_half_away(vec z) { return vcvtaq_s64_f64(z); }
// AdvSIMD's ordered comparisons (fcmge, fcmgt) signal an invalid operation
// on a quiet NaN too, and only fcmeq is quiet: a NaN's magnitude is taken
// as 0, which the algorithm treats as it treats the NaN itself (tiny lanes
// and NaN lanes both get 1 + x), so that no comparison after it meets one.
inline vec magnitude(vec v) {
    return vreinterpretq_f64_u64(vandq_u64(vceqq_f64(v, v), vreinterpretq_u64_f64(vabsq_f64(v))));
}
inline mask at_least(vec a, vec b) { return vcgeq_f64(a, b); }
inline mask not_greater(vec a, vec b) {
    return vreinterpretq_u64_u32(vmvnq_u32(vreinterpretq_u32_u64(vcgtq_f64(a, b))));
}
inline mask both(mask a, mask b) { return vandq_u64(a, b); }
inline bool all_set(mask m) { return vminvq_u32(vreinterpretq_u32_u64(m)) == 0xffffffffu; }
inline vec select(mask m, vec yes, vec no) { return vbslq_f64(m, yes, no); }
inline vec where(mask m, vec v) { return vreinterpretq_f64_u64(vandq_u64(m, vreinterpretq_u64_f64(v))); }
inline vec unless(mask m, vec v) { return vreinterpretq_f64_u64(vbicq_u64(vreinterpretq_u64_f64(v), m)); }
inline vec by_sign(vec x, vec negative, vec positive) {
    const uint64x2_t sign = vreinterpretq_u64_s64(vshrq_n_s64(vreinterpretq_s64_f64(x), 63));
    return vbslq_f64(sign, negative, positive);
}

// One 128-bit load of each lane's (tail, scale) pair, then a transpose.
inline void table_pairs(ints ki, vec& tail, vec& scale_bits, slots) {
    const uint64x2_t k = vandq_u64(vreinterpretq_u64_s64(ki), vdupq_n_u64(exp_table_size - 1));
    const uint64x2_t p0 = vld1q_u64(exp_table + 2 * vgetq_lane_u64(k, 0));
    const uint64x2_t p1 = vld1q_u64(exp_table + 2 * vgetq_lane_u64(k, 1));
    tail = vreinterpretq_f64_u64(vzip1q_u64(p0, p1));
    scale_bits = vreinterpretq_f64_u64(vzip2q_u64(p0, p1));
}

inline vec with_exponent(vec scale_bits, ints ki) {
    return vreinterpretq_f64_u64(vaddq_u64(vreinterpretq_u64_f64(scale_bits),
                                           vshlq_n_u64(vreinterpretq_u64_s64(ki), 45)));
}

#include "kernel_algorithm.h"

} // namespace

QUORVEL_EVERY_LANE_KERNEL(linkinv_neon)

} // namespace kernels
} // namespace quorvel

#endif
