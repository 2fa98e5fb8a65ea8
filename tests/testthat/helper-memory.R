# Vector heap in use after a full collection, in megabytes.
heap_mb <- function() {
  gc(full = TRUE)[2, 2]
}

# Runs code with the vector heap limited to `headroom` megabytes above what is
# in use now. R does not lower the limit below the current collection
# trigger, so allocations that are to fail should be large beside the heap.
with_heap_limit <- function(headroom, code) {
  use <- gc(full = TRUE)[2, ]
  mem.maxVSize(max(use[[2]] + headroom, use[[4]]))
  on.exit(mem.maxVSize(Inf))
  force(code)
}
