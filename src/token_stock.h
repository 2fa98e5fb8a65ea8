// The C interface's stock of unwind tokens (c_transform.cpp), as the
// package's unload and its tests reach it (r_tokens.cpp).
#ifndef QUORVEL_TOKEN_STOCK_H
#define QUORVEL_TOKEN_STOCK_H

namespace quorvel {
namespace interface_stock {

struct counts {
    int ready = 0;   // slots whose token is ready for a region
    int in_use = 0;  // slots whose token a region now open holds
};

counts count();

// Releases the tokens of the slots that no open region holds. Allocates
// nothing.
void release();

} // namespace interface_stock
} // namespace quorvel

#endif
