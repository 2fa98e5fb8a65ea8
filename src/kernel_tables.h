// The constant data of the four-lane kernels (kernel_tables.cpp).
#ifndef QUORVEL_KERNEL_TABLES_H
#define QUORVEL_KERNEL_TABLES_H

#include <cstdint>

namespace quorvel {
namespace kernels {

const int exp_table_size = 128;
const int check_input_count = 1104;

extern const std::uint64_t exp_table[2 * exp_table_size];
extern const std::uint64_t check_inputs[check_input_count];

} // namespace kernels
} // namespace quorvel

#endif
