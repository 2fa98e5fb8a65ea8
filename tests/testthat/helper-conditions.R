# The condition a call signals, or NULL when it signals none.
condition_of <- function(expr) {
  tryCatch({ expr; NULL }, condition = identity)
}

# Whether cnd is exactly the condition a refused argument type signals.
is_refusal <- function(cnd) {
  identical(class(cnd), c("Rcpp::not_compatible", "C++Error", "error", "condition")) &&
    identical(names(unclass(cnd)), c("message", "call", "cppstack")) &&
    identical(conditionMessage(cnd), "not compatible with requested type") &&
    is.null(cnd$cppstack)
}

# The same, one expectation per part, so that a failure says which part.
expect_not_compatible <- function(x) {
  cnd <- condition_of(logit_linkinv(x))
  expect_identical(class(cnd),
                   c("Rcpp::not_compatible", "C++Error", "error", "condition"))
  expect_identical(names(unclass(cnd)), c("message", "call", "cppstack"))
  expect_identical(conditionMessage(cnd), "not compatible with requested type")
  expect_null(cnd$cppstack)
  invisible(cnd)
}
