floor_p <- from_bits("3caffffffffffffe")
ceiling_p <- from_bits("3feffffffffffffe")

test_that("the saturation values are the formula's value at 2^-52 and 2^52", {
  # What the transform gives past either cutoff, from just past it to the
  # infinities, is t / (1 + t) at those two values of t.
  below <- c(neighbour(-30), -31, -745, -1e308, -Inf)
  above <- c(neighbour(30), 31, 710, 1e308, Inf)
  t <- 2^-52
  expect_identical(bits(logit_linkinv(below)), bits(rep(t / (1 + t), length(below))))
  t <- 2^52
  expect_identical(bits(logit_linkinv(above)), bits(rep(t / (1 + t), length(above))))
  # And those are the bits this file compares with.
  expect_identical(bits(logit_linkinv(-Inf)), bits(floor_p))
  expect_identical(bits(logit_linkinv(Inf)), bits(ceiling_p))
})

test_that("values at, beside and beyond the cutoffs match bit for bit", {
  cases <- data.frame(
    x = c(0, 1, -1,
          -30, neighbour(-30), neighbour(-30, FALSE),
          30, neighbour(30), neighbour(30, FALSE),
          -Inf, Inf, 36.7, 700, -700, .Machine$double.xmax),
    # Inside the cutoffs, t / (1 + t) with the C library's exp(), as the
    # base function computes it.
    expected = c(0.5, 0.7310585786300049, 0.2689414213699951,
                 base_linkinv(-30), floor_p, base_linkinv(neighbour(-30, FALSE)),
                 base_linkinv(30), ceiling_p, base_linkinv(neighbour(30, FALSE)),
                 floor_p, ceiling_p, ceiling_p, ceiling_p, floor_p, ceiling_p)
  )
  expect_identical(bits(logit_linkinv(cases$x)), bits(cases$expected))

  # The cutoffs themselves take the formula, not the saturation value.
  expect_equal(logit_linkinv(-30), 9.3576229688393e-14, tolerance = 1e-12)
  expect_equal(logit_linkinv(30), 0.9999999999999064, tolerance = 1e-15)
  expect_true(logit_linkinv(30) != ceiling_p)
})

test_that("the result never reaches 0 or 1 and never falls across a cutoff", {
  x <- sort(c(seq(-40, 40, by = 1 / 64), -Inf, Inf,
              neighbour(-30), neighbour(30), 36.7, 1e300, -1e300))
  y <- logit_linkinv(x)
  expect_true(all(y >= floor_p & y <= ceiling_p))
  expect_false(is.unsorted(y))
  expect_lt(floor_p, logit_linkinv(-30))
  expect_gt(ceiling_p, logit_linkinv(30))
})

test_that("the middle branch is t / (1 + t), not 1 / (1 + exp(-x))", {
  set.seed(20261222)
  x <- c(runif(5000, -30, 30), 36.7)
  # The base function computes t / (1 + t) in C, t from the C library's
  # exp(); the same formula written in R is no reference for the bits, as
  # R's own exp() can differ from the C library's near 0 (R 4.6).
  middle <- base_linkinv(x)
  expect_identical(bits(logit_linkinv(x)), bits(middle))
  # The two forms really do differ somewhere in this sample.
  expect_false(identical(bits(middle), bits(1 / (1 + exp(-x)))))
})

test_that("arguments near 0 give the base function's bits", {
  # Where R 4.6's own exp() differs from the C library's (|x| from about
  # 1e-10 to 1.5e-8), so a reference written in R with exp() would not hold.
  set.seed(20261223)
  x <- c(-1.06e-8, 1.06e-8, 2^-26, -2^-26,
         10^runif(2000, -11, -7) * sample(c(-1, 1), 2000, TRUE))
  expect_identical(bits(logit_linkinv(x)), bits(base_linkinv(x)))
})

test_that("results are those of the logit family's own inverse link", {
  set.seed(1)
  x <- c(rnorm(2000, sd = 20), -30, 30, neighbour(-30), neighbour(30), 0)
  expect_identical(bits(logit_linkinv(x)), bits(binomial()$linkinv(x)))
})

test_that("NA and NaN keep their position, sign and payload", {
  # R's NA is a signalling NaN; exp() hands it back quiet, payload intact,
  # so the result is still NA and not merely NaN.
  quiet <- function(hex) {
    digit <- strtoi(substr(hex, 4, 4), 16L)
    paste0(substr(hex, 1, 3), sprintf("%x", bitwOr(digit, 8L)), substring(hex, 5))
  }
  x <- c(1, NA, -1, NaN, 40, from_bits("7ff8000000012345"), -40,
         from_bits("fff8000000000001"), 0, NA_real_,
         seq(-2, 2, length.out = 10))
  y <- logit_linkinv(x)
  missing <- is.na(x)
  expect_identical(bits(y[missing]), quiet(bits(x[missing])))
  expect_identical(is.na(y), missing)
  expect_identical(is.nan(y), is.nan(x))
  expect_identical(bits(y[!missing]), bits(logit_linkinv(x[!missing])))
})

test_that("a signalling NaN comes back quiet with its payload", {
  signalling <- from_bits("7ff0000000000abc")
  expect_identical(bits(logit_linkinv(c(signalling, 0))),
                   c("7ff8000000000abc", bits(0.5)))
})

test_that("the result is a plain double vector and the input is left alone", {
  x <- matrix(seq(-35, 35, length.out = 24), 4, 6,
              dimnames = list(letters[1:4], LETTERS[1:6]))
  attr(x, "note") <- "kept"
  x_before <- unserialize(serialize(x, NULL))  # a true copy, not an alias
  x_bits <- bits(x)

  y <- logit_linkinv(x)
  expect_null(attributes(y))
  expect_type(y, "double")
  expect_length(y, 24)
  expect_identical(x, x_before)
  expect_identical(bits(x), x_bits)

  named <- c(a = 1, b = 2)
  expect_identical(logit_linkinv(named), unname(logit_linkinv(c(1, 2))))
  expect_identical(names(named), c("a", "b"))
})

test_that("an empty vector gives an empty double vector", {
  expect_identical(logit_linkinv(double()), double())
})
