# Runs the whole test suite and ends with one line
# "N passed, N failed, N skipped"; exits non-zero on any failure.
#
#   Rscript tools/run-tests.R            installs the package from this source
#                                        tree into a temporary library first
#   Rscript tools/run-tests.R --lib DIR  tests the installation in DIR as it is
#
# Run from the repository root.
if (!file.exists("DESCRIPTION") || !dir.exists(file.path("tests", "testthat"))) {
  stop("tools/run-tests.R must run from the package's top folder, the one holding DESCRIPTION; ",
       "it was run from '", getwd(), "'", call. = FALSE)
}
args <- commandArgs(TRUE)
if ("--lib" %in% args) {
  lib <- args[which(args == "--lib") + 1]
} else {
  lib <- tempfile("quorvel-lib")
  dir.create(lib)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--preclean", "-l", shQuote(lib), "."),
                    stdout = FALSE)
  if (status != 0) stop("installing quorvel failed")
}
.libPaths(c(lib, .libPaths()))

library(testthat)
# Every failure reported, not only the first ten (testthat 3.2 and later stop
# there by default).
options(testthat.progress.max_fails = Inf)
library(quorvel)
cat(sprintf("testing with R %s, Rcpp %s\n", getRversion(), packageVersion("Rcpp")))
results <- as.data.frame(test_dir("tests/testthat", package = "quorvel",
                                  load_package = "installed",
                                  reporter = ProgressReporter$new(show_praise = FALSE),
                                  stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("%d passed, %d failed, %d skipped\n",
            sum(results$passed), failed, sum(results$skipped)))
quit(status = if (failed > 0) 1 else 0)
