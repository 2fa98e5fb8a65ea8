# Fresh R processes for the tests: what a child runs, the library it loads
# quorvel from, and copies of quorvel installed from the source tree.

# Runs `script` in a fresh Rscript whose library path is `libs`, with the
# extra environment variables `env`. The script finds `input` with
# readRDS(commandArgs(TRUE)[1]) and saves what it returns to
# commandArgs(TRUE)[2], which is read back here. Rcpp's namespace is loaded
# first, as it is for any package that imports Rcpp: compiled Rcpp code finds
# Rcpp's own routines through it.
in_fresh_r <- function(script, input, libs, env = character()) {
  file <- tempfile("child", fileext = ".R")
  writeLines(c('loadNamespace("Rcpp")', script), file)
  input_file <- tempfile("input", fileext = ".rds")
  saveRDS(input, input_file, compress = FALSE)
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

# The source tree the tests run from, or NULL where only the installed
# package is at hand (as under R CMD check).
source_tree <- function() {
  root <- normalizePath(test_path("..", ".."), mustWork = FALSE)
  ok <- file.exists(file.path(root, "DESCRIPTION")) &&
    file.exists(file.path(root, "src", "c_transform.cpp")) &&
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

# Runs `script` in a fresh Rscript for each element of `inputs`, with the
# extra environment `envs[[i]]` for child i (one for all where `envs` has one
# element), `jobs` children at a time, each cut short after `seconds`. The
# script finds its element in `input` and leaves what it returns in
# `output`. Returns, for each child, its exit status, its output (NULL where
# it saved none) and the last lines it printed.
in_fresh_rs <- function(script, inputs, libs, envs = list(character()), jobs = 4,
                        seconds = 120) {
  file <- tempfile("child", fileext = ".R")
  writeLines(c('loadNamespace("Rcpp")', "args <- commandArgs(TRUE)", "input <- readRDS(args[1])",
               script, "saveRDS(output, args[2], compress = FALSE)"), file)
  n <- length(inputs)
  files <- function(kind, ext) vapply(seq_len(n), function(i) tempfile(kind, fileext = ext), "")
  input_files <- files("input", ".rds")
  output_files <- files("output", ".rds")
  logs <- files("log", ".txt")
  statuses <- files("status", ".txt")
  for (i in seq_len(n)) saveRDS(inputs[[i]], input_files[i], compress = FALSE)
  # coreutils' timeout, where there is one: it signals only the child it starts.
  limit <- if (nzchar(Sys.which("timeout"))) sprintf("timeout %d", as.integer(seconds)) else ""
  command <- function(i) {
    env <- c(paste0("R_LIBS=", shQuote(paste(libs, collapse = .Platform$path.sep))),
             "R_TESTS=", envs[[if (length(envs) == 1) 1 else i]])
    sprintf("(%s %s %s --no-environ %s >%s 2>&1; echo $? >%s) &",
            paste(env, collapse = " "), limit,
            shQuote(file.path(R.home("bin"), "Rscript")),
            paste(shQuote(c(file, input_files[i], output_files[i])), collapse = " "),
            shQuote(logs[i]), shQuote(statuses[i]))
  }
  for (batch in split(seq_len(n), (seq_len(n) - 1) %/% jobs)) {
    system(paste(c(vapply(batch, command, ""), "wait"), collapse = " "))
  }
  lapply(seq_len(n), function(i) {
    list(status = as.integer(readLines(statuses[i])),
         output = if (file.exists(output_files[i])) readRDS(output_files[i]),
         log = utils::tail(readLines(logs[i]), 20))
  })
}

# The shared object of the quorvel under test, for a child to load with
# dyn.load() alone, without the namespace.
quorvel_shared_object <- function() {
  do.call(file.path, as.list(Filter(nzchar, c(
    quorvel_lib(), "quorvel", "libs", .Platform$r_arch, paste0("quorvel", .Platform$dynlib.ext)))))
}
