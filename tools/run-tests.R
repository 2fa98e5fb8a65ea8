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
usage <- "usage: Rscript tools/run-tests.R [--lib DIR], run from the package's top folder"
if (length(args) && !(length(args) == 2 && args[1] == "--lib" && nzchar(args[2]))) {
  stop(usage, call. = FALSE)
}
if (length(args)) {
  lib <- args[2]
  # The installation named, or none: a quorvel further down the library
  # path is not the one asked for.
  if (!file.exists(file.path(lib, "quorvel", "DESCRIPTION"))) {
    stop("no quorvel is installed in '", lib, "', the library --lib names", call. = FALSE)
  }
} else {
  lib <- tempfile("quorvel-lib")
  dir.create(lib)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--preclean", "-l", shQuote(lib), "."),
                    stdout = FALSE)
  if (status != 0) stop("installing quorvel failed", call. = FALSE)
}
lib <- normalizePath(lib)
.libPaths(c(lib, .libPaths()))

library(testthat)
# Every failure reported, not only the first ten (testthat 3.2 and later stop
# there by default).
options(testthat.progress.max_fails = Inf)
library(quorvel, lib.loc = lib)
loaded_from <- normalizePath(dirname(getNamespaceInfo("quorvel", "path")))
if (loaded_from != lib) {
  stop("quorvel was loaded from '", loaded_from, "', not from '", lib, "'", call. = FALSE)
}
cat(sprintf("testing quorvel %s from '%s'\n", packageVersion("quorvel", lib.loc = lib), lib))
cat(sprintf("testing with R %s, Rcpp %s\n", getRversion(), packageVersion("Rcpp")))
results <- as.data.frame(test_dir("tests/testthat", package = "quorvel",
                                  load_package = "installed",
                                  reporter = ProgressReporter$new(show_praise = FALSE),
                                  stop_on_failure = FALSE))
# A test that ends in an error is a failed one, whatever it passed before.
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("%d passed, %d failed, %d skipped\n",
            sum(results$passed), failed, sum(results$skipped)))
quit(status = if (failed > 0) 1 else 0)
