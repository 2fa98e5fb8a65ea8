# The roads R can take through the C++ frames of a call: R code the module
# cannot see (another package's ALTREP methods, a compact sequence that
# materialises), a second error while leaving the random-number scope after a
# first, and running out of cons cells. On each, the caller gets R's own
# condition, nothing stays preserved, and the session carries on as before.

r_error <- function(message) {
  function(cnd) {
    expect_identical(class(cnd), c("simpleError", "error", "condition"))
    expect_identical(conditionMessage(cnd), message)
  }
}

test_that("ALTREP methods are R code: a failure in them is R's own error, after clean-up", {
  payloads <- list(double = seq(-35, 35, length.out = 7), integer = -3:3)
  cases <- data.frame(
    type = c("double", "double", "double", "double", "integer", "integer", "integer", "integer"),
    what = c("nothing", "length", "dataptr", "elements", "nothing", "length", "dataptr", "elements"),
    # The transform reads a double vector through its data pointer, never
    # element by element; coercion reads an integer one element by element.
    error = c(NA, "length method failed", "dataptr method failed", NA,
              NA, "length method failed", NA, "element method failed")
  )
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    payload <- payloads[[case$type]]
    label <- paste(case$type, "vector failing on", case$what)
    make <- function(sentinel) failing_vector(structure(payload, sentinel = sentinel), case$what)
    if (is.na(case$error)) {
      expect_identical(logit_linkinv(make(NULL)), logit_linkinv(as.double(payload)), label = label)
      next
    }
    r_error(case$error)(condition_of(logit_linkinv(make(NULL))))
    expect_true(seed_written_by(condition_of(logit_linkinv(make(NULL)))), label = label)
    expect_true(collected_after(make, function(x) condition_of(logit_linkinv(x))), label = label)
    before <- heap_use()
    for (k in 1:400) condition_of(logit_linkinv(make(NULL)))
    expect_heaps_flat(before, 400, label = label)
  }
})

test_that("a compact sequence materialises inside the protected call", {
  # Its expansion alone needs more than the heap may grow by.
  for (x in list(integer = 1:2e7, double = as.double(1:2e7))) {
    exhausted <- function() with_heap_limit(100, condition_of(logit_linkinv(x)))
    out <- under_heap_limit(100, logit_linkinv(x))
    expect_s3_class(out$call, "error")
    expect_same_condition(out$call, out$r)
    expect_true(seed_written_by(exhausted()))
    before <- heap_use()
    for (k in 1:5) exhausted()
    expect_heaps_flat(before, 5)
  }
  expect_identical(logit_linkinv(seq_len(50)), logit_linkinv(as.double(1:50) + 0))
})

test_that("an error while leaving the scope after a first one supersedes it, leaking nothing", {
  z <- complex(real = seq(-40, 40, length.out = 20), imaginary = 1)
  old <- options(warn = 2)
  on.exit(options(old))
  # Coercion fails first (its warning is an error), then PutRNGstate fails to
  # write the seed back; both leave by R's unwind.
  for (name in names(unwritable_seeds)) {
    road <- unwritable_seeds[[name]]
    with_seed(valid_seed, {
      road$setup()
      written <- seed_write_error()
      expect_s3_class(written, "error")
      expect_same_condition(condition_of(logit_linkinv(z)), written, label = name)
      expect_same_condition(condition_of(logit_linkinv(0.5)), written, label = name)
      before <- heap_use()
      for (k in 1:2000) condition_of(logit_linkinv(z))
      expect_heaps_flat(before, 2000, label = name)
      road$teardown()
    })
  }
})

test_that("a call that cannot enter the scope does not leave it", {
  # Leaving it would write a fresh seed over the malformed one.
  malformed <- c(10403L, 1L)
  after <- with_seed(malformed, {
    expect_same_condition(condition_of(logit_linkinv(1)), seed_reading_error())
    get(".Random.seed", envir = globalenv())
  })$value
  expect_identical(after, malformed)
})

test_that("running out of cons cells anywhere in a call leaves the session sound", {
  x_of <- function(sentinel) structure(seq(-40, 40, length.out = 1e5), sentinel = sentinel)
  expected <- logit_linkinv(x_of(NULL))
  sweep <- cons_sweep(x_of, expected)
  expect_sweep_sound(sweep)

  # And the next ordinary calls are exact and write the seed back.
  expect_true(seed_written_by(expect_identical(logit_linkinv(x_of(NULL)), expected)))
  before <- heap_use()
  for (k in 1:1000) logit_linkinv(c(0, NA))
  expect_heaps_flat(before, 1000)
})

test_that("a result the caller drops is not kept alive", {
  x <- rep(0.5, 1e7)
  logit_linkinv(0)
  before <- heap_use()
  y <- logit_linkinv(x)
  rm(y)
  expect_heaps_flat(before, 1)
})
