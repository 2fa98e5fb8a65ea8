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

# A rule is written once, as its parts: for each, what was found and what it
# must be, compared with identical(). rule_holds() is its predicate (for
# tools/lib/roads.R); expect_rule() makes one expectation of each part, so that
# a failure says which part.
rule_holds <- function(parts) {
  all(vapply(parts, function(part) identical(part$found, part$wanted), NA))
}
expect_rule <- function(parts, label = "") {
  for (name in names(parts)) {
    expect_identical(parts[[name]]$found, parts[[name]]$wanted, label = trimws(paste(label, name)))
  }
}
part <- function(found, wanted) list(found = found, wanted = wanted)
message_or_null <- function(cnd) if (inherits(cnd, "condition")) conditionMessage(cnd)

# That cnd is a condition of the class and with the message of R's own
# condition r for the same cause; r must be a condition, so that two NULLs
# never agree.
same_condition_parts <- function(cnd, r) {
  list(condition = part(inherits(r, "condition"), TRUE),
       class = part(class(cnd), class(r)),
       message = part(message_or_null(cnd), message_or_null(r)))
}
same_condition <- function(cnd, r) rule_holds(same_condition_parts(cnd, r))
expect_same_condition <- function(cnd, r, label = "") {
  expect_rule(same_condition_parts(cnd, r), label)
  invisible(cnd)
}

# That cnd is exactly the condition a refused argument type signals.
refusal_parts <- function(cnd) {
  list(class = part(class(cnd), c("Rcpp::not_compatible", "C++Error", "error", "condition")),
       fields = part(names(unclass(cnd)), c("message", "call", "cppstack")),
       message = part(message_or_null(cnd), "not compatible with requested type"),
       cppstack = part(if (is.list(cnd)) cnd[["cppstack"]], NULL))
}
is_refusal <- function(cnd) rule_holds(refusal_parts(cnd))
# That logit_linkinv(x) refuses x so.
expect_not_compatible <- function(x) {
  cnd <- condition_of(logit_linkinv(x))
  expect_rule(refusal_parts(cnd))
  invisible(cnd)
}
