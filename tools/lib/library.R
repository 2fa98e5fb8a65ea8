# The library that tools/setup.R and bench/run.R install into: the first in
# .libPaths() when it is writable, otherwise the user's personal library
# (R_LIBS_USER), created if missing, as an interactive install.packages()
# would offer. Prints where it installs when that is not the default.
install_library <- function() {
  lib <- .libPaths()[1]
  if (file.access(lib, 2) == 0) return(lib)
  user <- path.expand(strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep)[[1]][1])
  if (is.na(user) || !nzchar(user)) {
    stop("'", lib, "' is not writable and R_LIBS_USER is not set", call. = FALSE)
  }
  if (!dir.exists(user) && !dir.create(user, recursive = TRUE)) {
    stop("cannot create the personal library '", user, "'", call. = FALSE)
  }
  if (file.access(user, 2) != 0) {
    stop("neither '", lib, "' nor '", user, "' is writable", call. = FALSE)
  }
  .libPaths(c(user, .libPaths()))
  message("'", lib, "' is not writable: installing into the personal library '", user, "'")
  user
}
