// The constant data of the vector kernels (kernel_tables.cpp).
#ifndef QUORVEL_KERNEL_TABLES_H
#define QUORVEL_KERNEL_TABLES_H

#include <cstdint>

namespace quorvel {
namespace kernels {

const int exp_table_size = 128;
const int check_input_count = 1152;
// How many of the check inputs each group holds, in their order: special
// values, inputs on which glibc's builds of exp differ, inputs near a
// rounding midpoint, inputs that tell other ways of computing exp apart.
const int check_groups[] = {16, 64, 1024, 48};
static_assert(16 + 64 + 1024 + 48 == check_input_count, "the groups make up the check inputs");

extern const std::uint64_t exp_table[2 * exp_table_size];

// The constants of glibc's exp, as bit patterns, so that no decimal
// conversion stands between them and glibc's own.
const std::uint64_t inv_ln2_n_bits = UINT64_C(0x40671547652b82fe);     //  128 / ln 2
const std::uint64_t neg_ln2_hi_n_bits = UINT64_C(0xbf762e42fefa0000);  // -ln 2 / 128, high part
const std::uint64_t neg_ln2_lo_n_bits = UINT64_C(0xbd0cf79abc9e3b3a);  //  and low part
const std::uint64_t shift_bits = UINT64_C(0x4338000000000000);         //  1.5 * 2^52
const std::uint64_t c2_bits = UINT64_C(0x3fdffffffffffdbd);
const std::uint64_t c3_bits = UINT64_C(0x3fc555555555543c);
const std::uint64_t c4_bits = UINT64_C(0x3fa55555cf172b91);
const std::uint64_t c5_bits = UINT64_C(0x3f81111167a4d017);
// 2^-54: below it in magnitude glibc's exp skips these steps and returns
// 1 + x, as it does for a NaN.
const std::uint64_t tiny_bits = UINT64_C(0x3c90000000000000);
extern const std::uint64_t check_inputs[check_input_count];

} // namespace kernels
} // namespace quorvel

#endif
