# quorvel's shared object goes when its namespace is unloaded: it has no
# symbol that keeps glibc from unmapping it, and what it preserved is
# released first. So cycles of loading and unloading leave R's heaps as a
# package that preserves nothing leaves them, a reinstall in the same
# session runs the new build, and C++ callers follow along. One fresh
# process does it all, in order.

test_that("the shared object has no STB_GNU_UNIQUE symbol, which glibc never unloads", {
  readelf <- Sys.which("readelf")
  skip_if(!nzchar(readelf), "readelf is not on the PATH")
  so <- getLoadedDLLs()[["quorvel"]][["path"]]
  symbols <- system2(readelf, c("-sW", shQuote(so)), stdout = TRUE)
  expect_gt(length(grep(" FUNC ", symbols)), 0)
  expect_identical(grep(" UNIQUE ", symbols, value = TRUE), character())
})

# The fresh process: quorvel copied into a library of its own, with a
# package to compare with that also unloads its shared object but preserves
# nothing (fixtures/nopreserve), a sourceCpp() caller, and, where the source
# tree is at hand, a second build of quorvel to reinstall into that library,
# told apart from the first by an entry point of its own
# (fixtures/second_build.cpp).
unload_child <- local({
  result <- NULL
  function() {
    if (!is.null(result)) return(result)
    lib <- tempfile("quorvel-cycles")
    dir.create(lib)
    file.copy(file.path(quorvel_lib(), "quorvel"), lib, recursive = TRUE)
    # Built from a copy, so that no object file lands among the fixtures.
    plain <- tempfile("nopreserve")
    dir.create(plain)
    file.copy(test_path("fixtures", "nopreserve"), plain, recursive = TRUE)
    log <- system2(file.path(R.home("bin"), "R"),
                   c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(lib),
                     shQuote(file.path(plain, "nopreserve"))),
                   stdout = TRUE, stderr = TRUE)
    if (!file.exists(file.path(lib, "nopreserve", "libs"))) {
      stop("installing the package to compare with failed:\n", paste(log, collapse = "\n"))
    }
    second <- NULL
    root <- source_tree()
    if (!is.null(root)) {
      second <- tempfile("quorvel-second")
      dir.create(second)
      for (part in c("DESCRIPTION", "NAMESPACE", "R", "src", "inst", "man")) {
        file.copy(file.path(root, part), second, recursive = TRUE)
      }
      unlink(list.files(file.path(second, "src"), "\\.(o|so|dll)$", full.names = TRUE))
      file.copy(test_path("fixtures", "second_build.cpp"), file.path(second, "src"))
    }
    script <- c(
      'args <- commandArgs(TRUE)',
      'input <- readRDS(args[1])',
      'x <- input$x',
      # The files of quorvel's shared objects mapped into this process.
      'mapped <- function() {',
      '  maps <- grep("/quorvel[.]so", readLines("/proc/self/maps"), value = TRUE)',
      '  unique(sub("^([^ ]+ +){5}", "", maps))',
      '}',
      # Two collections: what a finalizer still holds goes only in the second.
      'heaps <- function() {',
      '  gc(full = TRUE)',
      '  use <- gc(full = TRUE)',
      '  c(ncells = use[1, 1], vcells = use[2, 1])',
      '}',
      'rss <- function() {',
      '  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)',
      '  as.numeric(gsub("[^0-9]", "", line)) / 1024',
      '}',
      'env <- new.env()',
      'Rcpp::sourceCpp(input$caller, env = env)',
      'out <- list()',
      # The caller's first call loads quorvel itself.
      'out$first <- env$cycled_linkinv(x)',
      'out$first_maps <- mapped()',
      'quorvel_cycle <- function() {',
      '  ok <- identical(env$cycled_linkinv(x), out$first) &&',
      '    identical(quorvel::logit_linkinv(x), out$first) &&',
      '    inherits(tryCatch(quorvel::logit_linkinv("a"), error = identity), "error")',
      '  unloadNamespace("quorvel")',
      '  ok && length(mapped()) == 0',
      '}',
      'plain_cycle <- function() {',
      '  ok <- identical(nopreserve::twice(c(1, 2)), c(2, 4))',
      '  unloadNamespace("nopreserve")',
      '  ok && !any(grepl("/nopreserve[.]so", readLines("/proc/self/maps")))',
      '}',
      # 100 cycles of each, measured after 100 of each that warm up (R
      # compiles the closures, fills its caches).
      'cycles <- function(cycle) vapply(1:100, function(i) cycle(), NA)',
      'measure <- function(cycle) {',
      '  heaps_before <- heaps()',
      '  rss_before <- rss()',
      '  ok <- cycles(cycle)',
      '  list(ok = sum(ok), heaps = heaps() - heaps_before, rss_mb = rss() - rss_before)',
      '}',
      'cycles(plain_cycle)',
      'cycles(quorvel_cycle)',
      'out$plain <- measure(plain_cycle)',
      'out$quorvel <- measure(quorvel_cycle)',
      'if (!is.null(input$second)) tryCatch({',
      # Two compilers at a time unless the environment says otherwise.
      '  jobs <- if (nzchar(Sys.getenv("MAKEFLAGS"))) character() else "MAKEFLAGS=-j2"',
      '  out$install <- system2(file.path(R.home("bin"), "R"),',
      '    c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(input$lib), shQuote(input$second)),',
      '    stdout = TRUE, stderr = TRUE, env = jobs)',
      '  library(quorvel, lib.loc = input$lib)',
      '  second <- list(',
      '    build = .Call("quorvel_second_build", PACKAGE = "quorvel"),',
      '    transform = env$cycled_transform(),',
      '    caller = env$cycled_linkinv(x),',
      '    r = logit_linkinv(x),',
      '    maps = mapped())',
      # Then the first build again, from the library it came from.
      '  detach("package:quorvel")',
      '  unloadNamespace("quorvel")',
      '  second$unloaded_maps <- mapped()',
      '  loadNamespace("quorvel", lib.loc = input$first)',
      '  out$back <- list(',
      '    tagged = is.loaded("quorvel_second_build"),',
      '    caller = env$cycled_linkinv(x),',
      '    maps = mapped())',
      '  out$second <- second',
      '}, error = function(e) out$second_error <<- conditionMessage(e))',
      'saveRDS(out, args[2])')
    child <- in_fresh_r(script,
                        list(x = c(-40, -30, -1, 0, 1, 30, 40, NA, NaN),
                             caller = normalizePath(test_path("fixtures", "downstream_cycles.cpp")),
                             lib = lib, first = quorvel_lib(), second = second),
                        c(lib, .libPaths()))
    child$lib <- lib
    result <<- child
    child
  }
})

so_in <- function(lib) {
  normalizePath(file.path(lib, "quorvel", "libs", paste0("quorvel", .Platform$dynlib.ext)))
}

test_that("unloaded, the shared object is unmapped; loaded again, it works, and so do its callers", {
  skip_if_not(file.exists("/proc/self/maps"), "no /proc/self/maps to see what is mapped")
  child <- unload_child()
  x <- c(-40, -30, -1, 0, 1, 30, 40, NA, NaN)
  expect_identical(child$first, logit_linkinv(x))
  expect_identical(child$first_maps, so_in(child$lib))
  # Each cycle: the sourceCpp() caller loads quorvel, the R function runs and
  # fails as it should, and once unloaded nothing of it is mapped.
  expect_identical(child$quorvel$ok, 100L)
})

test_that("100 unload and load cycles grow the heaps no more than a package that preserves nothing", {
  skip_if_not(file.exists("/proc/self/maps"), "no /proc/self/maps to see what is mapped")
  child <- unload_child()
  expect_identical(child$plain$ok, 100L)
  # Each cycle would leave its tokens preserved: about 33 cons cells and 22
  # vector cells a cycle. The package that preserves nothing grows by a few
  # hundred cells in 100 cycles itself (R's own bookkeeping).
  growth <- child$quorvel$heaps - pmax(child$plain$heaps, 0)
  expect_lt(growth[["ncells"]], 1000)
  expect_lt(growth[["vcells"]], 1000)
  # And the process itself: a copy's C++ memory goes with its shared object.
  # AddressSanitizer keeps what is freed in quarantine, tens of megabytes in
  # 100 cycles of either package: there, no more than the other package.
  sanitized <- grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)
  expect_lt(child$quorvel$rss_mb, if (sanitized) max(child$plain$rss_mb, 0) + 5 else 5)
})

test_that("a build reinstalled into the same library in the session is the one that runs", {
  skip_if_not(file.exists("/proc/self/maps"), "no /proc/self/maps to see what is mapped")
  skip_if(is.null(source_tree()), "the package's source tree is not at hand to build quorvel again")
  child <- unload_child()
  if (is.null(child$second)) {
    fail(paste(c(child$second_error, child$install), collapse = "\n"))
    return()
  }
  x <- c(-40, -30, -1, 0, 1, 30, 40, NA, NaN)
  # The second build is mapped, from the file the reinstall wrote, and the
  # C++ caller finds its function there.
  expect_identical(child$second$maps, so_in(child$lib))
  expect_identical(child$second$transform, child$second$build)
  expect_identical(child$second$caller, logit_linkinv(x))
  expect_identical(child$second$r, logit_linkinv(x))
  # Unloaded, it goes too, and the first build loads again from its library.
  expect_identical(child$second$unloaded_maps, character())
  expect_false(child$back$tagged)
  expect_identical(child$back$maps, so_in(quorvel_lib()))
  expect_identical(child$back$caller, logit_linkinv(x))
})
