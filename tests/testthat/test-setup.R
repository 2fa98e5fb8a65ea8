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
  child_env <- c(R_LIBS_USER = nowhere,
                 R_LIBS_SITE = paste(.libPaths(), collapse = .Platform$path.sep))
  loaded <- function(quorvel, x = NULL) {
    out <- list(rcpp = as.character(packageVersion("Rcpp")),
                rcpp_path = getNamespaceInfo("Rcpp", "path"))
    if (quorvel) {
      library(quorvel)
      out$quorvel_path <- getNamespaceInfo("quorvel", "path")
      out$y <- logit_linkinv(x)
    }
    out
  }
  before <- in_fresh_process(loaded, list(quorvel = FALSE), libs, child_env)
  expect_identical(before$rcpp, "1.0.9")
  expect_identical(normalizePath(before$rcpp_path), normalizePath(file.path(old, "Rcpp")))

  tree <- source_copy(root, c("tools/setup.R", "tools/lib/library.R"), work)
  child_tmp <- file.path(work, "tmp")
  dir.create(child_tmp)
  # Both compilations, Rcpp's and quorvel's, are most of this test's time:
  # two jobs where the caller has said nothing of its own.
  jobs <- if (!nzchar(Sys.getenv("MAKEFLAGS"))) c(MAKEFLAGS = "-j2")
  run <- in_fresh_script(file.path("tools", "setup.R"), wd = tree, libs = libs,
                         env = c(child_env, R_PROFILE_USER = profile, TMPDIR = child_tmp, jobs))
  log <- run$log
  expect_identical(run$status, 0L, label = paste(c("the set-up's exit status; the end of its log:",
                                                  tail(log, 30)), collapse = "\n"))

  needed <- sub("^.*Rcpp \\(>= ([^)]+)\\).*$", "\\1",
                read.dcf(file.path(root, "DESCRIPTION"), "Imports"))
  said <- sprintf("Rcpp 1.0.9 in '%s' is older than the %s quorvel needs: installing the current version into '%s'",
                  normalizePath(old), needed, normalizePath(first))
  expect_true(said %in% log, label = "the set-up's word that it installs Rcpp")
  expect_false(any(grepl("testthat", log, fixed = TRUE)))
  # The demonstration names the library, labels its columns and gives every
  # bit of each value.
  version <- read.dcf(file.path(root, "DESCRIPTION"), "Version")[[1]]
  expect_true(sprintf("quorvel %s is installed in '%s'. At work, to 7 digits and in hexadecimal:",
                      version, normalizePath(first)) %in% log,
              label = "the demonstration's word of where quorvel is installed")
  expect_true(" x logit_linkinv(x) every bit, in hexadecimal binomial()$linkinv(x)" %in%
                sub("^ +", " ", log), label = "the demonstration's column labels")
  shown <- c(-Inf, -31, -30, -1, 0, 1, 30, 31, Inf, NA)
  mu <- logit_linkinv(shown)
  rows <- paste(format(shown, trim = TRUE), vapply(mu, format, "", digits = 7), sprintf("%a", mu),
                "same bits")
  expect_identical(intersect(gsub(" +", " ", trimws(log)), rows), rows,
                   label = "the demonstration's rows")
  expect_false(any(grepl("differs", log, fixed = TRUE)))

  # The current Rcpp and quorvel went into the first library, and nothing
  # into the old one or a personal library.
  expect_identical(as.character(packageVersion("Rcpp", lib.loc = first)), current)
  expect_true(file.exists(file.path(first, "quorvel", "libs")))
  expect_identical(as.character(packageVersion("Rcpp", lib.loc = old)), "1.0.9")
  expect_false(file.exists(nowhere))

  # A new session on the same path loads them.
  x <- c(-31, -30, 0, 30, 31, NA)
  after <- in_fresh_process(loaded, list(quorvel = TRUE, x = x), libs, child_env)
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
    # qvmulti in three more repositories, at three versions, the newest
    # neither first nor last.
    multi <- c(low = "1.0", high = "3.0", mid = "2.0")
    multi_repos <- vapply(names(multi), function(name) {
      dir <- file.path(work, paste0("repo-", name))
      dir.create(file.path(dir, "src", "contrib"), recursive = TRUE)
      stand_in(file.path(dir, "src", "contrib"), "qvmulti", multi[[name]])
      paste0("file://", normalizePath(dir, winslash = "/"))
    }, "")
    # qvold 1.0, installed in the library after the first.
    old <- file.path(work, "old")
    dir.create(old)
    older <- file.path(work, "older")
    dir.create(older)
    stand_in(older, "qvold", "1.0")
    install_stand_in(file.path(older, "qvold_1.0.tar.gz"), old)
    bench <<- list(work = work, site = site, old = old,
                   repo = paste0("file://", normalizePath(repo, winslash = "/")),
                   multi = multi_repos)
    bench
  }
})

# Installs the stand-in source package `tarball` into `lib`.
install_stand_in <- function(tarball, lib) {
  name <- sub("_.*$", "", basename(tarball))
  utils::install.packages(tarball, lib = lib, repos = NULL, type = "source", quiet = TRUE)
  if (!file.exists(file.path(lib, name, "DESCRIPTION"))) stop("the stand-in ", name, " did not install")
}

# A source package in `contrib` that R CMD INSTALL takes as it is, with the
# R code `code` and the exports `exports`; a broken one's R code stops as the
# package is installed.
stand_in <- function(contrib, name, version, broken = FALSE, code = "answer <- function() 42",
                     exports = character()) {
  dir <- tempfile("stand-in")
  dir.create(file.path(dir, name, "R"), recursive = TRUE)
  writeLines(c(paste("Package:", name), paste("Version:", version),
               "Title: A Stand-in for the Set-up's Tests", "Description: Installs, or fails to.",
               "Author: quorvel's tests", "Maintainer: quorvel's tests <tests@example.org>",
               "License: GPL-2"),
             file.path(dir, name, "DESCRIPTION"))
  writeLines(if (length(exports)) sprintf("export(%s)", exports) else character(),
             file.path(dir, name, "NAMESPACE"))
  writeLines(if (broken) 'stop("this stand-in does not install")' else code,
             file.path(dir, name, "R", "code.R"))
  owd <- setwd(dir)
  on.exit(setwd(owd))
  utils::tar(file.path(normalizePath(contrib), paste0(name, "_", version, ".tar.gz")), name,
             compression = "gzip", tar = "internal")
  tools::write_PACKAGES(contrib, type = "source")
}

# Profile lines under which every repository warns as available.packages()
# reads it, and still lists what it has (as a filter of its rows, which R
# runs on each repository's index).
warning_filter <- c(
  "options(available_packages_filters = list(function(db) {",
  "  warning('this index is read with a warning')",
  "  db",
  "}))")

# What Rscript prints for stop(message, call. = FALSE) at the top level.
error_lines <- local({
  said <- NULL
  function(bench, message) {
    if (is.null(said)) {
      script <- tempfile("said", fileext = ".R")
      writeLines('stop("@", call. = FALSE)', script)
      said <<- in_fresh_script(script, libs = character())$log
      unlink(script)
    }
    parts <- strsplit(said[1], "@", fixed = TRUE)[[1]]
    c(paste0(parts[1], message, if (length(parts) > 1) parts[2]), said[-1])
  }
})

# Runs tools/setup.R from a new copy of the tree whose DESCRIPTION has
# `fields` changed, with options(repos = repos), the lines `profile_lines`
# of R code besides in the user's profile, and `args`, on the library path
# `libs` (by default an empty first library, the old one, and `extra_libs`),
# with the command `prefix` before Rscript. Returns its log, exit
# status (0 or not), the first library and the tree.
run_setup <- function(fields, repos, args = character(), profile_lines = character(),
                      libs = NULL, extra_libs = character(), prefix = character()) {
  root <- source_tree()
  bench <- setup_bench()
  run <- tempfile("run", tmpdir = bench$work)
  dir.create(run)
  tree <- source_copy(root, c("tools/setup.R", "tools/lib/library.R"), run)
  description <- read.dcf(file.path(tree, "DESCRIPTION"))
  for (field in names(fields)) description[, field] <- fields[[field]]
  write.dcf(description, file.path(tree, "DESCRIPTION"))
  profile <- file.path(run, "Rprofile")
  writeLines(c(sprintf("options(repos = %s)", paste(deparse(repos), collapse = "")), profile_lines),
             profile)
  first <- file.path(run, "first")
  dir.create(first)
  tmp <- file.path(run, "tmp")
  dir.create(tmp)
  personal <- file.path(run, "nowhere")
  if (is.null(libs)) libs <- c(first, bench$old, extra_libs)
  child <- in_fresh_script(file.path("tools", "setup.R"), args, wd = tree, libs = libs,
                           env = c(R_LIBS_SITE = bench$site, R_LIBS_USER = personal,
                                   R_PROFILE_USER = profile, TMPDIR = tmp, MAKEFLAGS = "-j1"),
                           prefix = prefix)
  list(log = child$log, status = child$status, first = first, tree = tree, personal = personal)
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
    list(name = "no CRAN mirror set", fields = list(), repos = c(CRAN = "@CRAN@"),
         said = paste("options('repos') sets no CRAN mirror: choose one with chooseCRANmirror(),",
                      "or set one in ~/.Rprofile with options(repos = c(CRAN = URL)), URL the mirror's address")),
    list(name = "an option it does not know", fields = list(), repos = c(CRAN = bench$repo),
         args = "--deve",
         said = paste("unknown option '--deve': the one option is --dev, which also installs",
                      "pkgbuild and pkgload (for testthat::test_local() and devtools::test())")),
    list(name = "several versions across the repositories, none new enough",
         fields = list(Suggests = "testthat (>= 3.0.0), qvmulti (>= 4.0)"),
         repos = c(CRAN = bench$repo, bench$multi),
         said = sprintf("qvmulti is missing, and the newest the repositories have is 3.0, in '%s'",
                        bench$multi[["high"]])),
    # --dev asks for pkgbuild and pkgload at any version; DESCRIPTION's
    # minimum for them stands.
    list(name = "--dev and DESCRIPTION's minimum for pkgbuild",
         fields = list(Suggests = "testthat (>= 3.0.0), pkgbuild (>= 99.0)"),
         repos = c(CRAN = bench$repo), args = "--dev",
         said = sprintf("pkgbuild is missing, and the newest the repositories have is 9.9.9, in '%s'",
                        bench$repo)),
    list(name = "--dev and DESCRIPTION's minimum for pkgload",
         fields = list(Imports = "Rcpp (>= 1.0.10), pkgload (>= 99.0)"),
         repos = c(CRAN = bench$repo), args = "--dev",
         said = sprintf("pkgload is missing, and the newest the repositories have is 9.9.9, in '%s'",
                        bench$repo)),
    # A repository that warns as it is read but still lists its packages is
    # read: what it lacks is named, not the warning.
    list(name = "a repository that warns but lists packages",
         fields = list(Imports = "Rcpp (>= 99.0)"), repos = c(CRAN = bench$repo),
         profile = warning_filter,
         said = sprintf("Rcpp %s in '%s' is older than the 99.0 quorvel needs, and the newest the repositories have is %s, in '%s'",
                        rcpp, site, rcpp, bench$repo)),
    # What follows the repository's name is R's own reason.
    list(name = "a repository that cannot be read",
         fields = list(Imports = "Rcpp (>= 1.0.10), qvmissing"),
         repos = c(CRAN = bench$repo, extra = unread),
         said = sprintf("the repository '%s' cannot be read: ", unread), prefix = TRUE))
  for (case in cases) {
    run <- run_setup(case$fields, case$repos, as.character(case$args), as.character(case$profile))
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

test_that("the set-up keeps a package at exactly its minimum, takes the newest of several versions, and reads a repository that warns", {
  skip_if(is.null(source_tree()), "the package's source tree is not at hand: tools/setup.R installs from it")
  bench <- setup_bench()
  # qvold 1.0 is in the old library; qvmulti is in three repositories at 1.0,
  # 3.0 and 2.0; qvbroken fails, so that the set-up stops before it
  # compiles quorvel.
  run <- run_setup(list(Suggests = "testthat (>= 3.0.0), qvold (>= 1.0), qvmulti (>= 2.0), qvbroken"),
                   c(CRAN = bench$repo, bench$multi), profile_lines = warning_filter)
  first <- normalizePath(run$first)
  said <- grep("^qv", run$log, value = TRUE)
  expect_identical(said, c(sprintf("qvmulti is missing: installing the current version into '%s'", first),
                           sprintf("qvbroken is missing: installing the current version into '%s'", first),
                           sprintf("qvbroken is missing, and installing it into '%s' failed", first)))
  expect_false(run$status == 0)
  expect_false(any(grepl("qvold", run$log, fixed = TRUE)))
  expect_identical(list.files(run$first), "qvmulti")
  expect_identical(format(packageVersion("qvmulti", lib.loc = run$first)), "3.0")
  expect_identical(format(packageVersion("qvold", lib.loc = bench$old)), "1.0")
})

test_that("tools/setup.R and tools/run-tests.R run from another folder say where they must run, and name it", {
  root <- source_tree()
  skip_if(is.null(root), "the package's source tree is not at hand: the tools are in it")
  bench <- setup_bench()
  work <- tempfile("elsewhere", tmpdir = bench$work)
  dir.create(work)
  tree <- source_copy(root, c("tools/setup.R", "tools/lib/library.R", "tools/run-tests.R"), work)
  cases <- expand.grid(tool = c("setup.R", "run-tests.R"), from = c(work, file.path(tree, "tools")),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    run <- in_fresh_script(file.path(tree, "tools", cases$tool[i]), wd = cases$from[i],
                           libs = character(), env = c(R_LIBS_USER = file.path(work, "nowhere")))
    log <- run$log
    label <- sprintf("tools/%s from %s", cases$tool[i], cases$from[i])
    expect_false(identical(run$status, 0L), label = paste(label, "exit status"))
    expect_identical(as.vector(log), error_lines(bench, sprintf(
      "tools/%s must run from the package's top folder, the one holding DESCRIPTION; it was run from '%s'",
      cases$tool[i], normalizePath(cases$from[i]))), label = label)
  }
  expect_false(file.exists(file.path(work, "nowhere")))
})

test_that("--dev asks for pkgload 1.4.0 or later beside rlang 1.1.5 or later, and no more beside an older rlang", {
  skip_if(is.null(source_tree()), "the package's source tree is not at hand: tools/setup.R installs from it")
  bench <- setup_bench()
  # Debian's pkgload 1.3.2 beside an rlang of each side of 1.1.5, in a
  # library after the first; qvbroken fails, so that the set-up stops before
  # it compiles quorvel.
  for (rlang in c("1.1.5", "1.1.4")) {
    dev <- file.path(bench$work, paste0("dev-", rlang))
    dir.create(dev)
    made <- file.path(bench$work, paste0("dev-made-", rlang))
    dir.create(made)
    stand_in(made, "rlang", rlang)
    stand_in(made, "pkgload", "1.3.2")
    for (p in c("rlang", "pkgload")) {
      install_stand_in(file.path(made, sprintf("%s_%s.tar.gz", p, if (p == "rlang") rlang else "1.3.2")), dev)
    }
    fields <- list(Suggests = "testthat (>= 3.0.0), qvbroken")
    run <- run_setup(fields, c(CRAN = bench$repo), "--dev", extra_libs = dev)
    first <- normalizePath(run$first)
    said <- grep("^pkgload", run$log, value = TRUE)
    if (rlang == "1.1.5") {
      expect_identical(said, sprintf(
        "pkgload 1.3.2 in '%s' is older than the 1.4.0 that load_all() needs beside rlang 1.1.5: installing the current version into '%s'",
        normalizePath(dev), first))
      expect_identical(format(packageVersion("pkgload", lib.loc = run$first)), "9.9.9")
    } else {
      expect_identical(said, character(), label = "what the set-up said of pkgload beside rlang 1.1.4")
      expect_false(file.exists(file.path(run$first, "pkgload")))
    }
    expect_false(run$status == 0)
    expect_identical(format(packageVersion("pkgload", lib.loc = dev)), "1.3.2")
  }
})

test_that("the set-up stops at once, building nothing, where an older copy in an unwritable library first on R_LIBS would win", {
  root <- source_tree()
  skip_if(is.null(root), "the package's source tree is not at hand: tools/setup.R reads its DESCRIPTION")
  bench <- setup_bench()
  # Root writes where mode bits forbid it: in a user namespace of its own,
  # which maps no user, it does not.
  root_user <- identical(Sys.info()[["effective_user"]], "root")
  prefix <- if (root_user) c("unshare", "-U")
  skip_if(root_user && !nzchar(Sys.which("unshare")), "root, and no unshare to drop its rights")
  # qemu-user, for one, makes no user namespace.
  skip_if(root_user && system2("unshare", c("-U", "true"), stdout = FALSE, stderr = FALSE) != 0,
          "root, and this system makes no user namespace (unshare -U) to drop its rights")
  locked <- file.path(bench$work, "locked")
  dir.create(locked)
  relabelled_copy("Rcpp", locked, "1.0.9")
  Sys.chmod(locked, "555")
  on.exit(Sys.chmod(locked, "755"), add = TRUE)
  started <- proc.time()[["elapsed"]]
  # The repository has Rcpp by its index entry alone: a download would fail.
  run <- run_setup(list(), c(CRAN = bench$repo), libs = locked, prefix = prefix)
  took <- proc.time()[["elapsed"]] - started
  needed <- sub("^.*Rcpp \\(>= ([^)]+)\\).*$", "\\1", read.dcf(file.path(root, "DESCRIPTION"), "Imports"))
  personal <- normalizePath(run$personal, mustWork = FALSE)
  expect_identical(run$log, c(
    sprintf("'%s' is not writable: installing into the personal library '%s'", locked, run$personal),
    error_lines(bench, sprintf(paste(
      "Rcpp 1.0.9 in '%s' is older than the %s quorvel needs, and a new R session finds it",
      "before any copy installed into '%s', the library the set-up can write to: put '%s'",
      "first on R_LIBS, or remove the old copy"),
      normalizePath(locked), needed, run$personal, run$personal))))
  expect_false(run$status == 0)
  expect_identical(list.files(run$personal, all.files = TRUE, no.. = TRUE), character())
  expect_identical(list.files(locked), "Rcpp")
  expect_lt(took, 15)
})

test_that("--dev stops, before it builds quorvel, where the pkgload it leaves cannot load_all() twice in a session", {
  skip_if(is.null(source_tree()), "the package's source tree is not at hand: tools/setup.R installs from it")
  bench <- setup_bench()
  # A pkgload of 1.4.0, whose second load_all() in a session fails, beside
  # rlang 1.1.5, in a library after the first.
  dev <- file.path(bench$work, "dev-twice")
  dir.create(dev)
  made <- file.path(bench$work, "dev-twice-made")
  dir.create(made)
  stand_in(made, "rlang", "1.1.5")
  stand_in(made, "pkgload", "1.4.0",
           code = c("load_all <- function(path, quiet = FALSE) {",
                    "  if (isTRUE(getOption('stand_in_loaded'))) stop('the second load fails', call. = FALSE)",
                    "  options(stand_in_loaded = TRUE)",
                    "}"),
           exports = "load_all")
  for (f in c("rlang_1.1.5.tar.gz", "pkgload_1.4.0.tar.gz")) install_stand_in(file.path(made, f), dev)
  run <- run_setup(list(Suggests = "testthat (>= 3.0.0)"), c(CRAN = bench$repo), "--dev",
                   extra_libs = dev)
  expect_false(run$status == 0)
  expected <- error_lines(bench, sprintf(
    "pkgload 1.4.0 in '%s' cannot load_all() a package twice in one R session beside rlang 1.1.5: the second load fails",
    normalizePath(dev)))
  expect_identical(tail(run$log, length(expected)), expected)
  # pkgbuild came from the repository; quorvel was not built.
  expect_identical(list.files(run$first), "pkgbuild")
})
