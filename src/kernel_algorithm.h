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
// QUORVEL_MASKED_QUOTIENT  the unit makes the lanes' quotients with its own
//                      masked operations (main_path_lanes() and
//                      quotient_inside()) in place of the selections below,
//                      and writes its own loop, on its masked loads and
//                      stores; every other unit calls every_lane().
//
// Whatever the lanes hold, no step raises a floating-point exception the
// scalar loop does not raise on the same elements: a caller may unmask any
// trap. Only the lanes on which glibc's exp runs its main path go through
// exp_lanes() as they are; every other lane goes through it as 0, on which
// each of its steps is exact.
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
//   main_path_lanes(x)    x where glibc's exp runs its main path, 0 elsewhere
//   quotient_inside(x, t) t / (1 + t) where x is inside the cutoffs, and
//                         otherwise what the scalar loop gives
//                         (QUORVEL_MASKED_QUOTIENT)
//   (otherwise:)
//   mask, load, store     a comparison's lanes; whole vectors of memory
//   load_first(p, count), store_first(p, v, count)   the first count (1 to
//                         lanes - 1) elements at p, the other lanes 0; no
//                         byte beyond them is touched, whatever the compiler
//                         makes of the access
//   magnitude(v)          |v|, lane by lane; for a NaN, |v| or 0
//   at_least(a, b), not_greater(a, b)   a >= b, false for NaN; a <= b or
//                         NaN: neither raises anything on a quiet NaN (or
//                         magnitude() never lets one meet them)
//   both(m1, m2), select(m, yes, no)   lanes set in both masks; the lanes
//                         of `yes` where m is set, of `no` elsewhere
//   all_set(m)            whether every lane of m is set
//   where(m, v), unless(m, v)   v where m is set (unless: not set), +0
//                         elsewhere
//   by_sign(x, negative, positive)   the lanes of `negative` where x's sign
//                         bit is set, of `positive` elsewhere
#ifndef QUORVEL_KERNEL_ALGORITHM_H
#define QUORVEL_KERNEL_ALGORITHM_H

#ifndef QUORVEL_TARGET
#error "define QUORVEL_TARGET and the lane operations before including kernel_algorithm.h"
#endif

// exp of each lane of x, as the kernel's glibc build computes it for 2^-54
// <= |x| <= 30, raising what it raises there; at 0, exactly 1 with nothing
// raised. No other lane comes here. Every table index falls inside the
// table, whatever x is.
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
    return quotient_inside(x, exp_lanes(main_path_lanes(x), s));
#else
    // The cutoffs are -30 and 30: one bound on |x| tells both.
    const vec ax = magnitude(x);
    // At least 2^-54 in magnitude; false for NaN.
    const mask not_tiny = at_least(ax, splat_bits(tiny_bits));
    // Inside the cutoffs, or NaN.
    const mask unsaturated = not_greater(ax, splat(upper_cutoff));
    vec t = exp_lanes(where(both(not_tiny, unsaturated), x), s);
    // The lanes that went through exp as 0 came out 1, exactly. A tiny x
    // and a NaN get 1 + x, as glibc's exp gives them (a NaN quieted, with
    // its payload, which the division keeps); every other lane 1 + 0. Only
    // where some lane needs it, which in most data no vector does: on the
    // way to the division, the addition cost 5% more time (avx2-fma, Zen 3).
    // Where NaNs are scattered at random, one element in ten, the branch
    // mispredicted costs some 20% instead; on all-NaN data 5%.
    if (!all_set(not_tiny)) t = add(t, unless(not_tiny, x));
    const vec y = div(t, add(splat(1.0), t));
    return select(unsaturated, y, by_sign(x, splat(floor_probability), splat(ceiling_probability)));
#endif
}

#ifndef QUORVEL_MASKED_QUOTIENT
// linkinv_lanes() on n elements, a whole vector at a time. The last elements
// short of a vector go through it as one more vector, so that every element
// is computed the way the choice checked: where n holds a whole vector, the
// last whole one, ending at n, whose stores write again some elements
// already written, with the same bits; it is read before any store, as x
// and out may overlap. A shorter n takes a vector whose other lanes are 0,
// loaded and stored by explicit narrower accesses. Never a guarded copy
// element by element: that is what an optimiser may turn into masked moves
// of a whole vector (vmaskmovpd, at -O3), whose masked-off lanes AMD's CPUs
// are free to fault on, as their manual leaves that to the implementation.
QUORVEL_TARGET inline void every_lane(const double* in, double* out, R_xlen_t n) {
    if (n < lanes) {
        const int count = static_cast<int>(n);
        if (count > 0) store_first(out, linkinv_lanes(load_first(in, count), slots()), count);
        return;
    }
    const vec last = load(in + n - lanes);
    R_xlen_t i = 0;
    for (; n - i >= lanes; i += lanes) {
        store(out + i, linkinv_lanes(load(in + i), slots()));
    }
    if (i < n) store(out + n - lanes, linkinv_lanes(last, slots()));
}

// The entry that kernels.h declares as `name`, running every_lane(): written
// by the unit after its unnamed namespace closes, inside quorvel::kernels.
#define QUORVEL_EVERY_LANE_KERNEL(name) \
    QUORVEL_TARGET void name(const double* in, double* out, R_xlen_t n) { every_lane(in, out, n); }
#endif

#endif
