# Calls nested inside one another, each from a warning handler of the one
# around it, deeper than any fixed number of levels: each depth behaves as the
# first ones do, also when the cons heap runs out at the innermost call.

test_that("nested calls give each their own result, at any depth", {
  for (depth in c(1, 8, 9, 30)) {
    expect_identical(nested_in_warnings(depth, function() logit_linkinv(c(-31, 0, 31))),
                     c(2.2204460492503126e-16, 0.5, 0.9999999999999998),
                     label = paste("depth", depth))
  }
  logit_linkinv(0)
  before <- heap_use()
  for (k in 1:200) nested_in_warnings(12, function() logit_linkinv(0))
  expect_heaps_flat(before, 200 * 13)
})

test_that("running out of cons cells twelve calls deep leaves the session sound", {
  x_of <- function(sentinel) structure(seq(-40, 40, length.out = 1e5), sentinel = sentinel)
  expected <- logit_linkinv(x_of(NULL))
  sweep <- cons_sweep(x_of, expected, depth = 12)
  # Fewer allocations than at the outermost call: the random-number state is
  # read and written by the outermost call alone. The argument is not kept,
  # at any allocation that runs out.
  expect_sweep_sound(sweep, errors = 4)
  # And again, once R's own first-time costs (the fixtures, compiling the
  # closures) are behind: two sweeps more leave both heaps where they were.
  cons_sweep(x_of, expected, depth = 12)
  before <- heap_use()
  calls <- nrow(cons_sweep(x_of, expected, depth = 12)) + nrow(cons_sweep(x_of, expected, depth = 12))
  expect_heaps_flat(before, calls * 13)

  expect_true(seed_written_by(expect_identical(logit_linkinv(x_of(NULL)), expected)))
})
