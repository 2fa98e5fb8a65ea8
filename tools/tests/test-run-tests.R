# tools/run-tests.R on a stand-in package named quorvel, in a tree of this
# test's own: a suite whose tests pass, fail, end in an error and skip, and
# the libraries --lib may name.
source("tools/tests/helpers.R")
work <- work_dir()

# A source tree like the package's, as small as can be: answer() gives
# `value`, and tests/testthat holds `tests`, a list of test files' lines.
stand_in_tree <- function(dir, value, tests) {
  dir.create(file.path(dir, "R"), recursive = TRUE)
  dir.create(file.path(dir, "tests", "testthat"), recursive = TRUE)
  dir.create(file.path(dir, "tools"))
  writeLines(c("Package: quorvel", "Version: 0.0.1", "Title: A Stand-in",
               "Description: Stands in for the package under the test command.",
               "Author: tests", "Maintainer: tests <tests@example.org>", "License: GPL-2"),
             file.path(dir, "DESCRIPTION"))
  writeLines("export(answer)", file.path(dir, "NAMESPACE"))
  writeLines(sprintf("answer <- function() %d", value), file.path(dir, "R", "answer.R"))
  for (name in names(tests)) writeLines(tests[[name]], file.path(dir, "tests", "testthat", name))
  file.copy("tools/run-tests.R", file.path(dir, "tools"))
  dir
}

suite <- list(
  "test-a.R" = c(
    'test_that("passes twice", { expect_identical(answer(), 42); expect_true(TRUE) })',
    'test_that("fails once", { expect_identical(answer(), 41) })',
    'test_that("ends in an error after a pass", { expect_true(TRUE); stop("broken") })',
    'test_that("skips", { skip("not here") })'),
  "test-b.R" = c(
    'test_that("ends in an error alone", { stop("broken too") })',
    'test_that("passes once", { expect_equal(answer() + 1, 43) })'))
tree <- stand_in_tree(file.path(work, "mixed"), 42, suite)
r <- run_script("tools/run-tests.R", wd = tree)
last <- tail(r$log, 1)
check(paste("a suite that fails, errs and skips counts each (last line:", last, ")"),
      identical(last, "4 passed, 3 failed, 1 skipped"))
check(paste("and exits 1, not 0 (status", r$status, ")"), identical(r$status, 1L))

# A suite that only passes and skips passes.
clean <- stand_in_tree(file.path(work, "clean"), 42, suite["test-a.R"])
writeLines(suite[["test-a.R"]][c(1, 4)], file.path(clean, "tests", "testthat", "test-a.R"))
r <- run_script("tools/run-tests.R", wd = clean)
check(paste("a suite that passes and skips passes (last line:", tail(r$log, 1), ")"),
      identical(tail(r$log, 1), "2 passed, 0 failed, 1 skipped") && identical(r$status, 0L))

# --lib: the quorvel installed there, answering 7, not the one on R_LIBS,
# answering 42; a library without quorvel is refused, naming it, even with
# another quorvel on the library path.
install <- function(tree, lib) {
  dir.create(lib)
  processx::run(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", "-l", lib, tree),
                stderr_to_stdout = TRUE)
  lib
}
other <- install(tree, file.path(work, "other"))
seven <- install(stand_in_tree(file.path(work, "seven"), 7, list()), file.path(work, "lib7"))
passing <- list("test-a.R" = 'test_that("answers", { expect_identical(answer(), 7) })')
at <- stand_in_tree(file.path(work, "at"), 7, passing)
r <- run_script("tools/run-tests.R", c("--lib", seven), wd = at, libs = other)
check(paste("--lib DIR tests the quorvel in DIR (last line:", tail(r$log, 1), ")"),
      identical(tail(r$log, 1), "1 passed, 0 failed, 0 skipped") && identical(r$status, 0L))
check("and says so, naming DIR",
      sprintf("testing quorvel 0.0.1 from '%s'", seven) %in% r$log)

empty <- file.path(work, "empty")
dir.create(empty)
for (lib in c(empty, file.path(work, "no-such-library"))) {
  r <- run_script("tools/run-tests.R", c("--lib", lib), wd = at, libs = other)
  check(sprintf("--lib %s without quorvel is refused, naming it", basename(lib)),
        identical(r$log, error_lines(sprintf(
          "no quorvel is installed in '%s', the library --lib names", lib))) &&
          !identical(r$status, 0L))
}
usage <- "usage: Rscript tools/run-tests.R [--lib DIR], run from the package's top folder"
for (args in list("--lib", c("--lib", seven, "--more"), "--libs")) {
  r <- run_script("tools/run-tests.R", args, wd = at, libs = other)
  check(sprintf("'%s' is refused with the usage", paste(args, collapse = " ")),
        identical(r$log, error_lines(usage)) && !identical(r$status, 0L))
}
checks_end()
