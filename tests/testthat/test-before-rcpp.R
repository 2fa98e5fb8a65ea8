# The shared object loaded by dyn.load() alone, in a session that has no
# Rcpp, or an Rcpp without the routines the package was built to call: each
# entry point the namespace binds refuses with one R error naming what is
# missing, as often as it is called, and the session then ends as any other,
# printing nothing. A refused call leaves nothing behind: once Rcpp is
# loaded, the same session computes.
so <- loaded_shared_object()
# The entry points the namespace binds, as loadNamespace() and
# pkgload::load_all() both bind them: a NativeSymbolInfo each.
routines <- Filter(function(name) inherits(get(name, asNamespace("quorvel")), "NativeSymbolInfo"),
                   ls(asNamespace("quorvel"), all.names = TRUE))
# The arguments of the entry points that take any.
routine_args <- list(quorvel_logit_linkinv = list(1), quorvel_kernel_run = list(1, "scalar"))
# The one entry point that touches nothing of Rcpp's or R's objects.
needs_no_rcpp <- "quorvel_choose_kernel"
x <- c(-40, -30, -1, 0, 0.5, 1, 30, 40, NA, NaN)

# Every routine twice, each call's error caught, then the transform on x
# once the Rcpp in the library `lib` is loaded.
call_each_twice <- function(so, calls, x, lib) {
  findable <- nzchar(system.file(package = "Rcpp"))
  dll <- dyn.load(so)
  call <- function(name, args) {
    tryCatch(do.call(.Call, c(list(getNativeSymbolInfo(name, dll)), args)), error = identity)
  }
  out <- lapply(calls, function(c) list(call(c$name, c$args), call(c$name, c$args)))
  before <- isNamespaceLoaded("Rcpp")
  loadNamespace("Rcpp", lib.loc = lib)
  list(out = out, findable = findable, rcpp_before = before,
       after = call("quorvel_logit_linkinv", list(x)))
}

# In a child whose library paths hold no Rcpp, so that no lookup of R's
# could load one on the way: an empty library, and the site and user
# libraries pointed at a directory that does not exist.
run_child <- function(lib) {
  calls <- lapply(routines, function(name) list(name = name, args = routine_args[[name]]))
  empty <- tempfile("empty-lib")
  dir.create(empty)
  nowhere <- tempfile("nowhere")
  args <- list(so = so, calls = calls, x = x, lib = lib)
  env <- c(R_LIBS_USER = nowhere, R_LIBS_SITE = nowhere)
  child <- in_fresh_processes(call_each_twice, list(args), libs = empty, envs = list(env),
                              rcpp = FALSE)[[1]]
  expect_identical(child$status, 0L)
  expect_identical(child$log, character())
  if (!child$returned) stop("the child did not return:\n", paste(child$log, collapse = "\n"))
  skip_if(child$output$findable, "R's own library holds an Rcpp, which no child can be without")
  expect_false(child$output$rcpp_before)
  names(child$output$out) <- routines
  child$output
}

expect_refusals <- function(out, message) {
  for (name in routines) {
    want <- if (!name %in% needs_no_rcpp) c("simpleError", "error", "condition", message)
    for (result in out[[name]]) {
      got <- if (inherits(result, "condition")) c(class(result), conditionMessage(result)) else result
      expect_identical(got, want, label = name)
    }
  }
}

test_that("without Rcpp, every entry point refuses, twice, the session ends normally, and Rcpp loaded later works", {
  expect_true(all(names(routine_args) %in% routines))
  out <- run_child(dirname(system.file(package = "Rcpp")))
  expect_refusals(out$out, paste0(
    "quorvel: Rcpp is not loaded, and quorvel's compiled code needs its routine ",
    "'Rcpp_precious_preserve': load the Rcpp namespace first, as loading quorvel's does"))
  expect_true(same_bits(out$after, binomial()$linkinv(x)))
})

test_that("with an Rcpp that provides none of the routines, every entry point names the first it lacks", {
  # A stand-in for an Rcpp of another build: a namespace of that name,
  # with no shared object to register routines.
  source <- file.path(tempfile("stand-in"), "Rcpp")
  dir.create(source, recursive = TRUE)
  writeLines(c("Package: Rcpp", "Version: 0.0.1", "Title: Stand-in", "Description: Stand-in.",
               "License: GPL-2"), file.path(source, "DESCRIPTION"))
  writeLines(character(), file.path(source, "NAMESPACE"))
  lib <- tempfile("stand-in-lib")
  dir.create(lib)
  utils::install.packages(source, lib = lib, repos = NULL, type = "source", quiet = TRUE)
  out <- run_child(lib)
  message <- paste0("quorvel: the loaded Rcpp provides no routine 'Rcpp_precious_preserve', ",
                    "which quorvel's compiled code needs: install quorvel again against this Rcpp")
  expect_identical(conditionMessage(out$after), message)
})
