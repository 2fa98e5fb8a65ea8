# The unwind tokens the package keeps between calls, as the unexported
# quorvel_token_status() reports them: the pool's depth is the number of
# protected regions open, so it stands at 0 between calls however the calls
# before ended, and the pool grows no deeper than calls have nested. A depth
# left behind by each failing call would grow the pool with it, in C++
# memory that gc() does not see.
token_status <- function() .Call(quorvel_token_status)

# f() under options(warn = 2), where a coercion's warning is an error: a
# jump out of the region, whose token goes with it.
warned <- function(f) {
  old <- options(warn = 2)
  on.exit(options(old))
  f()
}

test_that("the depth counts the protected regions open", {
  logit_linkinv(0)
  expect_identical(token_status()[["pool_depth"]], 0)
  # A call's coercion warns inside its one region.
  inside <- NULL
  withCallingHandlers(logit_linkinv(complex(real = 0, imaginary = 1)), warning = function(w) {
    inside <<- token_status()
    invokeRestart("muffleWarning")
  })
  expect_identical(inside[["pool_depth"]], 1)
  # And a call through the C function, in the region the stock's token
  # opens, which is no level of the pool.
  call_c <- fixture_symbol("downstream.cpp", "downstream_call_c")
  .Call(call_c, 0, 256L, TRUE)
  withCallingHandlers(.Call(call_c, complex(real = 0, imaginary = 1), 256L, TRUE), warning = function(w) {
    inside <<- token_status()
    invokeRestart("muffleWarning")
  })
  expect_identical(inside[c("pool_depth", "stock_in_use")], c(pool_depth = 0, stock_in_use = 1))
})

test_that("failing calls leave the pool's depth where it was, whichever way they fail", {
  call_c <- fixture_symbol("downstream.cpp", "downstream_call_c")
  z <- complex(real = 0, imaginary = 1)
  failures <- list(
    # a C++ exception inside the region
    refused = function() logit_linkinv("a"),
    # jumps: a warning turned into an error, an ALTREP method's error, one
    # nested in warning handlers, and running out of vector memory for the
    # result of an argument of 2^32 + 3 elements (a zero mapping)
    warning = function() warned(function() logit_linkinv(z)),
    altrep = function() logit_linkinv(failing_vector(1, "length")),
    nested = function() nested_in_warnings(3, function() logit_linkinv(failing_vector(1, "dataptr"))),
    memory = function() with_heap_limit(100, logit_linkinv(long_zeros(2^32 + 3))),
    # and through the C function: a refusal (reported in its status, and
    # raised here), and jumps
    c_refused = function() if (.Call(call_c, "a", 256L, TRUE)$status == 2L) stop("refused"),
    c_warning = function() warned(function() .Call(call_c, z, 256L, TRUE)),
    c_altrep = function() .Call(call_c, failing_vector(1, "length"), 256L, TRUE))
  # The fixture maps its zeros with mmap().
  if (.Platform$OS.type == "windows") failures$memory <- NULL
  for (name in names(failures)) {
    # Once first, so that the pool grows as deep as this kind of call nests.
    expect_false(is.null(condition_of(failures[[name]]())), label = name)
    before <- token_status()
    expect_identical(before[["pool_depth"]], 0, label = name)
    rounds <- if (name == "memory") 20 else 500
    for (k in seq_len(rounds)) condition_of(failures[[name]]())
    after <- token_status()
    expect_identical(after[c("pool_depth", "pool_size", "stock_in_use")],
                     before[c("pool_depth", "pool_size", "stock_in_use")], label = name)
  }
  expect_identical(logit_linkinv(c(-31, 0, 31)), c(2.2204460492503126e-16, 0.5, 0.9999999999999998))
})

# The counts, from a pool and a stock emptied by a release between calls. The
# package's entry point prepares its levels of the pool; the C function's
# region tops the stock up to all its slots and prepares one level.
release_tokens <- function() invisible(.Call(quorvel_release_tokens))
counts <- function(depth, size, ready, stock_ready, stock_in_use = 0) {
  c(pool_depth = depth, pool_size = size, pool_ready = ready,
    stock_ready = stock_ready, stock_in_use = stock_in_use)
}
sizes <- token_status()
prepared <- sizes[["call_levels"]]
slots <- sizes[["stock_size"]]

test_that("the ready and total counts between calls, inside a call and after a release", {
  call_c <- fixture_symbol("downstream.cpp", "downstream_call_c")
  z <- complex(real = 0, imaginary = 1)
  # The counts in the coercion's warning handler, inside the call's region;
  # with `release`, after a release made there.
  inside <- function(f, release = FALSE) {
    seen <- NULL
    withCallingHandlers(f(), warning = function(w) {
      if (release) release_tokens()
      seen <<- token_status()
      invokeRestart("muffleWarning")
    })
    seen
  }
  logit_linkinv(0)
  release_tokens()
  steps <- list(
    list("after a release between calls", function() NULL, counts(0, 0, 0, 0)),
    list("after a call", function() logit_linkinv(0), counts(0, prepared, prepared, 0)),
    list("inside a call", function() inside(function() logit_linkinv(z)),
         counts(1, prepared, prepared, 0)),
    list("after a call that jumped", function() condition_of(warned(function() logit_linkinv(z))),
         counts(0, prepared, prepared - 1, 0)),
    list("after the next call", function() logit_linkinv(0), counts(0, prepared, prepared, 0)),
    list("after a call of the C function", function() .Call(call_c, 0, 256L, TRUE),
         counts(0, prepared, prepared, slots)),
    list("inside a call of the C function", function() inside(function() .Call(call_c, z, 256L, TRUE)),
         counts(0, prepared, prepared, slots, 1)),
    list("after a call of the C function that jumped",
         function() condition_of(warned(function() .Call(call_c, z, 256L, TRUE))),
         counts(0, prepared, prepared, slots - 1)),
    list("after its next call", function() .Call(call_c, 0, 256L, TRUE),
         counts(0, prepared, prepared, slots)),
    # A release inside a region keeps the level that region holds, and
    # nothing else; the status then readies the level above for itself.
    list("inside a call, after a release there", function() inside(function() logit_linkinv(z), TRUE),
         counts(1, prepared, 1, 0)),
    list("after that call", function() NULL, counts(0, prepared, 2, 0)),
    list("after the next call, again", function() logit_linkinv(0), counts(0, prepared, prepared, 0)))
  for (step in steps) {
    seen <- step[[2]]()
    if (!is.numeric(seen) || is.null(names(seen))) seen <- token_status()
    expect_identical(seen[names(step[[3]])], step[[3]], label = step[[1]])
  }
})

test_that("releasing the tokens between calls leaves nothing preserved", {
  call_c <- fixture_symbol("downstream.cpp", "downstream_call_c")
  cycle <- function() {
    logit_linkinv(0)
    .Call(call_c, 0, 256L, TRUE)
    release_tokens()
  }
  for (k in 1:100) cycle()
  # Each cycle releases every token of the pool and of the stock: one of
  # them left preserved a cycle is a cons cell and a token, three cells.
  before <- heap_use()
  for (k in 1:1000) cycle()
  expect_heaps_flat(before, 1000)
  logit_linkinv(0)
})
