# The condition a call signals, or NULL when it signals none.
condition_of <- function(expr) {
  tryCatch({ expr; NULL }, condition = identity)
}

# The error a call raises, or NULL. Under options(warn = 2) a warning reaches
# handlers as a warning before R makes it an error, so condition_of() would
# catch the warning.
error_of <- function(expr) {
  tryCatch({ expr; NULL }, error = identity)
}

# R's own conditions, provoked in plain R code, for the tests that pin a
# condition R raises inside a call: R words some of them differently from one
# version to another (R 4.5 names the limit a memory error ran into), so the
# tests compare with what this R raises for the same cause, in the same
# session and under the same limit.

# R's error for a vector that does not fit under the vector heap's limit in
# force (as inside with_heap_limit()): one far beyond any limit a test sets.
vector_limit_error <- function() condition_of(numeric(2^40))

# R's error for running out of cons cells under the limit in force: one node
# for each element, as many as the limit allows in all.
cons_limit_error <- function() condition_of(as.list(seq_len(mem.maxNSize())))

# A coercion that drops an imaginary part, and R's warning for it; under
# options(warn = 2), error_of(drop_imaginary()) gives the error R makes of it.
drop_imaginary <- function() as.double(complex(real = 1, imaginary = 1))
coercion_warning <- function() condition_of(drop_imaginary())

# The first condition R's own generator signals when it reads the
# .Random.seed in force (its error for one of the wrong length).
seed_reading_error <- function() condition_of(runif(1))

# R's error for writing .Random.seed where it cannot be written (a locked
# binding, an active binding that refuses).
seed_write_error <- function() {
  condition_of(assign(".Random.seed", get(".Random.seed", globalenv()), envir = globalenv()))
}

# Whether cnd is a condition of the class and with the message of R's own
# condition r for the same cause.
same_condition <- function(cnd, r) {
  inherits(r, "condition") && inherits(cnd, "condition") &&
    identical(class(cnd), class(r)) && identical(conditionMessage(cnd), conditionMessage(r))
}

# The same, one expectation per part, so that a failure says which part.
expect_same_condition <- function(cnd, r, label = "") {
  expect_s3_class(r, "condition")  # so that two NULLs never agree
  expect_identical(class(cnd), class(r), label = paste(label, "class"))
  expect_identical(if (inherits(cnd, "condition")) conditionMessage(cnd),
                   conditionMessage(r), label = paste(label, "message"))
  invisible(cnd)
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
