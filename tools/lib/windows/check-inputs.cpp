// Prints the package's check inputs, one a line, as the hexadecimal bits of
// each double; built for this machine with the package's kernel_tables.cpp.
#include "kernel_tables.h"

#include <cstdio>

int main() {
    for (std::uint64_t b : quorvel::kernels::check_inputs) {
        std::printf("%016llx\n", static_cast<unsigned long long>(b));
    }
    return 0;
}
