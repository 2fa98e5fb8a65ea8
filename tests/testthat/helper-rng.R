# Runs code with .Random.seed removed from the global environment and puts
# the caller's seed back afterwards. Returns whether the seed exists at the end.
seed_written_by <- function(code) {
  old <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(
    if (is.null(old)) {
      suppressWarnings(rm(".Random.seed", envir = globalenv()))
    } else {
      assign(".Random.seed", old, envir = globalenv())
    }
  )
  suppressWarnings(rm(".Random.seed", envir = globalenv()))
  force(code)
  exists(".Random.seed", envir = globalenv(), inherits = FALSE)
}
