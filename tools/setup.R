# Installs what the package and its tests need from the CRAN mirror set in
# options("repos"), then the package itself from this source tree, and shows
# it at work. Run from the repository root:  Rscript tools/setup.R
#
# Everything goes into the default library, or into the personal library when
# the default one is not writable (see tools/library.R).
source("tools/library.R")
lib <- install_library()
needed <- c("Rcpp", "testthat")
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) install.packages(missing, lib = lib)

status <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "INSTALL", "--preclean", "-l", shQuote(lib), "."))
if (status != 0) stop("installing quorvel failed")

library(quorvel)
eta <- c(-Inf, -31, -30, -1, 0, 1, 30, 31, Inf, NA)
print(data.frame(eta = eta, mu = logit_linkinv(eta)), digits = 17)
