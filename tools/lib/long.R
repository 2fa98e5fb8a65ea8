# One call on an argument of 2^31 + 5 elements, end to end: the argument is a
# zero mapping that costs no memory (tests/testthat/fixtures/long_fixture.c),
# the result is 16 GiB of doubles. Checks that the result has exactly that
# length, that every element is 0.5 (both ends, the smallest and the
# largest, and the sum, which read all of it without allocating) and that
# .Random.seed is written back.
# Run from the repository root; tools/reliability.sh long checks first that
# the memory is there.
#
#   Rscript tools/lib/long.R [--lib DIR]
#
# Ends with a line "long: N checked, N failed" and exits non-zero on any
# failure.
args <- commandArgs(TRUE)
if ("--lib" %in% args) .libPaths(c(args[which(args == "--lib") + 1], .libPaths()))
suppressPackageStartupMessages({
  library(quorvel)
  library(testthat)
})
for (helper in list.files("tests/testthat", "^helper-.*\\.R$", full.names = TRUE)) source(helper)

n <- 2^31 + 5
x <- long_zeros(n)
if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
  rm(".Random.seed", envir = globalenv())
}
invisible(gc(reset = TRUE))
time <- system.time(y <- logit_linkinv(x))[["elapsed"]]
# gc() gives sizes in units of 2^20 bytes; the peak in bytes is exact in
# Vcells, of 8 bytes each.
peak <- gc()["Vcells", "max used"] * 8
seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)

checks <- c(
  "length" = identical(length(y), n),
  "type" = is.double(y),
  "first element" = identical(y[1], 0.5),
  "last element" = identical(y[n], 0.5),
  # min() and max(), not range(), which would copy y first.
  "smallest and largest" = identical(c(min(y), max(y)), c(0.5, 0.5)),
  "sum" = identical(sum(y), n / 2),
  "seed written back" = is.integer(seed) && length(seed) == 626L)
cat(sprintf("long: %.0f elements in %.1f s, vector heap peak %.1f GB (%.1f GiB)\n",
            n, time, peak / 1e9, peak / 2^30))
cat(sprintf("long: %d checked, %d failed\n", length(checks), sum(!checks)))
if (!all(checks)) {
  cat("failed:", names(checks)[!checks], sep = "\n  ")
  quit(status = 1)
}
