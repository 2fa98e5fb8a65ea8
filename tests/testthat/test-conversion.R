test_that("each accepted type is coerced by R's own rules", {
  cases <- list(
    logical = list(c(TRUE, FALSE, NA), c(0.7310585786300049, 0.5, NA)),
    integer = list(c(0L, NA, -1L), c(0.5, NA, 0.2689414213699951)),
    double  = list(c(0, 1), c(0.5, 0.7310585786300049)),
    complex = list(c(0 + 0i, 1 + 0i, NA), c(0.5, 0.7310585786300049, NA)),
    raw     = list(as.raw(c(0, 1, 255)), c(0.5, 0.7310585786300049, from_bits("3feffffffffffffe")))
  )
  for (type in names(cases)) {
    x <- cases[[type]][[1]]
    expect_identical(typeof(x), type)
    expect_identical(logit_linkinv(x), cases[[type]][[2]], label = type)
    expect_identical(logit_linkinv(x[0]), double(), label = paste("empty", type))
  }
})

test_that("a coerced vector's attributes play no part", {
  f <- factor(c("b", "a", "b"))
  expect_identical(logit_linkinv(f), logit_linkinv(c(2, 1, 2)))
  m <- matrix(1:6, 2, dimnames = list(c("r", "s"), NULL))
  expect_null(attributes(logit_linkinv(m)))
})

test_that("every other type is refused with the same condition", {
  rejected <- list(
    NULL = NULL, character = c("1", "2"), empty_character = character(),
    list = list(1, 2), data_frame = data.frame(x = 1), `function` = sum,
    closure = function(x) x, environment = globalenv(),
    symbol = quote(x), call = quote(f(x)), formula = y ~ x,
    expression = expression(1), pairlist = pairlist(a = 1),
    s4 = methods::getClass("numeric"), builtin = `+`
  )
  for (x in rejected) expect_not_compatible(x)
  expect_error(logit_linkinv("a"), "^not compatible with requested type$",
               class = "C++Error")
})

test_that("a complex vector's imaginary parts go, with R's own warning", {
  warnings <- list()
  y <- withCallingHandlers(logit_linkinv(c(1 + 2i, 0 + 0i)), warning = function(w) {
    warnings[[length(warnings) + 1]] <<- w
    invokeRestart("muffleWarning")
  })
  expect_length(warnings, 1)
  expect_same_condition(warnings[[1]], coercion_warning())
  expect_identical(y, c(0.7310585786300049, 0.5))
})

test_that("a double argument is used in place: the result is its only copy", {
  skip_if_not(capabilities("profmem"), "R built without memory profiling")
  n <- 1e4
  large_allocations <- function(x) {
    logit_linkinv(x)
    log <- tempfile()
    on.exit(unlink(log))
    Rprofmem(log, threshold = 8 * n)
    logit_linkinv(x)
    Rprofmem(NULL)
    length(grep("logit_linkinv", readLines(log)))
  }
  expect_identical(large_allocations(runif(n)), 1L)
  expect_identical(large_allocations(seq_len(n) + 0L), 2L)  # the coerced copy
})
