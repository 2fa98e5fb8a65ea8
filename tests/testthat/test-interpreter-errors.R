# Errors that R itself raises inside the call must reach the caller as R's own
# conditions, after the C++ side has released everything it held.

test_that("a stop() defined in the global environment cannot swallow the error", {
  assign("stop", function(...) NULL, envir = globalenv())
  on.exit(rm("stop", envir = globalenv()))
  expect_not_compatible("a")
  expect_error(logit_linkinv(list()), "^not compatible with requested type$")
})

test_that("a warning during coercion leaves as R's warning or error", {
  z <- complex(real = seq(-40, 40, length.out = 100), imaginary = 1)

  w <- condition_of(logit_linkinv(z))
  expect_s3_class(w, "warning")
  expect_same_condition(w, coercion_warning())

  old <- options(warn = 2)
  on.exit(options(old))
  e <- error_of(logit_linkinv(z))
  expect_s3_class(e, "error")
  expect_false(inherits(e, "C++Error"))
  expect_same_condition(e, error_of(drop_imaginary()))
})

test_that("running out of memory for the result is R's own error", {
  x <- rep(0.5, 2e7)
  out <- under_heap_limit(100, logit_linkinv(x))
  expect_s3_class(out$call, "error")
  expect_same_condition(out$call, out$r)
  # and the session carries on
  expect_identical(logit_linkinv(c(0, NA)), c(0.5, NA))
})

test_that("a malformed .Random.seed is R's own error", {
  out <- with_seed(c(10403L, 1L), list(call = condition_of(logit_linkinv(1:20)),
                                       r = seed_reading_error()))$value
  expect_s3_class(out$call, "error")
  expect_same_condition(out$call, out$r)
})

test_that("failed calls leave nothing preserved", {
  # The coerced copy of int_input (160 MB) is held while the result is
  # allocated; a leak would keep it for good.
  int_input <- rep(1L, 2e7)
  complex_input <- complex(real = rep(1, 5e6), imaginary = 1)
  roads <- list(
    out_of_memory = function() with_heap_limit(240, condition_of(logit_linkinv(int_input))),
    warning_caught = function() condition_of(logit_linkinv(complex_input)),
    rejected = function() condition_of(logit_linkinv(as.character(1:20)))
  )
  # Each road gives R's own condition for the same cause (under the same
  # limit), or the refusal.
  first <- list(
    out_of_memory = under_heap_limit(240, logit_linkinv(int_input)),
    warning_caught = list(call = roads$warning_caught(), r = coercion_warning()))
  for (road in names(first)) {
    expect_same_condition(first[[road]]$call, first[[road]]$r, label = road)
  }
  expect_true(is_refusal(roads$rejected()))
  for (road in names(roads)) {
    before <- heap_use()
    for (i in 1:10) roads[[road]]()
    expect_heaps_flat(before, 10, label = road)
  }
})

test_that("the random-number state is written back on every road", {
  x <- seq(-40, 40, length.out = 50)
  expect_true(seed_written_by(logit_linkinv(x)))
  expect_true(seed_written_by(logit_linkinv(double())))
  expect_true(seed_written_by(try(logit_linkinv("a"), silent = TRUE)))
  expect_true(seed_written_by(
    tryCatch(logit_linkinv(complex(real = x, imaginary = 1)), warning = identity)))
  big <- rep(1L, 2e7)
  expect_true(seed_written_by({
    out <- under_heap_limit(240, logit_linkinv(big))
    expect_same_condition(out$call, out$r)
  }))
})

test_that("the draws after a call are the ones that would have followed anyway", {
  draws <- function(between) {
    set.seed(20261222)
    between()
    runif(3)
  }
  expect_identical(draws(function() logit_linkinv(c(-1, 0, 1))), draws(function() NULL))
  expect_true(seed_written_by(logit_linkinv(0)))  # and a fresh session gets a seed
})
