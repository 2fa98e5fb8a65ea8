# The transform called from C++ built outside the package, against its
# installed headers, as a downstream package or sourceCpp() code calls it.
downstream <- compile_fixture(test_path("fixtures", "downstream.cpp"))

# Both cutoffs with their neighbours on either side, the ends of the line,
# NA and NaN.
x <- c(-Inf, -31, neighbour(-30), -30, neighbour(-30, away = FALSE), -1, 0,
       1, neighbour(30, away = FALSE), 30, neighbour(30), 31, Inf, NA, NaN)

# Runs `script` in a fresh Rscript whose library path is `libs`, with the
# extra environment variables `env`. The script finds `input` with
# readRDS(commandArgs(TRUE)[1]) and saves what it returns to
# commandArgs(TRUE)[2], which is read back here. Rcpp's namespace is loaded
# first, as it is for any package that imports Rcpp: compiled Rcpp code finds
# Rcpp's own routines through it.
in_fresh_r <- function(script, input, libs, env = character()) {
  # Loaded by pkgload::load_all(), the package may be installed nowhere.
  if (!length(find.package("quorvel", lib.loc = .libPaths(), quiet = TRUE))) {
    skip("quorvel is loaded from a source tree and installed nowhere: a fresh R process cannot load it")
  }
  file <- tempfile("child", fileext = ".R")
  writeLines(c('loadNamespace("Rcpp")', script), file)
  input_file <- tempfile("input", fileext = ".rds")
  saveRDS(input, input_file)
  output_file <- tempfile("output", fileext = ".rds")
  # R CMD check points R_TESTS at a startup file given relative to its own
  # working directory, which a child started from here would not find.
  env <- c(paste0("R_LIBS=", shQuote(paste(libs, collapse = .Platform$path.sep))),
           "R_TESTS=", env)
  # No site environment file either: Debian's puts its site library first,
  # whatever R_LIBS_SITE says.
  log <- system2(file.path(R.home("bin"), "Rscript"),
                 c("--no-environ", shQuote(c(file, input_file, output_file))),
                 env = env, stdout = TRUE, stderr = TRUE)
  if (!file.exists(output_file)) {
    stop("the child R process failed:\n", paste(log, collapse = "\n"))
  }
  readRDS(output_file)
}

downstream_error_class <- c("std::runtime_error", "C++Error", "error", "condition")

test_that("compiled code gets what the R function returns", {
  expect_identical(.Call(downstream$downstream_linkinv, x), logit_linkinv(x))
})

test_that("in a fresh process the first call loads the namespace itself", {
  script <- c(
    'args <- commandArgs(TRUE)',
    'input <- readRDS(args[1])',
    'before <- "quorvel" %in% loadedNamespaces()',
    'dll <- dyn.load(input$fixture)',
    'y <- .Call(dll$downstream_linkinv, input$x)',
    'saveRDS(list(before = before, after = "quorvel" %in% loadedNamespaces(),',
    '             y = y), args[2])')
  child <- in_fresh_r(script, list(fixture = downstream[["path"]], x = x), .libPaths())
  expect_false(child$before)
  expect_true(child$after)
  expect_identical(child$y, logit_linkinv(x))
})

test_that("sourceCpp() code that depends on quorvel calls the transform", {
  # Rcpp::depends() looks for the headers in include/ of the directory that
  # find.package() gives; an installed package has them there, a source tree
  # loaded by pkgload::load_all() has them in inst/include.
  if (!file.exists(file.path(find.package("quorvel"), "include", "quorvel.h"))) {
    skip("quorvel is loaded from a source tree: Rcpp::depends() finds no include/quorvel.h there")
  }
  env <- new.env()
  Rcpp::sourceCpp(test_path("fixtures", "downstream_source.cpp"), env = env)
  expect_identical(env$sourced_linkinv(x), logit_linkinv(x))
})

test_that("a symbol missing from the shared object is a clear error", {
  cnd <- condition_of(.Call(downstream$downstream_find, "logit_linkinv_missing"))
  expect_identical(class(cnd), downstream_error_class)
  expect_identical(
    conditionMessage(cnd),
    "quorvel: symbol 'logit_linkinv_missing' not found in the package's shared object")
  # The same lookup under the transform's own name succeeds.
  expect_null(.Call(downstream$downstream_find,
                    "_Z13logit_linkinvN4Rcpp6VectorILi14ENS_15PreserveStorageEEE"))
})

test_that("without quorvel installed a call is a clear error, and a later one retries", {
  # A library with Rcpp alone; site and user libraries, where quorvel may be
  # installed too, are pointed at a directory that does not exist.
  lib <- tempfile("rcpp-only")
  dir.create(lib)
  rcpp <- system.file(package = "Rcpp")
  if (!file.symlink(rcpp, file.path(lib, "Rcpp"))) {
    file.copy(rcpp, lib, recursive = TRUE)
  }
  nowhere <- tempfile("nowhere")
  script <- c(
    'args <- commandArgs(TRUE)',
    'input <- readRDS(args[1])',
    'visible <- requireNamespace("quorvel", quietly = TRUE)',
    'dll <- dyn.load(input$fixture)',
    'first <- tryCatch(.Call(dll$downstream_linkinv, input$x), error = identity)',
    '.libPaths(c(input$libs, .libPaths()))',
    'second <- .Call(dll$downstream_linkinv, input$x)',
    'saveRDS(list(visible = visible, first = first, second = second), args[2])')
  child <- in_fresh_r(script, list(fixture = downstream[["path"]], x = x, libs = .libPaths()),
                      lib, env = c(paste0("R_LIBS_USER=", shQuote(nowhere)),
                                   paste0("R_LIBS_SITE=", shQuote(nowhere))))
  expect_false(child$visible)
  expect_identical(class(child$first), downstream_error_class)
  expect_identical(conditionMessage(child$first),
                   "quorvel: the package is not installed or cannot be loaded")
  expect_identical(child$second, logit_linkinv(x))
})
