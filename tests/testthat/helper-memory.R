# What is in use after a full collection, on both of R's heaps: cons cells
# (Ncells, every node) and the vector heap (Vcells), in megabytes.
heap_use <- function() {
  use <- gc(full = TRUE)
  c(ncells = use[1, 1], vcells_mb = use[2, 2])
}

# Expects both heaps to be where they were at `before` (from heap_use()),
# after `calls` calls: at most a cell for every four calls, beyond a margin
# for R's own bookkeeping, and less than `mb` megabytes more on the vector
# heap. A preserved argument or a token left behind by each call shows.
expect_heaps_flat <- function(before, calls, mb = 5, label = "") {
  growth <- heap_use() - before
  expect_lt(growth[["ncells"]], 200 + calls / 4, label = paste(label, "cons cells"))
  expect_lt(growth[["vcells_mb"]], mb, label = paste(label, "vector heap (MB)"))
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

# The condition code signals under with_heap_limit(headroom), beside R's own
# error for a vector that does not fit under that very limit.
under_heap_limit <- function(headroom, code) {
  with_heap_limit(headroom, list(call = condition_of(code), r = vector_limit_error()))
}
