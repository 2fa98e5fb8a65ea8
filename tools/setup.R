# Installs what the package and its tests need from the CRAN mirror set in
# options("repos"), then the package itself from this source tree, and shows
# it at work, naming the library it went into. Run from the package's top
# folder (the repository root):  Rscript tools/setup.R
#
# What is needed, and from which version on, is read from DESCRIPTION: a
# package that is missing, or older than DESCRIPTION asks, gets the current
# version. Everything goes into the first library on the library path, where
# it comes before any older copy, or into the personal library when that one
# is not writable (see tools/lib/library.R). Where the repositories cannot meet a
# minimum, or cannot be read, it says so and installs nothing.
#
#   Rscript tools/setup.R --dev   also installs pkgbuild and pkgload, with
#                                 which testthat::test_local() and
#                                 devtools::test() load the package from its
#                                 sources: a pkgload that can load_all()
#                                 twice in a session beside the rlang R
#                                 loads (1.4.0 or later beside rlang 1.1.5
#                                 or later), checked by loading a
#                                 throwaway package twice in a new session
#
# Before it fetches or builds anything it looks up which copy of each
# package a new R session loads, and stops at once where a copy it installed
# would not be that one.

# Everything below reads this folder's DESCRIPTION and tools/.
if (!file.exists("DESCRIPTION") || !file.exists(file.path("tools", "lib", "library.R"))) {
  stop("tools/setup.R must run from the package's top folder, the one holding DESCRIPTION; ",
       "it was run from '", getwd(), "'", call. = FALSE)
}
flags <- commandArgs(TRUE)
unknown <- setdiff(flags, "--dev")
if (length(unknown)) {
  stop("unknown option '", unknown[1], "': the one option is --dev, which also installs ",
       "pkgbuild and pkgload (for testthat::test_local() and devtools::test())", call. = FALSE)
}
dev <- "--dev" %in% flags
source("tools/lib/library.R")

# Each package DESCRIPTION names, with the least version it accepts
# (package_version("0.0") where it names none); a package named in several
# fields gets the highest of its minimums. A requirement this cannot read
# stops it, naming the file and the field: R's own error for a version such
# as "1.0.x" names neither.
requirements <- function(file = "DESCRIPTION") {
  fields <- read.dcf(file, c("Depends", "Imports", "LinkingTo", "Suggests"))[1, ]
  fields <- fields[!is.na(fields)]
  entries <- lapply(fields, function(text) {
    entry <- trimws(gsub("[[:space:]]+", " ", strsplit(text, ",")[[1]]))
    entry[nzchar(entry)]
  })
  field <- rep(names(entries), lengths(entries))
  entries <- unlist(entries, use.names = FALSE)
  pattern <- "^([[:alnum:].]+) ?(\\( ?>= ?([^) ]+) ?\\))?$"
  bad <- which(!grepl(pattern, entries))
  if (length(bad)) {
    stop(file, "'s ", field[bad[1]], " field names '", entries[bad[1]],
         "', which is neither 'name' nor 'name (>= version)'", call. = FALSE)
  }
  name <- sub(pattern, "\\1", entries)
  version <- sub(pattern, "\\3", entries)
  version[!nzchar(version)] <- "0.0"
  malformed <- which(is.na(package_version(version, strict = FALSE)))
  if (length(malformed)) {
    stop(file, "'s ", field[malformed[1]], " field asks for '", entries[malformed[1]],
         "', and '", version[malformed[1]], "' is not a version number", call. = FALSE)
  }
  minimum <- lapply(split(version, name), function(v) max(package_version(v)))
  minimum[unique(name)]
}

# The version of each package that a new R session finds first, and the
# library it finds it in (NA for both where it finds none). A new process,
# so that what is already loaded here plays no part, and the library path is
# the one every later session starts with.
found_first <- function(packages) {
  script <- tempfile("found", fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    'for (p in commandArgs(TRUE)) {',
    '  path <- find.package(p, quiet = TRUE)[1]',
    '  lib <- if (is.na(path)) NA else dirname(path)',
    '  version <- if (is.na(path)) NA else format(packageVersion(p, lib.loc = lib))',
    '  writeLines(paste(p, version, lib, sep = "\\t"))',
    '}',
    'writeLines(paste(c(".libPaths()", .libPaths()), collapse = "\\t"))'), script)
  lines <- system2(file.path(R.home("bin"), "Rscript"), shQuote(c(script, packages)),
                   stdout = TRUE)
  if (!is.null(attr(lines, "status"))) {
    stop("a new R session could not look up ", paste(packages, collapse = ", "), call. = FALSE)
  }
  # Only the script's own lines: a profile may print too.
  parts <- Filter(function(part) length(part) == 3 && part[1] %in% packages,
                  strsplit(lines, "\t", fixed = TRUE))
  found <- data.frame(version = vapply(parts, `[`, "", 2),
                      lib = vapply(parts, `[`, "", 3),
                      row.names = vapply(parts, `[`, "", 1))
  found[found == "NA"] <- NA
  found <- found[packages, ]
  # The libraries that session looks in, in order.
  paths <- Filter(function(part) part[1] == ".libPaths()", strsplit(lines, "\t", fixed = TRUE))
  attr(found, "paths") <- if (length(paths)) normalizePath(paths[[1]][-1]) else character()
  found
}

# The packages whose first copy is missing or older than its minimum.
short_of <- function(found, minimum) {
  ok <- vapply(rownames(found), function(p) {
    !is.na(found[p, "version"]) && package_version(found[p, "version"]) >= minimum[[p]]
  }, logical(1))
  rownames(found)[!ok]
}

# Why a package needs more than DESCRIPTION asks, where it does: the
# package's name, and a few words in place of " quorvel needs".
because <- list()

describe <- function(p, found, minimum) {
  if (is.na(found[p, "version"])) return(paste0(p, " is missing"))
  paste0(p, " ", found[p, "version"], " in '", found[p, "lib"], "' is older than the ",
         format(minimum[[p]]), if (is.null(because[[p]])) " quorvel needs" else because[[p]])
}

# Stops, before anything is fetched or built, where a copy installed into
# `lib` would not be the one a new R session loads: an older copy in a
# library ahead of it on the library path would still win.
check_ahead <- function(wanted, found, minimum, lib) {
  paths <- attr(found, "paths")
  at <- match(normalizePath(lib), paths)
  for (p in wanted) {
    if (is.na(found[p, "lib"])) next
    ahead <- match(normalizePath(found[p, "lib"]), paths)
    if (is.na(at) || (!is.na(ahead) && ahead < at)) {
      stop(describe(p, found, minimum), ", and a new R session finds it before any copy ",
           "installed into '", lib, "', the library the set-up can write to: put '", lib,
           "' first on R_LIBS, or remove the old copy", call. = FALSE)
    }
  }
}

# What the repositories of options("repos") offer: available.packages(), with
# the repository each row came from. Each repository is read on its own, so
# that one whose index cannot be read is named; R itself only warns there,
# or fails with a bare read.dcf() error.
offered <- function(repos = getOption("repos")) {
  if (!length(repos)) stop("options('repos') names no repository to install from", call. = FALSE)
  if ("@CRAN@" %in% repos) {
    stop("options('repos') sets no CRAN mirror: choose one with chooseCRANmirror(), ",
         "or set one in ~/.Rprofile with options(repos = c(CRAN = URL)), URL the mirror's address",
         call. = FALSE)
  }
  tables <- lapply(unname(repos), function(repo) {
    # The first of what R said: what comes after it follows from it.
    problem <- NULL
    table <- withCallingHandlers(
      tryCatch(available.packages(repos = repo), error = function(e) {
        problem <<- c(problem, conditionMessage(e))
        NULL
      }),
      warning = function(w) {
        problem <<- c(problem, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    if (is.null(table) || (!is.null(problem) && nrow(table) == 0)) {
      stop("the repository '", repo, "' cannot be read: ",
           gsub("[[:space:]]+", " ", problem[1]), call. = FALSE)
    }
    cbind(table, From = rep(repo, nrow(table)))
  })
  do.call(rbind, tables)
}

# Stops, before anything is installed, where the repositories cannot bring a
# package up to its minimum.
check_offered <- function(wanted, found, minimum, available, repos = getOption("repos")) {
  for (p in wanted) {
    rows <- available[available[, "Package"] == p, , drop = FALSE]
    if (nrow(rows) == 0) {
      stop(describe(p, found, minimum), ", and none of the repositories ",
           paste0("'", repos, "'", collapse = ", "), " has it",
           call. = FALSE)
    }
    versions <- package_version(rows[, "Version"])
    best <- which(versions == max(versions))[1]
    if (versions[[best]] < minimum[[p]]) {
      stop(describe(p, found, minimum), ", and the newest the repositories have is ",
           rows[best, "Version"], ", in '", rows[best, "From"], "'", call. = FALSE)
    }
  }
}

minimum <- requirements()
# R itself is not a package to install.
# ([[ ]], as $ would take "Rcpp" for a missing "R".)
if (!is.null(minimum[["R"]])) {
  if (getRversion() < minimum[["R"]]) {
    stop("quorvel needs R ", minimum[["R"]], " or later; this is R ", getRversion(), call. = FALSE)
  }
  minimum[["R"]] <- NULL
}
# testthat::test_local() and devtools::test() load the package from its
# sources, through pkgload, which builds its code through pkgbuild.
if (dev) {
  for (p in c("pkgbuild", "pkgload")) {
    if (is.null(minimum[[p]])) minimum[[p]] <- package_version("0.0")
  }
}

lib <- install_library()
found <- found_first(c(names(minimum), if (dev) "rlang"))
# pkgload before 1.4.0 unlocks namespaces through rlang's env_unlock(),
# which rlang 1.1.5 made defunct: beside such an rlang, the second
# load_all() of a session fails.
if (dev && !is.na(found["rlang", "version"]) &&
    package_version(found["rlang", "version"]) >= "1.1.5" && minimum[["pkgload"]] < "1.4.0") {
  minimum[["pkgload"]] <- package_version("1.4.0")
  because[["pkgload"]] <- paste0(" that load_all() needs beside rlang ", found["rlang", "version"])
}
paths <- attr(found, "paths")
found <- found[names(minimum), ]
attr(found, "paths") <- paths
wanted <- short_of(found, minimum)
if (length(wanted)) {
  check_ahead(wanted, found, minimum, lib)
  available <- offered()
  check_offered(wanted, found, minimum, available)
  for (p in wanted) {
    message(describe(p, found, minimum), ": installing the current version into '", lib, "'")
  }
  install.packages(wanted, lib = lib,
                   available = available[, colnames(available) != "From", drop = FALSE])
  # install.packages() only warns when a package fails to install; and a
  # copy in the personal library comes after any in an R_LIBS library.
  found <- found_first(names(minimum))
  still <- short_of(found, minimum)
  for (p in still) {
    there <- tryCatch(packageVersion(p, lib.loc = lib), error = function(e) NULL)
    message(describe(p, found, minimum), if (!is.null(there) && there >= minimum[[p]]) {
      paste0(", and a new R session finds it before the ", there, " installed into '",
             lib, "': put '", lib, "' first on R_LIBS, or remove the old copy")
    } else {
      paste0(", and installing it into '", lib, "' failed")
    })
  }
  if (length(still)) stop("the packages quorvel needs are not in place", call. = FALSE)
}

# What --dev leaves must do what it is for: a new R session loads a
# throwaway package from its sources twice, as a contributor's session
# does after an edit.
load_all_twice <- function() {
  dir <- tempfile("load-all")
  package <- file.path(dir, "loadalltwice")
  dir.create(file.path(package, "R"), recursive = TRUE)
  on.exit(unlink(dir, recursive = TRUE))
  writeLines(c("Package: loadalltwice", "Version: 0.0.1", "Title: Loaded Twice",
               "Description: Loaded twice by the set-up.", "Author: quorvel's set-up",
               "Maintainer: quorvel's set-up <setup@example.org>", "License: GPL-2"),
             file.path(package, "DESCRIPTION"))
  writeLines("export(twice)", file.path(package, "NAMESPACE"))
  writeLines("twice <- function() TRUE", file.path(package, "R", "twice.R"))
  script <- file.path(dir, "twice.R")
  writeLines(c("path <- commandArgs(TRUE)[1]",
               "for (i in 1:2) pkgload::load_all(path, quiet = TRUE)",
               "stopifnot(isTRUE(twice()))"), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), shQuote(c(script, package)),
                                  stdout = TRUE, stderr = TRUE))
  if (is.null(attr(out, "status"))) return(invisible())
  versions <- found_first(c("pkgload", "rlang"))
  # R's reason: rlang's own line ("! ...") where rlang raised it.
  said <- sub("^! ", "", grep("^! ", out, value = TRUE))
  if (!length(said)) said <- sub("^Error[^:]*: *", "", grep("^Error", out, value = TRUE))
  stop(sprintf("pkgload %s in '%s' cannot load_all() a package twice in one R session beside rlang %s: %s",
               versions["pkgload", "version"], versions["pkgload", "lib"],
               versions["rlang", "version"],
               if (length(said) && nzchar(said[1])) trimws(said[1]) else "it failed"), call. = FALSE)
}
if (dev) load_all_twice()

status <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "INSTALL", "--preclean", "-l", shQuote(lib), "."))
if (status != 0) stop("installing quorvel failed", call. = FALSE)

# The package at work, from the library it went into, which is named
# whether or not it is the default one: each value to 7 digits, which round
# 1 - 9.4e-14 to 1, and in hexadecimal, to the last bit; and whether it has
# the bits of binomial()$linkinv(x).
library(quorvel, lib.loc = lib)
x <- c(-Inf, -31, -30, -1, 0, 1, 30, 31, Inf, NA)
mu <- logit_linkinv(x)
base <- binomial()$linkinv(x)
attributes(base) <- NULL
cat(sprintf("quorvel %s is installed in '%s'. At work, to 7 digits and in hexadecimal:\n",
            packageVersion("quorvel", lib.loc = lib), lib))
print(data.frame(x = x, `logit_linkinv(x)` = vapply(mu, format, "", digits = 7),
                 `every bit, in hexadecimal` = sprintf("%a", mu),
                 `binomial()$linkinv(x)` =
                   ifelse(vapply(seq_along(x), function(i) identical(mu[i], base[i]), NA),
                          "same bits", "differs"),
                 check.names = FALSE),
      row.names = FALSE)
