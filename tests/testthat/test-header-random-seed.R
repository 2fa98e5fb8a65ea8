# The C++ form of the transform opens no random-number scope of its own:
# .Random.seed is read and written only by a caller's wrapper that opens one
# (an Rcpp::export function without rng = false), never by quorvel.

# Counts each read and each write of .Random.seed while code runs, through an
# active binding that stands in for the seed and answers every read with a
# valid one. Returns the counts and what code gave.
seed_touches <- function(code) {
  touches <- c(reads = 0, writes = 0)
  with_seed(valid_seed, {
    rm(".Random.seed", envir = globalenv())
    makeActiveBinding(".Random.seed", function(value) {
      if (missing(value)) touches[["reads"]] <<- touches[["reads"]] + 1
      else touches[["writes"]] <<- touches[["writes"]] + 1
      valid_seed
    }, globalenv())
    value <- tryCatch(code, finally = rm(".Random.seed", envir = globalenv()))
  })
  list(touches = touches, value = value)
}

test_that("the C++ form neither reads nor writes .Random.seed; the R function does both", {
  downstream <- fixture_dll("downstream.cpp")
  x <- c(-31, -1, 0, 1, 31, NA)
  expected <- binomial()$linkinv(x)
  # The probe sees the R function's own scope, so that a zero below means
  # untouched and not unseen.
  from_r <- seed_touches(logit_linkinv(x))
  expect_identical(from_r$value, expected)
  expect_true(all(from_r$touches >= 1))
  # downstream_linkinv() wraps the call in BEGIN_RCPP and END_RCPP alone.
  from_cpp <- seed_touches(.Call(downstream$downstream_linkinv, x))
  expect_identical(from_cpp$value, expected)
  expect_identical(from_cpp$touches, c(reads = 0, writes = 0))
  expect_false(seed_written_by(.Call(downstream$downstream_linkinv, x)))
})
