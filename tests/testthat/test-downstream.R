# The transform called from C++ built outside the package, against its
# installed headers, as a downstream package or sourceCpp() code calls it.
downstream <- fixture_dll("downstream.cpp")

# Both cutoffs with their neighbours on either side, the ends of the line,
# NA and NaN.
x <- c(-Inf, -31, neighbour(-30), -30, neighbour(-30, away = FALSE), -1, 0,
       1, neighbour(30, away = FALSE), 30, neighbour(30), 31, Inf, NA, NaN)

downstream_error_class <- c("std::runtime_error", "C++Error", "error", "condition")

test_that("compiled code gets what the R function returns", {
  expect_identical(.Call(downstream$downstream_linkinv, x), logit_linkinv(x))
})

test_that("in a fresh process the first call loads the namespace itself", {
  first_call <- function(fixture, x) {
    before <- "quorvel" %in% loadedNamespaces()
    dll <- dyn.load(fixture)
    y <- .Call(dll$downstream_linkinv, x)
    list(before = before, after = "quorvel" %in% loadedNamespaces(), y = y)
  }
  child <- in_fresh_process(first_call, list(fixture = downstream[["path"]], x = x))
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
  expect_null(.Call(downstream$downstream_find, "quorvel_logit_linkinv_v1"))
})

test_that("without quorvel installed a call is a clear error, also with nothing to do, and a later one retries", {
  # A library with Rcpp alone; site and user libraries, where quorvel may be
  # installed too, are pointed at a directory that does not exist.
  lib <- tempfile("rcpp-only")
  dir.create(lib)
  rcpp <- system.file(package = "Rcpp")
  if (!file.symlink(rcpp, file.path(lib, "Rcpp"))) {
    file.copy(rcpp, lib, recursive = TRUE)
  }
  nowhere <- tempfile("nowhere")
  without_then_with <- function(fixture, x, libs) {
    visible <- requireNamespace("quorvel", quietly = TRUE)
    dll <- dyn.load(fixture)
    first <- tryCatch(.Call(dll$downstream_linkinv, x), error = identity)
    nothing <- tryCatch(.Call(dll$downstream_one_step_nothing), error = identity)
    .libPaths(c(libs, .libPaths()))
    second <- .Call(dll$downstream_linkinv, x)
    # With nothing to do, the one-step form still loads quorvel.
    unloadNamespace("quorvel")
    .Call(dll$downstream_one_step_nothing)
    reloaded <- "quorvel" %in% loadedNamespaces()
    list(visible = visible, first = first, nothing = nothing, second = second, reloaded = reloaded)
  }
  child <- in_fresh_process(without_then_with,
                            list(fixture = downstream[["path"]], x = x,
                                 libs = c(quorvel_lib(), .libPaths())),
                            libs = lib, env = c(R_LIBS_USER = nowhere, R_LIBS_SITE = nowhere))
  expect_false(child$visible)
  expect_identical(class(child$first), downstream_error_class)
  expect_identical(conditionMessage(child$first),
                   "quorvel: the package is not installed or cannot be loaded")
  expect_identical(child$second, logit_linkinv(x))
  # The one-step plain-doubles form with n = 0 looks the function up too.
  expect_identical(class(child$nothing), downstream_error_class)
  expect_identical(conditionMessage(child$nothing),
                   "quorvel: the package is not installed or cannot be loaded")
  expect_true(child$reloaded)
})

# The interface between quorvel and code built against another Rcpp.

# Builds a fixture against the Rcpp headers in `rcpp_include` and quorvel's
# installed ones, and returns the path of its shared object, not loaded.
build_fixture <- function(path, rcpp_include, flags = character()) {
  dir <- tempfile("fixture")
  dir.create(dir)
  src <- file.path(dir, basename(path))
  file.copy(path, src)
  so <- sub("\\.cpp$", .Platform$dynlib.ext, src)
  includes <- c(rcpp_include, system.file("include", package = "quorvel"))
  env <- paste0("PKG_CPPFLAGS=", shQuote(paste(c(paste0("-I", includes), flags), collapse = " ")))
  out <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                 env = env, stdout = TRUE, stderr = TRUE)
  if (!file.exists(so)) stop("fixture did not compile:\n", paste(out, collapse = "\n"))
  so
}

# The Rcpp that .ci/run unpacks besides the current one: the library that
# holds it, or "" when there is none.
other_rcpp_lib <- function() {
  lib <- Sys.getenv("QUORVEL_OTHER_RCPP")
  if (nzchar(lib) && !file.exists(file.path(lib, "Rcpp", "DESCRIPTION"))) {
    stop("QUORVEL_OTHER_RCPP is set, but holds no Rcpp: ", lib)
  }
  lib
}

# What a caller sees, in a fresh process loading this session's Rcpp: the
# values, whether the bytes past its handle were left alone, what warnings
# came, and which Rcpp and quorvel were loaded.
mixed_call <- function(fixture, libs, x) {
  canary_call <- function(fixture, x) {
    warnings <- character()
    out <- withCallingHandlers({
      dll <- dyn.load(fixture)
      .Call(dll$canary_linkinv, x)
    }, warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    out$warnings <- warnings
    out$loaded_rcpp <- as.character(packageVersion("Rcpp"))
    out$quorvel <- getNamespaceInfo("quorvel", "path")
    out
  }
  in_fresh_process(canary_call, list(fixture = fixture, x = x), libs)
}

test_that("callers built against another Rcpp get exact results, and nothing past their handle", {
  other <- other_rcpp_lib()
  skip_if(!nzchar(other), "QUORVEL_OTHER_RCPP is not set: no second Rcpp to build against")
  root <- source_tree()
  skip_if(is.null(root), "the package's source tree is not at hand to build quorvel again")
  current <- as.character(packageVersion("Rcpp"))
  other_version <- read.dcf(file.path(other, "Rcpp", "DESCRIPTION"), "Version")[[1]]
  expect_false(identical(other_version, current))

  installed <- install_quorvel(root, other)
  # The second quorvel was compiled against the other Rcpp's headers.
  other_include <- file.path(normalizePath(other), "Rcpp", "include")
  expect_true(any(grepl(other_include, installed$log, fixed = TRUE)))

  here <- quorvel_lib()
  cases <- list(
    # quorvel built against this Rcpp, the caller against the other
    list(caller = file.path(other, "Rcpp", "include"), libs = c(here, .libPaths()),
         quorvel = here, caller_rcpp = other_version),
    # and the other way round
    list(caller = system.file("include", package = "Rcpp"),
         libs = c(installed$lib, .libPaths()),
         quorvel = installed$lib, caller_rcpp = current))
  for (case in cases) {
    label <- paste("caller built against Rcpp", case$caller_rcpp)
    fixture <- build_fixture(test_path("fixtures", "downstream_canary.cpp"), case$caller)
    child <- mixed_call(fixture, case$libs, x)
    expect_identical(child$loaded_rcpp, current, label = label)
    expect_identical(child$rcpp, case$caller_rcpp, label = label)
    expect_identical(normalizePath(child$quorvel),
                     normalizePath(file.path(case$quorvel, "quorvel")), label = label)
    expect_identical(bits(child$value), bits(logit_linkinv(x)), label = label)
    expect_true(child$canary_intact, label = label)
    expect_identical(child$warnings, character(), label = label)
  }
})

test_that("running out of cons cells in a call through the interface leaves the argument collected", {
  caller <- getNativeSymbolInfo("downstream_linkinv", downstream)
  x_of <- function(sentinel) structure(seq(-40, 40, length.out = 1e5), sentinel = sentinel)
  expected <- logit_linkinv(x_of(NULL))
  # The first call through the interface in a session prepares what the
  # later ones protect themselves with.
  expect_identical(.Call(caller, 0), 0.5)
  sweep <- cons_sweep(x_of, expected, entry = caller)
  expect_sweep_sound(sweep)

  # And the next ordinary calls are exact and leave both heaps as they were.
  expect_identical(.Call(caller, x_of(NULL)), expected)
  before <- heap_use()
  for (k in 1:1000) .Call(caller, c(0, NA))
  expect_heaps_flat(before, 1000)
})

# The package's C function called directly, as the header calls it, with a
# message buffer of `size` bytes, all 'x' before the call, and `status`
# pointing to an int or NULL.
call_c <- function(x, size = 256L, use_status = TRUE) {
  .Call(downstream$downstream_call_c, x, size, use_status)
}
unwritten <- as.raw(rep(0x78, 256))
token_status <- function() .Call(quorvel_token_status)

# The condition R raises for a warning turned into an error by warn = 2, as
# R code gets it for the same cause.
converted_warning <- function() {
  old <- options(warn = 2)
  on.exit(options(old))
  condition_of(as.double(complex(real = 0, imaginary = 1)))
}

test_that("the C function reports each outcome in its out-parameters", {
  ok <- call_c(x)
  expect_identical(ok[c("status", "message", "value")],
                   list(status = 0L, message = "", value = logit_linkinv(x)))
  expect_identical(ok$buffer, unwritten)
  # A C++ failure inside (a type the transform refuses) comes back as a
  # status and its message, cut to fit the buffer given: the package's own
  # text, whichever Rcpp either side was built with. Nothing is written past
  # the size given, and with size 0 nothing at all, though the buffer is there.
  refused <- call_c("a")
  expect_identical(refused$status, 2L)
  expect_identical(refused$message, "not compatible with requested type")
  expect_null(refused$value)
  for (size in c(0L, 1L, 8L, 256L)) {
    out <- call_c("a", size)
    text <- substr(refused$message, 1, max(size - 1L, 0L))
    written <- if (size == 0L) raw() else c(charToRaw(text), as.raw(rep(0, size - nchar(text))))
    expect_identical(out$status, 2L, label = paste("size", size))
    expect_identical(out$message, text, label = paste("size", size))
    expect_identical(out$buffer, c(written, unwritten[seq_len(256 - size) + size]),
                     label = paste("size", size))
  }
  # R's own error inside (a coercion warning turned into an error) is a jump,
  # which the caller resumes: R's own condition reaches R.
  old <- options(warn = 2)
  on.exit(options(old))
  expect_same_condition(condition_of(call_c(complex(real = 0, imaginary = 1))), converted_warning())
})

test_that("with status NULL the C function does nothing and returns R_NilValue", {
  call_c(0)
  before <- token_status()
  old <- options(warn = 2)
  on.exit(options(old))
  # A call that would succeed, one that would fail with a message, and two
  # that would raise R errors (a coercion that warns, an ALTREP method that
  # fails): none runs.
  for (arg in list(x, "a", complex(real = 0, imaginary = 1), failing_vector(1, "length"))) {
    out <- call_c(arg, 256L, FALSE)
    expect_identical(out[c("status", "nil", "buffer")],
                     list(status = -1L, nil = TRUE, buffer = unwritten), label = typeof(arg))
  }
  expect_identical(token_status(), before)
})

test_that("calls through the C function nested in warning handlers each get their own token", {
  # Each call coerces a complex vector, whose warning's handler makes the
  # next call; the innermost fails, its warning an error under warn = 2.
  # Past the stock's eight slots, the calls take their tokens from the pool.
  z <- complex(real = x, imaginary = 1)
  nested <- function(depth) {
    if (depth == 0) return(list(condition_of(call_c(complex(real = 0, imaginary = 1)))))
    inner <- NULL
    out <- withCallingHandlers(call_c(z), warning = function(w) {
      inner <<- nested(depth - 1)
      invokeRestart("muffleWarning")
    })
    c(list(out), inner)
  }
  own <- converted_warning()
  # What R's coercion makes of z (of NaN + 1i, NA or NaN, by R version).
  expected <- suppressWarnings(logit_linkinv(z))
  call_c(0)
  old <- options(warn = 2)
  on.exit(options(old))
  for (depth in c(1, 2, 9)) {
    calls <- nested(depth)
    for (k in seq_len(depth)) {
      expect_identical(calls[[k]][c("status", "value")], list(status = 0L, value = expected),
                       label = paste("depth", depth, "call", k))
    }
    expect_same_condition(calls[[depth + 1]], own, label = paste("depth", depth))
    status <- token_status()
    expect_identical(status[c("pool_depth", "stock_in_use")], c(pool_depth = 0, stock_in_use = 0),
                     label = paste("depth", depth))
  }
  # And not caught in the handlers: the innermost error unwinds through
  # every call around it, each handing it on with its own token.
  through <- function(depth) {
    if (depth == 0) return(call_c(complex(real = 0, imaginary = 1)))
    withCallingHandlers(call_c(z), warning = function(w) {
      through(depth - 1)
      invokeRestart("muffleWarning")
    })
  }
  for (depth in c(1, 2, 9)) {
    expect_same_condition(condition_of(through(depth)), own, label = paste("through, depth", depth))
    expect_identical(token_status()[c("pool_depth", "stock_in_use")],
                     c(pool_depth = 0, stock_in_use = 0), label = paste("through, depth", depth))
  }
  expect_identical(call_c(x)$value, logit_linkinv(x))
})

test_that("a session's first call through the C function, failing by an R error, gets R's own error", {
  # In a fresh process the C function's stock is empty: its region takes a
  # token from the pool. The coercion's warning has a handler that raises an
  # error holding the argument, which stays collectable only if the token
  # that carries the error to its catcher is released.
  first_failing_call <- function(fixture, x) {
    dll <- dyn.load(fixture)
    state <- new.env()
    state$collected <- FALSE
    outcome <- local({
      sentinel <- new.env()
      reg.finalizer(sentinel, function(e) state$collected <- TRUE)
      z <- structure(complex(real = x, imaginary = 1), sentinel = sentinel)
      raised <- NULL
      cnd <- tryCatch(withCallingHandlers(.Call(dll$downstream_call_c, z, 256L, TRUE),
        warning = function(w) {
          raised <<- structure(class = c("held", "error", "condition"),
                               list(message = "held the argument", call = NULL, argument = z))
          stop(raised)
        }), error = identity)
      list(same = identical(cnd, raised), class = class(cnd), message = conditionMessage(cnd))
    })
    invisible(gc(full = TRUE))
    invisible(gc(full = TRUE))
    outcome$collected <- state$collected
    outcome$status <- .Call(quorvel:::quorvel_token_status)
    outcome$after <- .Call(dll$downstream_call_c, x, 256L, TRUE)$value
    outcome
  }
  child <- in_fresh_process(first_failing_call, list(fixture = downstream[["path"]], x = x))
  expect_true(child$same)
  expect_identical(child$class, c("held", "error", "condition"))
  expect_identical(child$message, "held the argument")
  expect_true(child$collected)
  expect_identical(child$status[["pool_depth"]], 0)
  expect_identical(child$after, logit_linkinv(x))
})

test_that("an argument the caller's Rcpp cannot convert is that Rcpp's error, in its words", {
  own_conversion <- list(downstream$downstream_linkinv, downstream$downstream_linkinv_sexp)
  for (bad in list("a", list(1), NULL, quote(x))) {
    expected <- condition_of(.Call(downstream$downstream_convert, bad))
    expect_identical(class(expected), c("Rcpp::not_compatible", "C++Error", "error", "condition"))
    # Not the package's own refusal, which only a direct call of the C
    # function gets.
    expect_false(identical(conditionMessage(expected),
                           .Call(downstream$downstream_call_c, bad, 256L)$message))
    for (caller in own_conversion) {
      cnd <- condition_of(.Call(caller, bad))
      expect_identical(class(cnd), class(expected))
      expect_identical(conditionMessage(cnd), conditionMessage(expected))
    }
  }
  # What the other types become is R's coercion, also in the caller.
  for (x in list(c(TRUE, NA), 1:3, as.raw(c(0, 255)))) {
    expect_identical(.Call(downstream$downstream_linkinv_sexp, x), logit_linkinv(x))
  }
})

test_that("R's own errors inside the transform reach the caller as R raised them", {
  caller <- getNativeSymbolInfo("downstream_linkinv", downstream)
  big <- rep(0.5, 2e7)
  out <- under_heap_limit(100, .Call(caller, big))
  expect_s3_class(out$call, "error")
  expect_same_condition(out$call, out$r)
  expect_true(collected_after(
    function(sentinel) structure(rep(0.5, 2e7), sentinel = sentinel),
    function(x) with_heap_limit(100, condition_of(.Call(caller, x)))))
  before <- heap_use()
  for (k in 1:5) with_heap_limit(100, condition_of(.Call(caller, big)))
  expect_heaps_flat(before, 5)
  expect_identical(.Call(caller, c(0, NA)), c(0.5, NA))
})

test_that("after quorvel is unloaded and another copy loaded, callers run the loaded copy", {
  first <- quorvel_lib()
  second <- tempfile("quorvel-copy")
  dir.create(second)
  file.copy(file.path(first, "quorvel"), second, recursive = TRUE)
  fixture <- build_fixture(test_path("fixtures", "downstream_canary.cpp"),
                           system.file("include", package = "Rcpp"))
  reloaded <- function(fixture, x, first, second) {
    dll <- dyn.load(fixture)
    use <- function() list(
      value = .Call(dll$canary_linkinv, x)$value,
      file = normalizePath(.Call(dll$transform_file)),
      dlls = sum(names(getLoadedDLLs()) == "quorvel"))
    loadNamespace("quorvel", lib.loc = first)
    before <- use()
    unloadNamespace("quorvel")
    unloaded <- !"quorvel" %in% names(getLoadedDLLs())
    loadNamespace("quorvel", lib.loc = second)
    after <- use()
    list(before = before, unloaded = unloaded, after = after)
  }
  child <- in_fresh_process(reloaded, list(fixture = fixture, x = x, first = first, second = second),
                            .libPaths())
  so <- function(lib) normalizePath(file.path(lib, "quorvel", "libs", paste0("quorvel", .Platform$dynlib.ext)))
  expect_false(identical(so(first), so(second)))
  expect_identical(child$before$file, so(first))
  expect_true(child$unloaded)
  expect_identical(child$after$file, so(second))
  expect_identical(child$before$dlls, 1L)
  expect_identical(child$after$dlls, 1L)
  expect_identical(child$before$value, logit_linkinv(x))
  expect_identical(child$after$value, logit_linkinv(x))
})

test_that("the header compiles without a warning under gcc and clang", {
  compilers <- c("g++", "clang++-14")
  found <- nzchar(Sys.which(compilers))
  skip_if(!found[1], "g++ is not on the PATH")
  source <- test_path("fixtures", "downstream_header.cpp")
  # Rcpp's and R's own headers are included as system headers: what is
  # checked is quorvel.h.
  flags <- c("-Wall", "-Wextra", "-pedantic", "-Werror", "-fsyntax-only",
             paste0("-isystem", R.home("include")),
             paste0("-isystem", system.file("include", package = "Rcpp")),
             paste0("-I", system.file("include", package = "quorvel")))
  for (compiler in compilers[found]) {
    for (std in c("-std=c++11", "-std=c++17")) {
      out <- suppressWarnings(system2(compiler, c(std, shQuote(flags), shQuote(source)),
                                      stdout = TRUE, stderr = TRUE))
      expect_identical(out, character(), label = paste(compiler, std))
    }
  }
  skip_if(!found[2], "clang++-14 is not on the PATH: only gcc was checked")
})
