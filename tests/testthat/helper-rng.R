# Evaluates code with .Random.seed set to `seed` in the global environment
# (removed when NULL) and puts the caller's seed back afterwards. Returns the
# value of code and whether a seed existed when it had run.
with_seed <- function(seed, code) {
  old <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  set <- function(value) {
    if (is.null(value)) {
      suppressWarnings(rm(".Random.seed", envir = globalenv()))
    } else {
      assign(".Random.seed", value, envir = globalenv())
    }
  }
  on.exit(set(old))
  set(seed)
  value <- code
  list(value = value,
       seed_exists = exists(".Random.seed", envir = globalenv(), inherits = FALSE))
}

# Whether code writes .Random.seed back when it starts without one.
seed_written_by <- function(code) {
  with_seed(NULL, code)$seed_exists
}
