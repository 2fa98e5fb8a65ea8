# Installs what the package and its tests need from the CRAN mirror set in
# options("repos"), then the package itself from this source tree, and shows
# it at work. Run from the repository root:  Rscript tools/setup.R
#
# What is needed, and from which version on, is read from DESCRIPTION: a
# package that is missing, or older than DESCRIPTION asks, gets the current
# version. Everything goes into the first library on the library path, where
# it comes before any older copy, or into the personal library when that one
# is not writable (see tools/library.R).
source("tools/library.R")

# Each package DESCRIPTION names, with the least version it accepts
# (package_version("0.0") where it names none); a package named in several
# fields gets the highest of its minimums.
requirements <- function(file = "DESCRIPTION") {
  fields <- read.dcf(file, c("Depends", "Imports", "LinkingTo", "Suggests"))
  entries <- trimws(unlist(strsplit(fields[!is.na(fields)], ",")))
  entries <- entries[nzchar(entries)]
  pattern <- "^([[:alnum:].]+)[[:space:]]*(\\([[:space:]]*>=[[:space:]]*([^)[:space:]]+)[[:space:]]*\\))?$"
  bad <- entries[!grepl(pattern, entries)]
  if (length(bad)) {
    stop("cannot read the requirement '", bad[1], "' in ", file,
         " (only 'name' and 'name (>= version)' are understood)", call. = FALSE)
  }
  name <- sub(pattern, "\\1", entries)
  version <- sub(pattern, "\\3", entries)
  version[!nzchar(version)] <- "0.0"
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
    '}'), script)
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
  found[packages, ]
}

# The packages whose first copy is missing or older than its minimum.
short_of <- function(found, minimum) {
  ok <- vapply(rownames(found), function(p) {
    !is.na(found[p, "version"]) && package_version(found[p, "version"]) >= minimum[[p]]
  }, logical(1))
  rownames(found)[!ok]
}

describe <- function(p, found, minimum) {
  if (is.na(found[p, "version"])) return(paste0(p, " is missing"))
  paste0(p, " ", found[p, "version"], " in '", found[p, "lib"], "' is older than the ",
         format(minimum[[p]]), " quorvel needs")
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

lib <- install_library()
found <- found_first(names(minimum))
wanted <- short_of(found, minimum)
if (length(wanted)) {
  for (p in wanted) {
    message(describe(p, found, minimum), ": installing the current version into '", lib, "'")
  }
  install.packages(wanted, lib = lib)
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
      paste0(": installing a newer one into '", lib, "' failed")
    })
  }
  if (length(still)) stop("the packages quorvel needs are not in place", call. = FALSE)
}

status <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "INSTALL", "--preclean", "-l", shQuote(lib), "."))
if (status != 0) stop("installing quorvel failed")

library(quorvel, lib.loc = lib)
eta <- c(-Inf, -31, -30, -1, 0, 1, 30, 31, Inf, NA)
print(data.frame(eta = eta, mu = logit_linkinv(eta)), digits = 17)
