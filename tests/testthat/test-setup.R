# tools/setup.R, run as a new user runs it from a clone, on a machine whose
# first Rcpp is older than DESCRIPTION asks (an old Debian r-cran-rcpp in the
# site library, say).

# A copy of the installed package `package` in `lib`, relabelled `version`
# where R reads an installed package's version: its DESCRIPTION file and
# Meta/package.rds.
relabelled_copy <- function(package, lib, version) {
  file.copy(system.file(package = package), lib, recursive = TRUE)
  copy <- file.path(lib, package)
  description <- read.dcf(file.path(copy, "DESCRIPTION"))
  description[, "Version"] <- version
  write.dcf(description, file.path(copy, "DESCRIPTION"))
  meta <- readRDS(file.path(copy, "Meta", "package.rds"))
  meta$DESCRIPTION[["Version"]] <- version
  saveRDS(meta, file.path(copy, "Meta", "package.rds"))
  copy
}

test_that("the set-up installs a current Rcpp ahead of one older than DESCRIPTION asks, then quorvel", {
  root <- source_tree()
  skip_if(is.null(root), "the package's source tree is not at hand: tools/setup.R installs from it")

  work <- tempfile("setup")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  # The current Rcpp's source, in a repository of its own: the set-up
  # compiles it as it would one from a mirror, and asks nothing of the
  # network itself.
  contrib <- file.path(work, "repo", "src", "contrib")
  dir.create(contrib, recursive = TRUE)
  # A failed download is a warning, and so is a mirror's missing index file
  # that R then reads in another format.
  fetched <- tryCatch(
    suppressWarnings(download.packages("Rcpp", contrib, type = "source", quiet = TRUE)),
    error = identity)
  skip_if(inherits(fetched, "error") || nrow(fetched) != 1,
          paste("Rcpp's source could not be fetched from options('repos'):",
                if (inherits(fetched, "error")) conditionMessage(fetched) else "not found"))
  tools::write_PACKAGES(contrib, type = "source")
  current <- read.dcf(file.path(contrib, "PACKAGES"), "Version")[[1]]
  profile <- file.path(work, "Rprofile")
  repo <- paste0("file://", normalizePath(file.path(work, "repo"), winslash = "/"))
  writeLines(sprintf("options(repos = c(CRAN = %s))", deparse(repo)), profile)

  # An empty writable library first, the relabelled Rcpp second; then the
  # libraries of this session, where testthat is. No personal library.
  first <- file.path(work, "first")
  old <- file.path(work, "old")
  nowhere <- file.path(work, "nowhere")
  dir.create(first)
  dir.create(old)
  relabelled_copy("Rcpp", old, "1.0.9")
  libs <- c(first, old)
  env <- c(paste0("R_LIBS_USER=", shQuote(nowhere)),
           paste0("R_LIBS_SITE=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep))))
  loaded <- c(
    'args <- commandArgs(TRUE)',
    'input <- readRDS(args[1])',
    'out <- list(rcpp = as.character(packageVersion("Rcpp")),',
    '            rcpp_path = getNamespaceInfo("Rcpp", "path"))',
    'if (input$quorvel) {',
    '  library(quorvel)',
    '  out$quorvel_path <- getNamespaceInfo("quorvel", "path")',
    '  out$y <- logit_linkinv(input$x)',
    '}',
    'saveRDS(out, args[2])')
  before <- in_fresh_r(loaded, list(quorvel = FALSE), libs, env)
  expect_identical(before$rcpp, "1.0.9")
  expect_identical(normalizePath(before$rcpp_path), normalizePath(file.path(old, "Rcpp")))

  tree <- source_copy(root, c("tools/setup.R", "tools/library.R"), work)
  child_tmp <- file.path(work, "tmp")
  dir.create(child_tmp)
  # Both compilations, Rcpp's and quorvel's, are most of this test's time:
  # two jobs where the caller has said nothing of its own.
  jobs <- if (!nzchar(Sys.getenv("MAKEFLAGS"))) "MAKEFLAGS=-j2"
  owd <- setwd(tree)
  on.exit(setwd(owd), add = TRUE, after = FALSE)
  log <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--no-environ", file.path("tools", "setup.R")),
    env = c(paste0("R_LIBS=", shQuote(paste(libs, collapse = .Platform$path.sep))), env,
            paste0("R_PROFILE_USER=", shQuote(profile)), paste0("TMPDIR=", shQuote(child_tmp)),
            "R_TESTS=", jobs),
    stdout = TRUE, stderr = TRUE))
  setwd(owd)
  status <- attr(log, "status")
  expect_null(status, label = paste(c("the set-up's exit status; the end of its log:",
                                      tail(log, 30)), collapse = "\n"))

  needed <- sub("^.*Rcpp \\(>= ([^)]+)\\).*$", "\\1",
                read.dcf(file.path(root, "DESCRIPTION"), "Imports"))
  said <- sprintf("Rcpp 1.0.9 in '%s' is older than the %s quorvel needs: installing the current version into '%s'",
                  normalizePath(old), needed, normalizePath(first))
  expect_true(said %in% log, label = "the set-up's word that it installs Rcpp")
  expect_false(any(grepl("testthat", log, fixed = TRUE)))
  expect_true(any(grepl("5.0000000000000000e-01", log, fixed = TRUE)))

  # The current Rcpp and quorvel went into the first library, and nothing
  # into the old one or a personal library.
  expect_identical(as.character(packageVersion("Rcpp", lib.loc = first)), current)
  expect_true(file.exists(file.path(first, "quorvel", "libs")))
  expect_identical(as.character(packageVersion("Rcpp", lib.loc = old)), "1.0.9")
  expect_false(file.exists(nowhere))

  # A new session on the same path loads them.
  x <- c(-31, -30, 0, 30, 31, NA)
  after <- in_fresh_r(loaded, list(quorvel = TRUE, x = x), libs, env)
  expect_identical(after$rcpp, current)
  expect_identical(normalizePath(after$rcpp_path), normalizePath(file.path(first, "Rcpp")))
  expect_identical(normalizePath(after$quorvel_path), normalizePath(file.path(first, "quorvel")))
  expect_identical(after$y, logit_linkinv(x))
})

# The set-up's other roads, each in a fresh Rscript from a copy of the tree
# whose DESCRIPTION asks for `fields`, against repositories of stand-in
# packages made here (file:// URLs), with a library path of its own: an empty
# first library, an `old` one, and as site library links to this session's
# Rcpp and testthat alone, so that nothing else the machine has installed
# counts and nothing lands in the machine's libraries. No compiler runs
# unless the set-up goes wrong.
setup_bench <- local({
  bench <- NULL
  function() {
    if (!is.null(bench)) return(bench)
    work <- tempfile("setup-roads")
    dir.create(work)
    site <- file.path(work, "site")
    dir.create(site)
    for (p in c("Rcpp", "testthat")) {
      if (!file.symlink(system.file(package = p), file.path(site, p))) {
        file.copy(system.file(package = p), site, recursive = TRUE)
      }
    }
    repo <- file.path(work, "repo")
    contrib <- file.path(repo, "src", "contrib")
    dir.create(contrib, recursive = TRUE)
    packages <- list(qvmissing = "1.0", qvold = "2.0", qvbroken = "1.0",
                     pkgbuild = "9.9.9", pkgload = "9.9.9")
    for (p in names(packages)) stand_in(contrib, p, packages[[p]], broken = p == "qvbroken")
    # Rcpp by its index entry alone: no road here downloads it.
    cat("", paste("Package: Rcpp"), paste("Version:", packageVersion("Rcpp")),
        "NeedsCompilation: yes", file = file.path(contrib, "PACKAGES"), sep = "\n", append = TRUE)
    unlink(file.path(contrib, c("PACKAGES.gz", "PACKAGES.rds")))
    # qvold 1.0, installed in the library after the first.
    old <- file.path(work, "old")
    dir.create(old)
    older <- file.path(work, "older")
    dir.create(older)
    stand_in(older, "qvold", "1.0")
    log <- system2(file.path(R.home("bin"), "R"),
                   c("--no-environ", "CMD", "INSTALL", "-l", shQuote(old),
                     shQuote(file.path(older, "qvold_1.0.tar.gz"))),
                   env = paste0("R_LIBS_SITE=", shQuote(site)), stdout = TRUE, stderr = TRUE)
    if (!file.exists(file.path(old, "qvold", "DESCRIPTION"))) {
      stop("the old stand-in did not install:\n", paste(log, collapse = "\n"))
    }
    # How this R reports a top-level stop(call. = FALSE) in Rscript.
    said <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                     c("--no-environ", "-e", shQuote('stop("@", call. = FALSE)')),
                                     stdout = TRUE, stderr = TRUE))
    bench <<- list(work = work, site = site, old = old, said = as.vector(said),
                   repo = paste0("file://", normalizePath(repo, winslash = "/")))
    bench
  }
})

# A source package in `contrib` that R CMD INSTALL takes as it is; a broken
# one's R code stops as the package is installed.
stand_in <- function(contrib, name, version, broken = FALSE) {
  dir <- tempfile("stand-in")
  dir.create(file.path(dir, name, "R"), recursive = TRUE)
  writeLines(c(paste("Package:", name), paste("Version:", version),
               "Title: A Stand-in for the Set-up's Tests", "Description: Installs, or fails to.",
               "Author: quorvel's tests", "Maintainer: quorvel's tests <tests@example.org>",
               "License: GPL-2"),
             file.path(dir, name, "DESCRIPTION"))
  writeLines(character(), file.path(dir, name, "NAMESPACE"))
  writeLines(if (broken) 'stop("this stand-in does not install")' else "answer <- function() 42",
             file.path(dir, name, "R", "code.R"))
  owd <- setwd(dir)
  on.exit(setwd(owd))
  utils::tar(file.path(normalizePath(contrib), paste0(name, "_", version, ".tar.gz")), name,
             compression = "gzip", tar = "internal")
  tools::write_PACKAGES(contrib, type = "source")
}

# What Rscript prints for stop(message, call. = FALSE) at the top level.
error_lines <- function(bench, message) {
  parts <- strsplit(bench$said[1], "@", fixed = TRUE)[[1]]
  c(paste0(parts[1], message, if (length(parts) > 1) parts[2]), bench$said[-1])
}

# Runs tools/setup.R from a new copy of the tree whose DESCRIPTION has
# `fields` changed, with options(repos = repos) and `args`. Returns its log,
# exit status (0 or not), the first library and the tree.
run_setup <- function(fields, repos, args = character()) {
  root <- source_tree()
  bench <- setup_bench()
  run <- tempfile("run", tmpdir = bench$work)
  dir.create(run)
  tree <- source_copy(root, c("tools/setup.R", "tools/library.R"), run)
  description <- read.dcf(file.path(tree, "DESCRIPTION"))
  for (field in names(fields)) description[, field] <- fields[[field]]
  write.dcf(description, file.path(tree, "DESCRIPTION"))
  profile <- file.path(run, "Rprofile")
  writeLines(sprintf("options(repos = %s)", paste(deparse(repos), collapse = "")), profile)
  first <- file.path(run, "first")
  dir.create(first)
  tmp <- file.path(run, "tmp")
  dir.create(tmp)
  owd <- setwd(tree)
  on.exit(setwd(owd))
  log <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--no-environ", file.path("tools", "setup.R"), args),
    env = c(paste0("R_LIBS=", shQuote(paste(c(first, bench$old), collapse = .Platform$path.sep))),
            paste0("R_LIBS_SITE=", shQuote(bench$site)),
            paste0("R_LIBS_USER=", shQuote(file.path(run, "nowhere"))),
            paste0("R_PROFILE_USER=", shQuote(profile)), paste0("TMPDIR=", shQuote(tmp)),
            "R_TESTS=", "MAKEFLAGS=-j1"),
    stdout = TRUE, stderr = TRUE))
  list(log = as.vector(log), status = if (is.null(attr(log, "status"))) 0L else attr(log, "status"),
       first = first, tree = tree)
}

test_that("the set-up says in one sentence what DESCRIPTION or the repositories get wrong, and installs nothing", {
  skip_if(is.null(source_tree()), "the package's source tree is not at hand: tools/setup.R reads its DESCRIPTION")
  bench <- setup_bench()
  site <- normalizePath(bench$site)
  rcpp <- format(packageVersion("Rcpp"))
  unread <- paste0("file://", normalizePath(bench$work, winslash = "/"), "/no-such-repository")
  cases <- list(
    list(name = "a minimum the repository cannot meet",
         fields = list(Imports = "Rcpp (>= 99.0)"), repos = c(CRAN = bench$repo),
         said = sprintf("Rcpp %s in '%s' is older than the 99.0 quorvel needs, and the newest the repositories have is %s, in '%s'",
                        rcpp, site, rcpp, bench$repo)),
    list(name = "a package no repository has",
         fields = list(Suggests = "testthat (>= 3.0.0), qvabsent"), repos = c(CRAN = bench$repo),
         said = sprintf("qvabsent is missing, and none of the repositories '%s' has it", bench$repo)),
    list(name = "a malformed version",
         fields = list(Imports = "Rcpp (>= 1.0.x)"), repos = c(CRAN = bench$repo),
         said = "DESCRIPTION's Imports field asks for 'Rcpp (>= 1.0.x)', and '1.0.x' is not a version number"),
    list(name = "a malformed requirement",
         fields = list(Suggests = "testthat (> 3.0.0)"), repos = c(CRAN = bench$repo),
         said = "DESCRIPTION's Suggests field names 'testthat (> 3.0.0)', which is neither 'name' nor 'name (>= version)'"),
    list(name = "an option it does not know", fields = list(), repos = c(CRAN = bench$repo),
         args = "--deve",
         said = paste("unknown option '--deve': the one option is --dev, which also installs",
                      "pkgbuild and pkgload (for testthat::test_local() and devtools::test())")),
    # What follows the repository's name is R's own reason.
    list(name = "a repository that cannot be read",
         fields = list(Imports = "Rcpp (>= 1.0.10), qvmissing"),
         repos = c(CRAN = bench$repo, extra = unread),
         said = sprintf("the repository '%s' cannot be read: ", unread), prefix = TRUE))
  for (case in cases) {
    run <- run_setup(case$fields, case$repos, as.character(case$args))
    expect_false(run$status == 0, label = paste(case$name, "exit status"))
    expect_identical(list.files(run$first, all.files = TRUE, no.. = TRUE), character(),
                     label = paste(case$name, "what was installed"))
    # The one line of the error, as this R words a top-level error, and
    # nothing else.
    expected <- error_lines(bench, case$said)
    if (isTRUE(case$prefix)) {
      expect_identical(run$log[-1], expected[-1], label = paste(case$name, "the rest of the log"))
      expect_true(startsWith(run$log[1], expected[1]) && nchar(run$log[1]) > nchar(expected[1]),
                  label = paste(case$name, "said", run$log[1]))
    } else {
      expect_identical(run$log, expected, label = case$name)
    }
  }
  expect_identical(list.files(bench$old), "qvold")
})

test_that("the set-up reads Suggests, installs what is missing or older, and stops where an install fails", {
  skip_if(is.null(source_tree()), "the package's source tree is not at hand: tools/setup.R installs from it")
  bench <- setup_bench()
  # With --dev, pkgbuild and pkgload too, which the site library here lacks.
  run <- run_setup(list(Imports = "Rcpp (>= 1.0.10), qvmissing",
                        Suggests = "testthat (>= 3.0.0), qvold (>= 2.0), qvbroken"),
                   c(CRAN = bench$repo), "--dev")
  first <- normalizePath(run$first)
  installing <- function(what) sprintf("%s: installing the current version into '%s'", what, first)
  expected <- c(installing("qvmissing is missing"),
                installing(sprintf("qvold 1.0 in '%s' is older than the 2.0 quorvel needs",
                                   normalizePath(bench$old))),
                installing("qvbroken is missing"),
                installing("pkgbuild is missing"), installing("pkgload is missing"),
                sprintf("qvbroken is missing, and installing it into '%s' failed", first))
  said <- grep("installing", run$log, value = TRUE, fixed = TRUE)
  expect_identical(said[said %in% expected], expected)
  expect_false(run$status == 0)
  # (R's warning that the install failed may follow.)
  expect_true(error_lines(bench, "the packages quorvel needs are not in place")[1] %in% run$log)
  # What could be installed was, into the first library; quorvel itself
  # was not, nor anything into the old library.
  versions <- vapply(c("qvmissing", "qvold", "pkgbuild", "pkgload"), function(p) {
    format(packageVersion(p, lib.loc = run$first))
  }, "")
  expect_identical(versions, c(qvmissing = "1.0", qvold = "2.0", pkgbuild = "9.9.9", pkgload = "9.9.9"))
  expect_setequal(list.files(run$first), names(versions))
  expect_identical(format(packageVersion("qvold", lib.loc = bench$old)), "1.0")
})
