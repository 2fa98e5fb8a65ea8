# Fresh R processes for the tests: one runner for every child, the library
# it loads quorvel from, and copies of quorvel installed from the source tree.

# Runs f(args[[i]]...) in a fresh Rscript for each element of `args`, `jobs`
# children at a time, each killed if it has not ended after `seconds`. Child
# i has the library path `libs` and, besides this process's environment, the
# variables `envs[[i]]` (a named character vector; one for all where `envs`
# has one element). `f` runs in the child's global environment: it sees its
# arguments, base R and what it loads itself, nothing of this session. As for
# any package that imports Rcpp, Rcpp's namespace is loaded first: compiled
# Rcpp code finds Rcpp's own routines through it.
#
# Returns, for each child, its exit status (the signal's number, negated,
# for one that died of a signal), whether it ran out of time, whether it
# returned, what f returned (NULL where it did not) and the last lines it
# printed. With `rcpp` FALSE the child loads no Rcpp, for tests of what
# the package's compiled code does without it.
#
# Started by processx, on which callr is built, and not by callr itself:
# callr gives every child this session's site libraries whatever the
# environment says, and some children must find none of them.
in_fresh_processes <- function(f, args, libs = c(quorvel_lib(), .libPaths()),
                               envs = list(character()), jobs = 4, seconds = 120,
                               rcpp = TRUE) {
  environment(f) <- globalenv()
  n <- length(args)
  files <- function(kind) vapply(seq_len(n), function(i) tempfile(kind, fileext = ".rds"), "")
  jobs_files <- files("job")
  results <- files("result")
  logs <- sub("[.]rds$", ".log", results)
  for (i in seq_len(n)) saveRDS(list(f = f, args = args[[i]]), jobs_files[i], compress = FALSE)
  driver <- tempfile("driver", fileext = ".R")
  writeLines(c('paths <- commandArgs(TRUE)',
               'job <- readRDS(paths[1])',
               if (rcpp) 'invisible(loadNamespace("Rcpp"))',
               'value <- do.call(job$f, job$args)',
               # Whole or not at all, for a child killed while it saves.
               'saveRDS(value, paste0(paths[2], ".part"), compress = FALSE)',
               'invisible(file.rename(paste0(paths[2], ".part"), paths[2]))'), driver)
  start <- function(i) {
    fresh_rscript(c(driver, jobs_files[i], results[i]), libs,
                  envs[[if (length(envs) == 1) 1 else i]], logs[i])
  }
  running <- list()
  deadline <- numeric()
  timed_out <- logical(n)
  status <- integer(n)
  pending <- seq_len(n)
  while (length(pending) > 0 || length(running) > 0) {
    while (length(running) < jobs && length(pending) > 0) {
      i <- pending[1]
      pending <- pending[-1]
      running[[as.character(i)]] <- start(i)
      deadline[[as.character(i)]] <- proc.time()[["elapsed"]] + seconds
    }
    for (key in names(running)) {
      child <- running[[key]]
      if (child$is_alive() && proc.time()[["elapsed"]] > deadline[[key]]) {
        child$kill()
        timed_out[as.integer(key)] <- TRUE
      }
      if (!child$is_alive()) {
        child$wait()
        status[as.integer(key)] <- child$get_exit_status()
        running[[key]] <- NULL
      }
    }
    if (length(running) > 0) running[[1]]$wait(50)
  }
  lapply(seq_len(n), function(i) {
    returned <- file.exists(results[i])
    list(status = status[i], timed_out = timed_out[i], returned = returned,
         output = if (returned) readRDS(results[i]),
         log = if (file.exists(logs[i])) utils::tail(readLines(logs[i], warn = FALSE), 20))
  })
}

# Starts `Rscript args` with the library path `libs` and, besides this
# process's environment, the variables `env`, writing what it prints to the
# file `log`, from the directory `wd`, with the command `prefix` before it
# (c("unshare", "-U"), say). Returns the processx process.
fresh_rscript <- function(args, libs, env, log, wd = NULL, prefix = character()) {
  # R CMD check points R_TESTS at a startup file given relative to its own
  # working directory, which a child started from here would not find.
  env <- c(R_LIBS = paste(libs, collapse = .Platform$path.sep), R_TESTS = "", env)
  env <- env[!duplicated(names(env), fromLast = TRUE)]
  # No site environment file either: Debian's puts its site library first,
  # whatever R_LIBS_SITE says.
  command <- c(prefix, file.path(R.home("bin"), "Rscript"), "--no-environ", args)
  processx::process$new(command[1], command[-1], env = c("current", env), wd = wd,
                        stdout = log, stderr = "2>&1")
}

# Runs the R script `script` with the arguments `args`, as a user runs a
# tool, in a fresh Rscript from the directory `wd` (see fresh_rscript()),
# killed after `seconds`. Returns its exit status (NA where it ran out of
# time) and every line it printed.
in_fresh_script <- function(script, args = character(), wd = getwd(),
                            libs = c(quorvel_lib(), .libPaths()), env = character(),
                            prefix = character(), seconds = 600) {
  log <- tempfile("script", fileext = ".log")
  on.exit(unlink(log))
  child <- fresh_rscript(c(script, args), libs, env, log, wd, prefix)
  child$wait(1000 * seconds)
  if (child$is_alive()) {
    child$kill()
    return(list(status = NA_integer_, log = readLines(log, warn = FALSE)))
  }
  list(status = child$get_exit_status(), log = readLines(log, warn = FALSE))
}

# What f(args...) returns in one fresh Rscript whose library path is `libs`,
# with the extra environment `env` (see in_fresh_processes()); an error, with
# what the child printed, where it did not return.
in_fresh_process <- function(f, args = list(), libs = c(quorvel_lib(), .libPaths()),
                             env = character(), seconds = Inf) {
  child <- in_fresh_processes(f, list(args), libs, list(env), jobs = 1, seconds = seconds)[[1]]
  if (!child$returned) {
    stop("the child R process failed (exit status ", child$status, "):\n",
         paste(child$log, collapse = "\n"))
  }
  child$output
}

# The source tree the tests run from, or NULL where only the installed
# package is at hand (as under R CMD check): a directory two levels up with
# quorvel's DESCRIPTION and its sources.
source_tree <- function() {
  root <- normalizePath(test_path("..", ".."), mustWork = FALSE)
  ok <- file.exists(file.path(root, "DESCRIPTION")) &&
    length(list.files(file.path(root, "src"), "[.](c|cpp)$")) > 0 &&
    identical(read.dcf(file.path(root, "DESCRIPTION"), "Package")[[1]], "quorvel")
  if (ok) root else NULL
}

# A copy of what installing quorvel needs from the source tree `root`, with
# `extra` files besides, and without objects an earlier build left in src/.
# Returns its directory, a new one in `dir`.
source_copy <- function(root, extra = character(), dir = tempdir()) {
  copy <- tempfile("quorvel-src", tmpdir = dir)
  dir.create(copy)
  for (part in c("DESCRIPTION", "NAMESPACE", "R", "src", "inst", "man")) {
    file.copy(file.path(root, part), copy, recursive = TRUE)
  }
  for (file in extra) {
    dir.create(file.path(copy, dirname(file)), showWarnings = FALSE, recursive = TRUE)
    file.copy(file.path(root, file), file.path(copy, file))
  }
  unlink(list.files(file.path(copy, "src"), "\\.(o|so|dll)$", full.names = TRUE))
  copy
}

# Installs quorvel from a clean copy of `root` into a new library, with
# `first` ahead of this session's libraries, so that its LinkingTo headers
# come from there. Returns the library and the installation's log.
install_quorvel <- function(root, first) {
  copy <- source_copy(root)
  lib <- tempfile("quorvel-lib")
  dir.create(lib)
  libs <- paste(c(first, .libPaths()), collapse = .Platform$path.sep)
  log <- system2(file.path(R.home("bin"), "R"),
                 c("--no-environ", "CMD", "INSTALL", "--no-test-load", "-l", shQuote(lib), shQuote(copy)),
                 env = paste0("R_LIBS=", shQuote(libs)), stdout = TRUE, stderr = TRUE)
  if (!file.exists(file.path(lib, "quorvel", "libs"))) {
    stop("installing quorvel failed:\n", paste(log, collapse = "\n"))
  }
  list(lib = lib, log = log)
}

# The library that holds the quorvel under test, for fresh processes to load
# it from: where it is installed, or, where it was loaded from its source tree
# (pkgload::load_all()), a library it is installed into here, once.
quorvel_lib <- local({
  lib <- NULL
  function() {
    if (is.null(lib)) {
      path <- getNamespaceInfo("quorvel", "path")
      if (file.exists(file.path(path, "Meta", "package.rds"))) {
        lib <<- dirname(path)
      } else {
        root <- source_tree()
        if (is.null(root)) stop("quorvel is neither installed nor loaded from its source tree")
        lib <<- install_quorvel(root, character())$lib
      }
    }
    lib
  }
})

# The shared object this session loaded, installed or built by
# pkgload::load_all() in a source tree.
loaded_shared_object <- function() getLoadedDLLs()[["quorvel"]][["path"]]

# The shared object of the quorvel under test, for a child to load with
# dyn.load() alone, without the namespace.
quorvel_shared_object <- function() {
  do.call(file.path, as.list(Filter(nzchar, c(
    quorvel_lib(), "quorvel", "libs", .Platform$r_arch, paste0("quorvel", .Platform$dynlib.ext)))))
}
