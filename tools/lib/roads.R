# Every road through the native module, once each, with exact checks: each
# accepted and refused type, each error that R raises inside the call (also
# in another package's ALTREP methods, a second error while R unwinds from a
# first, running out of cons cells), and each clause of the guard (through
# the test fixture). Small and quick, so
# that slow tools (valgrind, gctorture) can run all of it.
#
#   Rscript tools/lib/roads.R [--gctorture] [--lib DIR]
#
# With --gctorture, a collection runs at every allocation inside each native
# call. With --lib, the package is loaded from DIR. Ends with a line
# "roads, kernel K: N checked, N failed", K the kernel the transform ran, and
# exits non-zero on any failure.
args <- commandArgs(TRUE)
torture <- "--gctorture" %in% args
if ("--lib" %in% args) .libPaths(c(args[which(args == "--lib") + 1], .libPaths()))

suppressPackageStartupMessages({
  library(quorvel)
  library(testthat)
})
for (helper in list.files("tests/testthat", "^helper-.*\\.R$", full.names = TRUE)) source(helper)

# The native call, with gctorture switched on for it alone.
native <- function(call) {
  if (torture) {
    gctorture(TRUE)
    on.exit(gctorture(FALSE))
  }
  call
}
linkinv <- function(x) native(logit_linkinv(x))

checked <- 0
failed <- character()
road <- function(name, expr) {
  checked <<- checked + 1
  ok <- tryCatch(isTRUE(expr), error = function(e) {
    message(name, ": ", conditionMessage(e))
    FALSE
  })
  if (!ok) failed <<- c(failed, name)
}
same_bits <- function(x, y) identical(writeBin(x, raw()), writeBin(y, raw()))
r_error <- function(cnd, message) {
  identical(class(cnd), c("simpleError", "error", "condition")) &&
    identical(conditionMessage(cnd), message)
}

long <- c(seq(-40, 40, length.out = 997), NA, NaN, -Inf, Inf, from_bits("7ff0000000000abc"))
short <- c(-31, -30, 0, 30, 31, NA)
accepted <- list(double_long = long, double_short = short,
                 logical = c(TRUE, FALSE, NA, rep(TRUE, 20)),
                 integer = c(-40:40, NA), raw = as.raw(0:255),
                 complex = complex(real = long, imaginary = 0))
for (name in names(accepted)) {
  x <- accepted[[name]]
  road(name, same_bits(linkinv(x), reference_linkinv(x)))
  road(paste("empty", name), identical(linkinv(x[0]), double()))
}
# Lanes of every kind (inside the cutoffs, saturated, NA, NaN) at each
# position of a group of four, and a partial group at the end.
mixed <- long[c(500, 997:1002, 480:490)]
road("every length from 0 to 17", all(vapply(0:17, function(n) {
  x <- mixed[seq_len(n)]
  same_bits(linkinv(x), reference_linkinv(x))
}, NA)))
road("attributes dropped", is.null(attributes(linkinv(matrix(long[1:1000], 10)))))

refusals <- list(NULL, letters, list(1, 2), function(x) x, globalenv(), quote(x),
                 expression(1), methods::new("externalptr"))
for (i in seq_along(refusals)) {
  road(paste("refused", typeof(refusals[[i]])), is_refusal(condition_of(linkinv(refusals[[i]]))))
}

assign("stop", function(...) NULL, envir = globalenv())
road("masked stop", is_refusal(condition_of(linkinv("a"))))
rm("stop", envir = globalenv())

z <- complex(real = long, imaginary = 1)
road("coercion warning", {
  w <- tryCatch(linkinv(z), warning = identity)
  same_condition(w, coercion_warning())
})
road("coercion warning as error", {
  old <- options(warn = 2)
  e <- error_of(linkinv(z))
  r <- error_of(drop_imaginary())
  options(old)
  same_condition(e, r)
})
big <- rep(1L, 2e7)
road("out of memory", {
  out <- under_heap_limit(240, linkinv(big))
  same_condition(out$call, out$r)
})
rm(big)
road("malformed .Random.seed", with_seed(c(10403L, 1L), {
  same_condition(condition_of(linkinv(long)), seed_reading_error())
})$value)
road("seed written back", seed_written_by(linkinv(long)))
road("seed written back after a refusal", seed_written_by(condition_of(linkinv("a"))))

# R code the module cannot see: ALTREP methods, run while the call is under way.
altrep_fails <- function(payload, what, message) {
  ok <- FALSE
  collected <- collected_after(
    function(sentinel) failing_vector(structure(payload, sentinel = sentinel), what),
    function(x) ok <<- r_error(condition_of(linkinv(x)), message))
  ok && collected
}
road("ALTREP length fails", altrep_fails(long, "length", "length method failed"))
road("ALTREP data pointer fails", altrep_fails(long, "dataptr", "dataptr method failed"))
road("ALTREP elements fail in coercion", altrep_fails(-40:40, "elements", "element method failed"))
road("ALTREP elements never read", same_bits(linkinv(failing_vector(long, "elements")), reference_linkinv(long)))
road("compact sequences and wrappers", all(vapply(
  list(1:1000, as.double(-5:994), sort(long), sort(c(3L, 1L, 2L))),
  function(x) same_bits(linkinv(x), reference_linkinv(x)), NA)))
road("compact sequence out of memory", {
  out <- under_heap_limit(100, linkinv(1:2e7))
  same_condition(out$call, out$r)
})

# A second error, while leaving the random-number scope, supersedes the first.
for (name in names(unwritable_seeds)) {
  unwritable <- unwritable_seeds[[name]]
  road(paste(name, "seed after a coercion error"), with_seed(valid_seed, {
    unwritable$setup()
    old <- options(warn = 2)
    e <- condition_of(linkinv(z))
    options(old)
    r <- seed_write_error()
    unwritable$teardown()
    same_condition(e, r)
  })$value)
}
road("malformed .Random.seed left as it was", identical(
  with_seed(c(10403L, 1L), { condition_of(linkinv(long)); get(".Random.seed", globalenv()) })$value,
  c(10403L, 1L)))

# Out of cons cells at each allocation of the call in turn, also in a call
# nested in others deeper than a fixed pool of tokens would go (the filling
# is not put under gctorture: it would collect at each of its cells).
road("cons cells run out anywhere", {
  x_of <- function(sentinel) structure(long, sentinel = sentinel)
  sweep_sound(cons_sweep(x_of, reference_linkinv(long)))
})

road("cons cells run out twelve calls deep", {
  x_of <- function(sentinel) structure(long, sentinel = sentinel)
  sweep_sound(cons_sweep(x_of, reference_linkinv(long), depth = 12), errors = 2)
})

fixture <- compile_fixture("tests/testthat/fixtures/guard_fixture.cpp")
guarded <- function(kind, arg = NULL) native(.Call(fixture$fixture_guarded, as.integer(kind), arg))
road("guard: value", identical(guarded(0), 42L))
road("guard: std::exception", {
  cnd <- condition_of(guarded(1))
  identical(class(cnd), c("std::runtime_error", "C++Error", "error", "condition")) &&
    identical(conditionMessage(cnd), "runtime failure")
})
road("guard: handle released on throw", inherits(condition_of(guarded(5, 1000L)), "std::range_error"))
road("guard: unknown exception", r_error(condition_of(guarded(3)), "c++ exception (unknown reason)"))
road("guard: interrupt", identical(tryCatch(guarded(4), interrupt = function(c) "interrupt"), "interrupt"))
road("guard: R error in a protected call", r_error(condition_of(guarded(6, 1000L)), "R error 7"))
road("guard: nested protected calls", {
  inner <- bquote(tryCatch(.Call(.(fixture$fixture_guarded), 6L, 1L),
                           error = function(e) conditionMessage(e)))
  identical(guarded(7, inner), "R error 7")
})

cat(sprintf("roads%s, kernel %s: %d checked, %d failed\n", if (torture) " under gctorture" else "",
            logit_linkinv_kernel(), checked, length(failed)))
if (length(failed)) {
  cat("failed:", failed, sep = "\n  ")
  quit(status = 1)
}
