# What every R test of the tools shares, sourced by each from the package's
# top folder:  source("tools/tests/helpers.R")
#
#   check(what, ok)      passes or fails `what` by `ok` (TRUE, or anything else)
#   checks_end()         the closing line "N passed, N failed", and the
#                        test's status: non-zero on any failure
#   run_script(...)      the one way these tests start a tool
#   work_dir()           a new directory of the test's own, removed at exit

checks <- new.env()
checks$passed <- 0L
checks$failed <- 0L
check <- function(what, ok) {
  if (isTRUE(ok)) {
    cat("ok:", what, "\n")
    checks$passed <- checks$passed + 1L
  } else {
    cat("FAILED:", what, "\n")
    checks$failed <- checks$failed + 1L
  }
  invisible(isTRUE(ok))
}
checks_end <- function() {
  unlink(checks$dirs, recursive = TRUE)
  cat(sprintf("%d passed, %d failed\n", checks$passed, checks$failed))
  quit(save = "no", status = if (checks$failed > 0) 1 else 0)
}

# Runs the R script `script` with the arguments `args` in a fresh Rscript
# from the directory `wd`, as a user runs a tool: no site environment file,
# the library path `libs` (R_LIBS) ahead of R's own, the extra environment
# `env`, and `prefix` before it on the command line (taskset -c 0,1, say).
# Killed after `seconds`. Returns its exit status and every line it printed
# (standard output and error together).
run_script <- function(script, args = character(), wd = getwd(), libs = character(),
                       env = character(), prefix = character(), seconds = 600) {
  rscript <- file.path(R.home("bin"), "Rscript")
  command <- c(prefix, rscript, "--no-environ", script, args)
  env <- c(R_LIBS = paste(libs, collapse = .Platform$path.sep), R_TESTS = "", env)
  env <- env[!duplicated(names(env), fromLast = TRUE)]
  r <- processx::run(command[1], command[-1], wd = wd, env = c("current", env),
                     error_on_status = FALSE, stderr_to_stdout = TRUE, timeout = seconds)
  lines <- strsplit(r$stdout, "\n", fixed = TRUE)[[1]]
  list(status = if (isTRUE(r$timeout)) NA_integer_ else r$status, log = lines)
}

# What this R prints for stop(message, call. = FALSE) at the top level of a
# script, line by line.
error_lines <- local({
  said <- NULL
  function(message) {
    if (is.null(said)) {
      script <- tempfile(fileext = ".R")
      writeLines('stop("@", call. = FALSE)', script)
      said <<- run_script(script)$log
      unlink(script)
    }
    parts <- strsplit(said[1], "@", fixed = TRUE)[[1]]
    c(paste0(parts[1], message, if (length(parts) > 1) parts[2]), said[-1])
  }
})

checks$dirs <- character()
reg.finalizer(checks, function(e) unlink(e$dirs, recursive = TRUE), onexit = TRUE)
work_dir <- function() {
  dir <- tempfile("tools-test")
  dir.create(dir)
  dir <- normalizePath(dir)
  checks$dirs <- c(checks$dirs, dir)
  dir
}
