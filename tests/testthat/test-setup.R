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
