# Installs the package from this source tree into a temporary library, runs
# its whole test suite against that installation, and ends with one line
# "N passed, N failed, N skipped". Exits non-zero on any failure.
# Run from the repository root:  Rscript tools/run-tests.R
lib <- tempfile("quorvel-lib")
dir.create(lib)
status <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "INSTALL", "--preclean", "-l", shQuote(lib), "."),
                  stdout = FALSE)
if (status != 0) stop("installing quorvel failed")
.libPaths(c(lib, .libPaths()))

library(testthat)
library(quorvel)
results <- as.data.frame(test_dir("tests/testthat", package = "quorvel",
                                  load_package = "installed",
                                  reporter = ProgressReporter$new(show_praise = FALSE),
                                  stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("%d passed, %d failed, %d skipped\n",
            sum(results$passed), failed, sum(results$skipped)))
quit(status = if (failed > 0) 1 else 0)
