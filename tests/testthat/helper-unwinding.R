# For the roads R takes through the C++ frames: ALTREP vectors whose methods
# fail (fixtures/altrep_fixture.c), whether an argument is still preserved
# after a call, and a sweep of calls that run out of cons cells, each at a
# later allocation (fixtures/cons_fixture.c). Shared by the tests and
# tools/lib/roads.R. The fixtures are compiled on first use.
# Symbols are kept once looked up: each lookup makes a new symbol object,
# which would show in loops that count cons cells.
fixture_dlls <- new.env()
fixture_symbols <- new.env()
fixture_dll <- function(file) {
  if (is.null(fixture_dlls[[file]])) {
    fixture_dlls[[file]] <- compile_fixture(test_path("fixtures", file))
  }
  fixture_dlls[[file]]
}
fixture_symbol <- function(file, name) {
  key <- paste(file, name)
  if (is.null(fixture_symbols[[key]])) {
    fixture_symbols[[key]] <- getNativeSymbolInfo(name, fixture_dll(file))
  }
  fixture_symbols[[key]]
}

# An ALTREP vector over `payload` (double or integer) whose `what` method
# fails with an R error: "nothing", "length", "dataptr" or "elements".
failing_vector <- function(payload, what) {
  .Call(fixture_symbol("altrep_fixture.c", "failing_vector"), payload,
        match(what, c("nothing", "length", "dataptr", "elements")) - 1L)
}

# A valid seed, made without disturbing the caller's, and two ways a
# .Random.seed can refuse to be written back: locked, or an active binding
# whose setter fails. Each has what sets it up (over a seed that
# with_seed() has put in place) and what undoes it; while it is set up,
# seed_write_error() gives the error that writing the seed back raises.
valid_seed <- local({
  old <- get0(".Random.seed", globalenv(), inherits = FALSE)
  set.seed(7)
  seed <- get(".Random.seed", envir = globalenv())
  if (is.null(old)) rm(".Random.seed", envir = globalenv())
  else assign(".Random.seed", old, envir = globalenv())
  seed
})
unwritable_seeds <- list(
  locked = list(
    setup = function() lockBinding(".Random.seed", globalenv()),
    teardown = function() unlockBinding(".Random.seed", globalenv())),
  read_only = list(
    setup = function() {
      rm(".Random.seed", envir = globalenv())
      makeActiveBinding(".Random.seed", function(value) {
        if (missing(value)) valid_seed else stop("the seed is read-only here")
      }, globalenv())
    },
    teardown = function() rm(".Random.seed", envir = globalenv())))

# Whether the object that make(sentinel) returns is collected once use() has
# had it and it is dropped, that is, whether nothing preserves it any more: a
# finalizer on `sentinel`, an environment the object holds, tells.
collected_after <- function(make, use) {
  state <- new.env()
  state$collected <- FALSE
  local({
    sentinel <- new.env()
    reg.finalizer(sentinel, function(e) state$collected <- TRUE)
    x <- make(sentinel)
    use(x)
  })
  gc(full = TRUE)
  gc(full = TRUE)
  state$collected
}

# Calls the entry point on x = make(sentinel) with the cons heap capped where
# it stands and filled up to `free` cells short of the cap (less what R
# allocates on the way), for free = 0, 1, ... until three calls have
# returned: the allocation that runs out moves through the call, from its
# first to its last. With `depth`, that call is made from inside `depth`
# nested calls, each from a warning handler of the one around it (see
# nested_in_warnings()). `entry`, a NativeSymbolInfo of a `SEXP f(SEXP)`,
# stands in for the entry point. A row for each call: "filler" when the
# filling itself ran out, else "error" with its class and message, beside
# those of R's own error for running out of cons cells under the same cap
# (R names the cap in its message, and the cap moves from call to call), or
# "value" and whether it was `expected`; and whether x was collected
# afterwards.
cons_sweep <- function(make, expected, limit = 300, depth = 0, entry = NULL) {
  fill_then_call <- fixture_symbol("cons_fixture.c", "fill_then_call")
  last_fill_done <- fixture_symbol("cons_fixture.c", "last_fill_done")
  if (is.null(entry)) entry <- getNativeSymbolInfo("quorvel_logit_linkinv", "quorvel")
  attempt <- function(x, free) {
    force(x)
    on.exit(mem.maxNSize(Inf))
    innermost <- function() {
      # Measured here, so that what the nesting allocates is counted in.
      use <- gc(full = TRUE)
      mem.maxNSize(use[1, 3])
      .Call(fill_then_call, entry$address, x, use[1, 3] - use[1, 1] - free)
    }
    out <- tryCatch(nested_in_warnings(depth, innermost), error = identity)
    if (.Call(last_fill_done)) list(out = out, cap = mem.maxNSize()) else NULL
  }
  rows <- list()
  values <- 0
  for (free in 0:limit) {
    got <- NULL
    collected <- collected_after(make, function(x) got <<- attempt(x, free))
    outcome <- if (is.null(got)) "filler" else if (inherits(got$out, "error")) "error" else "value"
    error <- if (outcome == "error") got$out
    rows[[length(rows) + 1]] <- data.frame(
      free = free, outcome = outcome,
      cap = if (outcome == "error") got$cap else NA_real_,
      class = class_of(error), message = message_of(error),
      exact = outcome == "value" && identical(got$out, expected),
      collected = collected)
    values <- values + (outcome == "value")
    if (values == 3) break
  }
  sweep <- do.call(rbind, rows)
  # R's own errors, once the calls are done: R code run between them can
  # change where the later ones run out, as the heap's state carries over.
  sweep$r_class <- NA_character_
  sweep$r_message <- NA_character_
  for (cap in unique(sweep$cap[!is.na(sweep$cap)])) {
    r <- cons_error_under(cap)
    sweep$r_class[sweep$cap %in% cap] <- class_of(r)
    sweep$r_message[sweep$cap %in% cap] <- message_of(r)
  }
  sweep
}

# R's own error for running out of cons cells with the cons heap capped at
# `cap` cells, or NULL where the heap has since grown past it (R raises no
# cap below the heap's size).
cons_error_under <- function(cap) {
  on.exit(mem.maxNSize(Inf))
  gc(full = TRUE)
  mem.maxNSize(cap)
  if (mem.maxNSize() != cap) return(NULL)
  cons_limit_error()
}

# A condition's classes, as one string, and its message; NA for no condition.
class_of <- function(cnd) {
  if (inherits(cnd, "condition")) paste(class(cnd), collapse = " ") else NA_character_
}
message_of <- function(cnd) {
  if (inherits(cnd, "condition")) conditionMessage(cnd) else NA_character_
}

# The value of f(), called `depth` calls of the entry point deep: each call
# is on a complex vector with an imaginary part, whose coercion warns, and the
# warning's handler makes the next call (or, the last, calls f) before it
# muffles the warning. Every call is under way, its protected region open,
# while the ones inside it run.
nested_in_warnings <- function(depth, f) {
  if (depth == 0) return(f())
  value <- NULL
  withCallingHandlers(
    logit_linkinv(complex(real = 0, imaginary = 1)),
    warning = function(w) {
      value <<- nested_in_warnings(depth - 1, f)
      invokeRestart("muffleWarning")
    })
  value
}

# A double vector of n zeros (n may be past 2^31 - 1) whose data is a
# read-only zero mapping, so that it costs no memory however long it is
# (fixtures/long_fixture.c). It holds `keep`, for collected_after(). Only to be
# read: R would copy every element to modify it, or to set its attributes.
long_zeros <- function(n, keep = NULL) {
  .Call(fixture_symbol("long_fixture.c", "long_zeros"), as.double(n), keep)
}

# That a cons_sweep() reached the call at least `errors` times with R's own
# error (the class and message of the one R raised under the same cap),
# every value it returned was exact, and every argument was collected,
# whichever allocation ran out (see rule_holds() in helper-conditions.R).
sweep_parts <- function(sweep, errors = 5) {
  reached <- sweep[sweep$outcome != "filler", ]
  failed <- reached[reached$outcome == "error", ]
  # At least `errors` errors: the count found, up to that many.
  list(errors = part(min(nrow(failed), errors), as.numeric(errors)),
       "R's own errors provoked" = part(anyNA(failed$r_class), FALSE),
       classes = part(failed$class, failed$r_class),
       messages = part(failed$message, failed$r_message),
       values = part(all(reached$exact[reached$outcome == "value"]), TRUE),
       "not collected at" = part(sweep$free[!sweep$collected], integer()))
}
sweep_sound <- function(sweep, errors = 5) rule_holds(sweep_parts(sweep, errors))
expect_sweep_sound <- function(sweep, errors = 5, label = "") {
  expect_rule(sweep_parts(sweep, errors), label)
}
