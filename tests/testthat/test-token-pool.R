# The unwind tokens the package keeps between calls, as the unexported
# quorvel_token_status() reports them: the pool's depth is the number of
# protected regions open, so it stands at 0 between calls however the calls
# before ended, and the pool grows no deeper than calls have nested. A depth
# left behind by each failing call would grow the pool with it, in C++
# memory that gc() does not see.
token_status <- function() .Call(quorvel_token_status)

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
  warned <- function(f) {
    old <- options(warn = 2)
    on.exit(options(old))
    f()
  }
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
