# Random objects of every type R code can make, random lengths, attributes
# and bit patterns: each call gives exactly the reference result or exactly
# the refusal, and thousands of calls leave the heap where it was.

random_doubles <- function(n) {
  bits_random <- readBin(as.raw(sample.int(256L, 8L * n, TRUE) - 1L), "double",
                         n = n, size = 8)
  specials <- c(0, -0, Inf, -Inf, NA, NaN, 5e-324, -5e-324, 2.2e-308,
                from_bits(c("7ff0000000000001", "fff8000000000abc", "7ff4000000000000")),
                -30, 30, neighbour(-30), neighbour(30), 1.5, -2.5)
  ordinary <- rnorm(n, sd = 20)
  pick <- sample.int(3L, n, TRUE, prob = c(0.4, 0.1, 0.5))
  x <- ordinary
  x[pick == 1L] <- bits_random[pick == 1L]
  x[pick == 2L] <- sample(specials, sum(pick == 2L), TRUE)
  x
}

random_vector <- function(type, n) {
  switch(type,
    double = random_doubles(n),
    integer = { v <- sample(c(-.Machine$integer.max, -40:40, .Machine$integer.max),
                            n, TRUE); v[runif(n) < 0.05] <- NA; v },
    logical = sample(c(TRUE, FALSE, NA), n, TRUE),
    complex = complex(real = random_doubles(n), imaginary = random_doubles(n) * (runif(n) < 0.5)),
    raw = as.raw(sample.int(256L, n, TRUE) - 1L),
    character = as.character(random_doubles(n)),
    list = as.list(random_doubles(n)),
    expression = as.expression(as.list(random_doubles(n))))
}

with_random_attributes <- function(x) {
  n <- length(x)
  if (runif(1) < 0.3 && n > 0) names(x) <- sample(letters, n, TRUE)
  if (runif(1) < 0.3 && n > 0 && !is.expression(x)) dim(x) <- if (runif(1) < 0.5) n else c(1L, n)
  if (runif(1) < 0.2) class(x) <- sample(c("foo", "bar"), 1)
  if (runif(1) < 0.2) attr(x, "note") <- "extra"
  x
}

other_objects <- list(
  NULL, quote(x), quote(f(1, 2)), globalenv(), new.env(), function(x) x, sum, `if`,
  methods::getClass("numeric"), methods::new("externalptr"), pairlist(1, 2),
  factor(c("a", "b", "a")), data.frame(x = 1:3), y ~ x, as.name("z")
)

# ALTREP vectors as R makes them: compact sequences (integer, and the double
# one that as.double() makes of it) and sort()'s wrappers.
random_altrep <- function(n) {
  switch(sample.int(4L, 1L),
    seq_len(n),
    as.double(seq_len(n)),
    sort(random_doubles(n)),
    sort(sample(-40:40, n, TRUE)))
}

random_object <- function() {
  if (runif(1) < 0.1) return(other_objects[[sample.int(length(other_objects), 1)]])
  n <- if (runif(1) < 0.05) 0L else floor(10^runif(1, 0, 5))
  if (runif(1) < 0.15) return(with_random_attributes(random_altrep(n)))
  type <- sample(c("double", "double", "integer", "logical", "complex", "raw",
                   "character", "list", "expression"), 1)
  with_random_attributes(random_vector(type, n))
}

# What the call on x came to: "result" or "refusal" where it behaves exactly
# as specified, otherwise what went wrong.
outcome <- function(x) {
  # The call comes first, so that an ALTREP argument is still unexpanded.
  out <- tryCatch(suppressWarnings(logit_linkinv(x)), error = identity)
  expected <- reference_linkinv(x)
  if (is.null(expected)) {
    if (!is_refusal(out)) return(paste("wrong condition:", format(out)))
    return("refusal")
  }
  if (!is.double(out) || !identical(writeBin(out, raw()), writeBin(expected, raw()))) {
    return("wrong result")
  }
  "result"
}

# The types whose objects must give a result, and those that must be refused,
# each of which the random objects are to reach.
result_types <- c("double", "integer", "logical", "complex", "raw")
refused_types <- c("character", "list", "expression", "NULL", "symbol", "language", "pairlist",
                   "environment", "closure", "builtin", "special", "S4", "externalptr")

test_that("random objects give exactly the reference result or the refusal", {
  seed <- 20261222
  set.seed(seed)
  calls <- 3000
  problems <- character()
  seen <- character()  # the type and outcome of each call that behaved
  heap <- NULL
  for (i in seq_len(calls)) {
    if (i == 101) heap <- heap_use()  # after the first calls have warmed up
    x <- random_object()
    got <- outcome(x)
    if (got %in% c("result", "refusal")) {
      seen <- union(seen, paste(typeof(x), got))
    } else {
      problems <- c(problems, sprintf("seed %d, call %d (%s of length %d): %s",
                                      seed, i, typeof(x), length(x), got))
    }
  }
  expect_identical(problems, character())
  # Every type reached, each checked as it is to end.
  wanted <- c(paste(result_types, "result"), paste(refused_types, "refusal"))
  expect_identical(setdiff(wanted, seen), character())
  expect_heaps_flat(heap, calls - 100)
})
