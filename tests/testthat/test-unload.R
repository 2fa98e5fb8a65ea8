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

# The plain-doubles function through both of the header's forms, as the
# sourceCpp() caller `env` (fixtures/downstream_cycles.cpp) calls them on `x`
# across unloads and a reload. A phase calls one form first, the other after,
# and tells whether quorvel was loaded after the first, and the address the
# pointer form used beside the one R finds in the quorvel loaded then. The
# phases after an unload each start with quorvel unloaded, and so does what
# follows them. For a child process, which is given both.
lookup_phase <- function(env, x, one_step_first) {
  if (one_step_first) {
    one_step <- env$cycled_one_step(x)
    loaded <- "quorvel" %in% loadedNamespaces()
    pointer <- env$cycled_doubles(x)
  } else {
    pointer <- env$cycled_doubles(x)
    loaded <- "quorvel" %in% loadedNamespaces()
    one_step <- env$cycled_one_step(x)
  }
  symbol <- getNativeSymbolInfo("quorvel_logit_linkinv_doubles_v1", "quorvel")
  list(loaded = loaded, pointer = pointer$value, one_step = one_step, used = pointer$address,
       current = env$cycled_symbol_address(symbol$address))
}
lookup_phases <- function(env, x, phase) {
  lookup <- list()
  lookup$first <- phase(env, x, FALSE)
  unloadNamespace("quorvel")
  lookup$unloaded <- phase(env, x, FALSE)
  unloadNamespace("quorvel")
  lookup$unloaded_one_step <- phase(env, x, TRUE)
  unloadNamespace("quorvel")
  loadNamespace("quorvel")
  lookup$reloaded <- phase(env, x, FALSE)
  unloadNamespace("quorvel")
  lookup
}
environment(lookup_phase) <- environment(lookup_phases) <- globalenv()

# Whether each phase of lookup_phases (or one made after a reinstall) found
# the function in the quorvel loaded then and got the transform's bits from
# both forms.
phases_right <- function(phases, x) {
  expected <- logit_linkinv(x)
  length(phases) > 0 && all(vapply(phases, function(phase) {
    isTRUE(phase$loaded) && identical(phase$pointer, expected) &&
      identical(phase$one_step, expected) && identical(phase$used, phase$current)
  }, NA))
}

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
    cycles_then_reinstall <- function(x, caller, lib, first, second, phase, phases) {
      # The files of quorvel's shared objects mapped into this process.
      mapped <- function() {
        maps <- grep("/quorvel[.]so", readLines("/proc/self/maps"), value = TRUE)
        unique(sub("^([^ ]+ +){5}", "", maps))
      }
      # Two collections: what a finalizer still holds goes only in the second.
      heaps <- function() {
        gc(full = TRUE)
        use <- gc(full = TRUE)
        c(ncells = use[1, 1], vcells = use[2, 1])
      }
      status_mb <- function(field) {
        line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
        as.numeric(gsub("[^0-9]", "", line)) / 1024
      }
      rss <- function() status_mb("VmRSS")
      # The size of every mapping /proc/self/maps shows.
      mapped_size <- function() {
        ranges <- sub(" .*", "", readLines("/proc/self/maps"))
        ends <- matrix(as.numeric(paste0("0x", unlist(strsplit(ranges, "-", fixed = TRUE)))), 2)
        sum(ends[2, ] - ends[1, ]) / 2^20
      }
      # The kernel's count of this process's mappings (VmSize) is their sum,
      # but for a page or two, unless something between the process and the
      # kernel keeps mappings of its own and shows the process only its own:
      # an emulator such as qemu-user (some 200 MB more).
      emulated <- status_mb("VmSize") - mapped_size() > 16
      # What is resident of those mappings (qemu-user's /proc/self/smaps
      # lists its own mappings too, its /proc/self/maps only the process's).
      own_rss <- function() {
        own <- sub(" .*", "", readLines("/proc/self/maps"))
        smaps <- readLines("/proc/self/smaps")
        ranges <- sub(" .*", "", grep("^[0-9a-f]+-[0-9a-f]+ ", smaps, value = TRUE))
        resident <- as.numeric(gsub("[^0-9]", "", grep("^Rss:", smaps, value = TRUE)))
        sum(resident[ranges %in% own]) / 1024
      }
      env <- new.env()
      Rcpp::sourceCpp(caller, env = env)
      out <- list(emulated = emulated)
      # The caller's first call loads quorvel itself.
      out$first <- env$cycled_linkinv(x)
      out$first_maps <- mapped()
      quorvel_cycle <- function() {
        ok <- identical(env$cycled_linkinv(x), out$first) &&
          identical(quorvel::logit_linkinv(x), out$first) &&
          inherits(tryCatch(quorvel::logit_linkinv("a"), error = identity), "error")
        unloadNamespace("quorvel")
        ok && length(mapped()) == 0
      }
      plain_cycle <- function() {
        # What `::` does, loading the namespace again each cycle; spelt out so
        # that R CMD check does not take the test package for a dependency.
        ok <- identical(getExportedValue("nopreserve", "twice")(c(1, 2)), c(2, 4))
        unloadNamespace("nopreserve")
        ok && !any(grepl("/nopreserve[.]so", readLines("/proc/self/maps")))
      }
      # 300 cycles of each, measured after 100 of each that warm up (R
      # compiles the closures, fills its caches).
      cycles <- function(cycle, n) vapply(seq_len(n), function(i) cycle(), NA)
      measure <- function(cycle) {
        heaps_before <- heaps()
        rss_before <- rss()
        ok <- cycles(cycle, 300)
        own_before <- if (emulated) own_rss()
        list(ok = sum(ok), heaps = heaps() - heaps_before, rss_mb = rss() - rss_before,
             own_rss_mb = if (emulated) own_rss() - own_before)
      }
      cycles(plain_cycle, 100)
      cycles(quorvel_cycle, 100)
      # And the measuring itself, which grows the heaps the first time.
      measure(function() TRUE)
      out$plain <- measure(plain_cycle)
      out$quorvel <- measure(quorvel_cycle)
      out$lookup <- phases(env, x, phase)
      if (!is.null(second)) tryCatch({
        # Two compilers at a time unless the environment says otherwise.
        jobs <- if (nzchar(Sys.getenv("MAKEFLAGS"))) character() else "MAKEFLAGS=-j2"
        out$install <- system2(file.path(R.home("bin"), "R"),
          c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(lib), shQuote(second)),
          stdout = TRUE, stderr = TRUE, env = jobs)
        library(quorvel, lib.loc = lib)
        built <- list(
          build = .Call("quorvel_second_build", PACKAGE = "quorvel"),
          transform = env$cycled_transform(),
          caller = env$cycled_linkinv(x),
          r = logit_linkinv(x),
          lookup = phase(env, x, FALSE),
          maps = mapped())
        # Then the first build again, from the library it came from.
        detach("package:quorvel")
        unloadNamespace("quorvel")
        built$unloaded_maps <- mapped()
        loadNamespace("quorvel", lib.loc = first)
        out$back <- list(
          tagged = is.loaded("quorvel_second_build"),
          caller = env$cycled_linkinv(x),
          lookup = phase(env, x, FALSE),
          maps = mapped())
        out$second <- built
      }, error = function(e) out$second_error <<- conditionMessage(e))
      out
    }
    child <- in_fresh_process(cycles_then_reinstall,
                              list(x = c(-40, -30, -1, 0, 1, 30, 40, NA, NaN),
                                   caller = normalizePath(test_path("fixtures", "downstream_cycles.cpp")),
                                   lib = lib, first = quorvel_lib(), second = second,
                                   phase = lookup_phase, phases = lookup_phases),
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
  expect_identical(child$quorvel$ok, 300L)
})

test_that("300 unload and load cycles grow the heaps no more than a package that preserves nothing", {
  skip_if_not(file.exists("/proc/self/maps"), "no /proc/self/maps to see what is mapped")
  child <- unload_child()
  expect_identical(child$plain$ok, 300L)
  # A token left preserved is three cons cells and two vector cells: one a
  # cycle is 900 and 600 in 300 cycles, all of them (eleven a cycle) 9,900
  # and 6,600. After the warm-up, what the measuring holds (some 70 cells,
  # and 170 vector cells for the cycles' 300 results) is the same for either
  # package, and the difference 0 within a few cells.
  growth <- child$quorvel$heaps - pmax(child$plain$heaps, 0)
  expect_lt(growth[["ncells"]], 100)
  expect_lt(growth[["vcells"]], 100)
  # And the process itself: a copy's C++ memory goes with its shared object.
  # Under AddressSanitizer the process keeps memory of the sanitizer's own
  # for each copy loaded, more for quorvel's larger shared object than for
  # the other package's (17 to 18 MB more in 300 cycles, 2026-12-24): there,
  # no more than the other package and 0.1 MB a cycle. The runs without it
  # hold the process to 5 MB in all.
  sanitized <- grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)
  if (!isTRUE(child$emulated)) {
    expect_lt(child$quorvel$rss_mb, if (sanitized) max(child$plain$rss_mb, 0) + 30 else 5)
  } else {
    # Under qemu-user the process's memory is the emulator's too, and grows
    # with the code it translates for each copy loaded at a new address
    # (65 MB in 300 cycles of quorvel, in a 128 MB mapping of qemu's own,
    # 2027-01-03), while what is resident of the process's own mappings
    # does not grow at all (and grows 43 MB where R keeps 3,000 vectors of
    # 16 KB). There, the same 5 MB for that: a copy's C++ memory left
    # behind would be in those mappings.
    expect_lt(child$quorvel$own_rss_mb, 5)
  }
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
  # Both of the header's forms for plain doubles find the function in the
  # build loaded then, the second and then the first again.
  expect_true(phases_right(list(child$second$lookup, child$back$lookup), x))
})

test_that("both forms of the header's plain-doubles lookup find the function again after an unload and a reload", {
  skip_if_not(file.exists("/proc/self/maps"), "no /proc/self/maps to see what is mapped")
  child <- unload_child()
  x <- c(-40, -30, -1, 0, 1, 30, 40, NA, NaN)
  # The first call after an unload, of either form, loads quorvel itself.
  expect_identical(names(child$lookup), c("first", "unloaded", "unloaded_one_step", "reloaded"))
  expect_true(phases_right(child$lookup, x))

  # The same phases with a caller that keeps the first address in a
  # function-local static: its next call after the unload runs unmapped
  # memory, which is a crash, or code that is no longer the function. In a
  # process of its own, whose leftovers (a core file, R's temporary
  # directory) stay in a directory removed here.
  work <- tempfile("cached")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  caller <- file.path(work, "downstream_cached.cpp")
  writeLines(c("#define QUORVEL_TEST_CACHED_LOOKUP 1",
               readLines(test_path("fixtures", "downstream_cycles.cpp"))), caller)
  cached_lookups <- function(x, caller, phase, phases) {
    env <- new.env()
    Rcpp::sourceCpp(caller, env = env)
    phases(env, x, phase)
  }
  owd <- setwd(work)
  on.exit(setwd(owd), add = TRUE, after = FALSE)
  cached <- tryCatch(in_fresh_process(cached_lookups,
                                      list(x = x, caller = caller, phase = lookup_phase,
                                           phases = lookup_phases),
                                      env = c(TMPDIR = work)),
                     error = function(e) list())
  setwd(owd)
  expect_false(phases_right(cached, x))
})
