# What a call does with each kind of malformed .Random.seed: R reads it as it
# reads it for set.seed() and the generators, so one of the wrong length is an
# error and leaves the seed alone, and the others give R's warning (or none)
# and are replaced by a fresh integer seed, which the docs describe.

# What R's own generator does when it reads each seed: "error", "warning" or
# "none". The tests compare with what R gives for the same seed in plain R
# code (r_reading()), not with one version's words.
seed_cases <- list(
  list(name = "wrong length", seed = c(10403L, 1L), reads = "error"),
  list(name = "character", seed = c("10403", "1"), reads = "warning"),
  list(name = "double", seed = as.double(valid_seed), reads = "warning"),
  list(name = "logical", seed = TRUE, reads = "warning"),
  list(name = "list", seed = as.list(valid_seed), reads = "warning"),
  list(name = "NULL", seed = NULL, reads = "warning"),
  list(name = "unknown kind", seed = c(99L, valid_seed[-1]), reads = "warning"),
  list(name = "negative kind", seed = c(-1L, valid_seed[-1]), reads = "warning"),
  list(name = "NA kind", seed = c(NA, valid_seed[-1]), reads = "warning"),
  list(name = "kind alone", seed = 10403L, reads = "none")
)

# Runs code with .Random.seed bound to `seed` (NULL included, which
# with_seed() would take for no seed at all). Returns the warnings code
# signalled (class and message of each), its value or error, and the seed it
# left.
under_seed <- function(seed, code) {
  with_seed(valid_seed, {
    assign(".Random.seed", seed, envir = globalenv())
    warnings <- character()
    value <- tryCatch(
      withCallingHandlers(code, warning = function(w) {
        warnings <<- c(warnings, paste0(paste(class(w), collapse = " "), ": ",
                                        conditionMessage(w)))
        invokeRestart("muffleWarning")
      }),
      error = identity)
    list(value = value, warnings = warnings,
         seed = get(".Random.seed", envir = globalenv()))
  })$value
}

# What R's own generator gives for the same seed, read in plain R code.
r_reading <- function(seed) under_seed(seed, runif(1))

test_that("each malformed .Random.seed is R's error, or R's warning and a fresh seed", {
  expect_identical(RNGkind()[1], "Mersenne-Twister")
  for (case in seed_cases) {
    out <- under_seed(case$seed, logit_linkinv(c(0, 31)))
    r <- r_reading(case$seed)
    # The case is what it says it is, on this R.
    expect_identical(inherits(r$value, "error"), case$reads == "error", label = case$name)
    expect_identical(length(r$warnings), as.integer(case$reads == "warning"), label = case$name)
    expect_identical(out$warnings, r$warnings, label = case$name)
    if (case$reads == "error") {
      expect_same_condition(out$value, r$value, label = case$name)
      expect_identical(out$seed, case$seed, label = case$name)
    } else {
      expect_identical(out$value, c(0.5, 0.9999999999999998), label = case$name)
      # A fresh Mersenne-Twister seed: its kind, then 625 integers.
      expect_identical(typeof(out$seed), "integer", label = case$name)
      expect_identical(length(out$seed), 626L, label = case$name)
      expect_identical(out$seed[1], 10403L, label = case$name)
    }
  }
})

test_that("under options(warn = 2) a malformed .Random.seed fails the call and stays", {
  old <- options(warn = 2)
  on.exit(options(old))
  for (case in Filter(function(case) case$reads == "warning", seed_cases)) {
    # Caught as an error only: a handler for warnings sees one before R makes it
    # an error.
    out <- with_seed(valid_seed, {
      assign(".Random.seed", case$seed, envir = globalenv())
      list(error = error_of(logit_linkinv(0)),
           r = error_of(runif(1)),
           seed = get(".Random.seed", envir = globalenv()))
    })$value
    expect_s3_class(out$error, "error")
    expect_same_condition(out$error, out$r, label = case$name)
    expect_identical(out$seed, case$seed, label = case$name)
  }
})

# What `call` leaves of the random-number state, starting from generators
# other than R's defaults with .Random.seed bound to `seed`: the warnings,
# RNGkind() and the seed's kind and length.
state_after <- function(seed, call) {
  with_seed(valid_seed, {
    RNGkind("Wichmann-Hill", "Box-Muller", "Rejection")
    assign(".Random.seed", seed, envir = globalenv())
    warnings <- character()
    withCallingHandlers(call(), warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    left <- get(".Random.seed", envir = globalenv())
    list(warnings = warnings, kinds = RNGkind(), kind = left[1], length = length(left))
  })$value
}

test_that("a seed naming a generator switches RNGkind() to it, and a malformed one resets it, as runif() does", {
  kinds <- RNGkind()
  cases <- list(named = 101L, kind_alone = 10407L, user_supplied = 5L,
                character = "a", unknown_kind = c(99L, valid_seed[-1]))
  for (name in names(cases)) {
    ours <- state_after(cases[[name]], function() logit_linkinv(0))
    expect_identical(ours, state_after(cases[[name]], function() runif(1)), label = name)
  }
  # The cases the docs name.
  named <- state_after(101L, function() logit_linkinv(0))
  expect_identical(named$kinds, c("Marsaglia-Multicarry", "Ahrens-Dieter", "Rounding"))
  expect_identical(named$warnings, character())
  expect_identical(c(named$kind, named$length), c(101L, 3L))
  reset <- state_after("a", function() logit_linkinv(0))
  expect_identical(reset$kinds, c("Mersenne-Twister", "Inversion", "Rejection"))
  expect_identical(c(reset$kind, reset$length), c(10403L, 626L))
  # The session's own generator is back once its seed is.
  expect_identical(RNGkind(), kinds)
})

test_that("a locked .Random.seed fails every call, on valid input too, as runif() fails", {
  out <- with_seed(valid_seed, {
    lockBinding(".Random.seed", globalenv())
    calls <- lapply(list(c(0, 31), 1:3, "a"), function(x) tryCatch(logit_linkinv(x), error = identity))
    base <- tryCatch(runif(1), error = identity)
    unlockBinding(".Random.seed", globalenv())
    list(calls = calls, base = base, seed = get(".Random.seed", envir = globalenv()))
  })$value
  expect_identical(class(out$base), c("simpleError", "error", "condition"))
  for (cnd in out$calls) {
    expect_identical(class(cnd), class(out$base))
    expect_identical(conditionMessage(cnd), conditionMessage(out$base))
  }
  expect_identical(out$seed, valid_seed)
})

test_that("a glm() fit with logit_link() warns where .Random.seed is of another type", {
  fit <- function(link) glm(am ~ wt, data = mtcars, family = binomial(link = link))
  default <- under_seed("a", fit("logit"))
  ours <- under_seed("a", fit(logit_link()))
  expect_identical(default$warnings, character())
  expect_identical(default$seed, "a")
  # The first call replaces the seed, so the others read a sound one.
  expect_length(ours$warnings, 1)
  expect_identical(ours$warnings, r_reading("a")$warnings)
  expect_identical(coef(ours$value), coef(default$value))
  expect_identical(length(ours$seed), 626L)
})

test_that("a seed that cannot be written back is tried once, and the scope stays balanced", {
  # Each road leaves the scope once: after a result, after a refusal, after
  # an R error (a warning made an error) inside the call.
  roads <- list(
    value = list(x = c(0, 31), warn = 0),
    refusal = list(x = "a", warn = 0),
    coercion = list(x = complex(real = 1, imaginary = 1), warn = 2))
  for (name in names(roads)) {
    road <- roads[[name]]
    writes <- 0
    out <- with_seed(valid_seed, {
      rm(".Random.seed", envir = globalenv())
      makeActiveBinding(".Random.seed", function(value) {
        if (missing(value)) return(valid_seed)
        writes <<- writes + 1
        stop("the seed is read-only here")
      }, globalenv())
      old <- options(warn = road$warn)
      cnd <- tryCatch(logit_linkinv(road$x), error = identity)
      options(old)
      rm(".Random.seed", envir = globalenv())
      cnd
    })$value
    expect_identical(writes, 1, label = name)
    expect_identical(class(out), c("simpleError", "error", "condition"), label = name)
    expect_identical(conditionMessage(out), "the seed is read-only here", label = name)
    expect_true(seed_written_by(logit_linkinv(0)), label = name)
  }
})
