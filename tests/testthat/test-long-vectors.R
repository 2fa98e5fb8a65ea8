# Arguments longer than 2^31 - 1 elements: the length goes through the call
# whole. Such an argument costs no memory (a zero mapping), but its result
# needs 8 bytes an element, so here the vector heap is capped and R refuses
# the result; tools/reliability.sh long runs one end to end.

test_that("an argument of 2^32 + 3 elements asks for a result of that length", {
  skip_on_os("windows")  # the fixture maps its data with mmap()
  n <- 2^32 + 3  # as a 32-bit length, 3
  x <- long_zeros(n)
  expect_identical(length(x), n)
  # Nothing of another length: a result of 3 elements (or of any length) would
  # be no condition at all.
  exhausted <- function(x) with_heap_limit(100, condition_of(logit_linkinv(x)))
  out <- under_heap_limit(100, logit_linkinv(x))
  expect_s3_class(out$call, "error")
  expect_same_condition(out$call, out$r)
  expect_true(seed_written_by(exhausted(x)))
  expect_true(collected_after(function(keep) long_zeros(n, keep), exhausted))
  before <- heap_use()
  for (k in 1:50) exhausted(x)
  expect_heaps_flat(before, 50)
})

test_that("a short vector from the same fixture gives its whole result", {
  skip_on_os("windows")  # the fixture maps its data with mmap()
  expect_identical(logit_linkinv(long_zeros(1e4)), rep(0.5, 1e4))
})
