# Building the condition for a refused argument runs R code: Rcpp looks up the
# call to report with sys.calls(), evaluated in the global environment, where
# a user's own sys.calls() is found first. When that R code fails, its error is
# the one the caller gets, and nothing is left preserved.

test_that("an error while the refusal's condition is built is the error the caller gets", {
  assign("sys.calls", function() stop("masked"), envir = globalenv())
  on.exit(rm("sys.calls", envir = globalenv()))
  masked <- function() condition_of(logit_linkinv("a"))
  cnd <- masked()
  expect_identical(class(cnd), c("simpleError", "error", "condition"))
  expect_identical(conditionMessage(cnd), "masked")
  expect_true(seed_written_by(masked()))
  expect_true(collected_after(function(sentinel) structure("a", sentinel = sentinel),
                              function(x) condition_of(logit_linkinv(x))))
  for (k in 1:100) masked()  # R's own first-time costs, out of the count
  before <- heap_use()
  for (k in 1:2000) masked()
  expect_heaps_flat(before, 2000)
})
