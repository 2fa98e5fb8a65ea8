# The condition a call signals, or NULL when it signals none.
condition_of <- function(expr) {
  tryCatch({ expr; NULL }, condition = identity)
}

expect_not_compatible <- function(x) {
  cnd <- condition_of(logit_linkinv(x))
  expect_identical(class(cnd),
                   c("Rcpp::not_compatible", "C++Error", "error", "condition"))
  expect_identical(names(unclass(cnd)), c("message", "call", "cppstack"))
  expect_identical(conditionMessage(cnd), "not compatible with requested type")
  expect_null(cnd$cppstack)
  invisible(cnd)
}
