// The one algorithm of the vector kernels: glibc's exp (its steps, constants
// and table), then t / (1 + t) with the scalar loop's saturation and NaNs,
// and the loop over n elements. Each kernel's unit includes this inside its
// own unnamed namespace after defining its operations on lanes, so that
// every function here becomes that kernel's own copy, built for its target
// and inlined into it. What differs between kernels is only in those
// operations, and in two switches, each set where a unit's platform does the
// step another way:
//
// QUORVEL_K_HALF_AWAY  k is rounded by the CPU's round-half-away instructions
//                      on a rounded product, as glibc's arm64 build rounds it,
//                      not by a shift added in the product (x86-64's builds).
// QUORVEL_MASKED_QUOTIENT  the lanes outside the cutoffs and the NaN lanes go
//                      through exp as they are, and a masked division leaves
//                      them what the unit's quotient_inside() gives them, in
//                      place of clamping first and selecting after. Such a
//                      unit writes its own loop, on its masked loads and
//                      stores; every other unit calls every_lane().
//
// The unit defines, before including this (each operation inline, with
// QUORVEL_TARGET, its target attribute or nothing):
//   vec, ints, slots      the lanes of doubles, the same lanes as 64-bit
//                         integers, and what a unit passes through to its
//                         table loads (scratch memory, or nothing)
//   lanes                 how many lanes a vec has
//   splat(d), splat_bits(b)   every lane d, or the double of bits b
//   add, sub, mul, div, mul_add(a, b, c)   lane by lane; mul_add is a * b + c,
//                         fused or rounded twice as the kernel's glibc build
//                         makes it
//   table_pairs(ki, tail, scale_bits, s)   each lane's (tail, scale) pair of
//                         the table, at ki's low bits (mod the table's size)
//   with_exponent(scale_bits, ki)   scale_bits plus ki << 45, in 64-bit lanes
//   bits_of(v)            v's bits as ints (the shift rounding)
//   round_half_away(z), integer_half_away(z)   (QUORVEL_K_HALF_AWAY)
//   quotient_inside(x, t, d)   t / d where x is inside the cutoffs, what the
//                         scalar loop gives elsewhere (QUORVEL_MASKED_QUOTIENT)
//   mask, min, max, load, store, less, greater, ordered, select(m, yes, no)
//                         (otherwise): a comparison's mask, and the lanes of
//                         `yes` where it is set, of `no` elsewhere
#ifndef QUORVEL_KERNEL_ALGORITHM_H
#define QUORVEL_KERNEL_ALGORITHM_H

#ifndef QUORVEL_TARGET
#error "define QUORVEL_TARGET and the lane operations before including kernel_algorithm.h"
#endif

// exp of each lane of x, as the kernel's glibc build computes it for |x| <=
// 30; what it gives elsewhere is not used. Every table index falls inside
// the table, whatever x is.
QUORVEL_TARGET inline __attribute__((always_inline)) vec exp_lanes(vec x, slots s) {
    // k = round(x * 128 / ln 2), as the double kd and in the low bits of ki.
#ifdef QUORVEL_K_HALF_AWAY
    // Ties away from zero, from one rounded product: the same rounding
    // gives kd as a double and ki as an integer.
    const vec z = mul(x, splat_bits(inv_ln2_n_bits));
    const vec kd = round_half_away(z);
    const ints ki = integer_half_away(z);
#else
    // By the shift: adding 1.5 * 2^52 leaves k in the low bits.
    const vec shifted = mul_add(x, splat_bits(inv_ln2_n_bits), splat_bits(shift_bits));
    const ints ki = bits_of(shifted);
    const vec kd = sub(shifted, splat_bits(shift_bits));
#endif
    vec r = mul_add(kd, splat_bits(neg_ln2_hi_n_bits), x);
    r = mul_add(kd, splat_bits(neg_ln2_lo_n_bits), r);

    vec tail, scale_bits;
    table_pairs(ki, tail, scale_bits, s);
    // 2^(k/128) for the whole k: the table's bits plus k << 45, which carries
    // k's integer part into the exponent (64-bit addition, wrapping).
    const vec scale = with_exponent(scale_bits, ki);

    const vec a = add(r, tail);
    const vec r2 = mul(r, r);
    const vec p23 = mul_add(r, splat_bits(c3_bits), splat_bits(c2_bits));
    const vec p45 = mul_add(r, splat_bits(c5_bits), splat_bits(c4_bits));
    const vec b = mul_add(p23, r2, a);
    const vec r4 = mul(r2, r2);
    const vec tmp = mul_add(r4, p45, b);
    return mul_add(scale, tmp, scale);
}

// The transform of the lanes of x, bit for bit the scalar loop's.
QUORVEL_TARGET inline __attribute__((always_inline)) vec linkinv_lanes(vec x, slots s) {
#ifdef QUORVEL_MASKED_QUOTIENT
    const vec t = exp_lanes(x, s);
    return quotient_inside(x, t, add(splat(1.0), t));
#else
    const vec lower = splat(lower_cutoff);
    const vec upper = splat(upper_cutoff);
    // Saturated lanes compute on the cutoff instead, so that no lane meets
    // an infinity, a subnormal or a k out of range on the way (their results
    // are replaced below). A NaN lane becomes -30 here on x86-64, where max
    // gives its second operand, and stays NaN on arm64, harmlessly: fcvtas
    // makes 0 of it, a table index in range.
    vec t = exp_lanes(min(max(x, lower), upper), s);
    // A NaN goes through as itself, as exp passes it through; the division
    // then quiets it and keeps its payload, as the scalar loop does.
    t = select(ordered(x), t, x);
    vec y = div(t, add(splat(1.0), t));
    // Ordered comparisons, false for NaN, as the scalar loop's < and >.
    y = select(less(x, lower), splat(floor_probability), y);
    y = select(greater(x, upper), splat(ceiling_probability), y);
    return y;
#endif
}

#ifndef QUORVEL_MASKED_QUOTIENT
// linkinv_lanes() on n elements, a whole vector at a time. The last elements
// short of a vector take the same path, padded with zeros, so that every
// element is computed the way the choice checked.
QUORVEL_TARGET inline void every_lane(const double* in, double* out, R_xlen_t n) {
    R_xlen_t i = 0;
    for (; n - i >= lanes; i += lanes) {
        store(out + i, linkinv_lanes(load(in + i), slots()));
    }
    if (i < n) {
        // Copied element by element, which the compiler unrolls: no call
        // for a few bytes.
        alignas(sizeof(vec)) double buffer[lanes] = {};
        for (int j = 0; j < lanes; ++j) {
            if (i + j < n) buffer[j] = in[i + j];
        }
        store(buffer, linkinv_lanes(load(buffer), slots()));
        for (int j = 0; j < lanes; ++j) {
            if (i + j < n) out[i + j] = buffer[j];
        }
    }
}

// The entry that kernels.h declares as `name`, running every_lane(): written
// by the unit after its unnamed namespace closes, inside quorvel::kernels.
#define QUORVEL_EVERY_LANE_KERNEL(name) \
    QUORVEL_TARGET void name(const double* in, double* out, R_xlen_t n) { every_lane(in, out, n); }
#endif

#endif
