# The guard around the entry point, driven by a fixture whose bodies throw
# what the real entry point cannot.
fixture <- compile_fixture(test_path("fixtures", "guard_fixture.cpp"))
guarded <- function(kind, arg = NULL) {
  .Call(fixture$fixture_guarded, as.integer(kind), arg)
}

test_that("a body that returns passes its value through", {
  expect_identical(guarded(0), 42L)
})

test_that("std::exception and its subclasses become C++Error conditions", {
  cases <- list(
    list(kind = 1, class = "std::runtime_error", message = "runtime failure"),
    list(kind = 2, class = "(anonymous namespace)::custom_error", message = "custom failure"),
    list(kind = 5, class = "std::range_error", message = "after allocating", arg = 10L)
  )
  for (case in cases) {
    cnd <- condition_of(guarded(case$kind, case$arg))
    expect_identical(class(cnd), c(case$class, "C++Error", "error", "condition"))
    expect_identical(names(unclass(cnd)), c("message", "call", "cppstack"))
    expect_identical(conditionMessage(cnd), case$message)
    expect_null(cnd$cppstack)
  }
})

test_that("anything else becomes the plain unknown-reason error", {
  cnd <- condition_of(guarded(3))
  expect_identical(class(cnd), c("simpleError", "error", "condition"))
  expect_identical(conditionMessage(cnd), "c++ exception (unknown reason)")
})

test_that("a stop() defined in the global environment is not the one called", {
  assign("stop", function(...) "masked", envir = globalenv())
  on.exit(rm("stop", envir = globalenv()))
  expect_error(guarded(1), "^runtime failure$", class = "std::runtime_error")
  expect_error(guarded(3), "^c\\+\\+ exception \\(unknown reason\\)$")
})

test_that("an interrupt is handed to R and never becomes an error", {
  expect_identical(
    tryCatch(guarded(4), interrupt = function(c) "interrupted", error = function(e) "error"),
    "interrupted")
  # With interrupts suspended, R only records it and the call returns NULL;
  # the interrupt is delivered at R's next check, here in Sys.sleep().
  returned <- "not set"
  outcome <- tryCatch({
    suspendInterrupts(returned <- guarded(4))
    Sys.sleep(0.01)
    "not delivered"
  }, interrupt = function(c) "interrupted")
  expect_null(returned)
  expect_identical(outcome, "interrupted")
})

test_that("an R error in a protected call is R's own, after C++ clean-up", {
  cnd <- condition_of(guarded(6, 10L))
  expect_identical(class(cnd), c("simpleError", "error", "condition"))
  expect_identical(conditionMessage(cnd), "R error 7")

  # Each failing call held 40 MB through a handle; none of it may stay.
  for (kind in c(5, 6)) {
    guarded_quietly <- function() try(guarded(kind, 5e6L), silent = TRUE)
    guarded_quietly()
    before <- heap_use()
    for (i in 1:50) guarded_quietly()
    expect_heaps_flat(before, 50, label = paste("kind", kind))
  }
})

test_that("protected calls nest, and an inner jump does not disturb the outer call", {
  # Evaluated in the global environment, so the routine goes in as a value.
  inner <- bquote(tryCatch(.Call(.(fixture$fixture_guarded), 6L, 1L),
                           error = function(e) conditionMessage(e)))
  expect_identical(guarded(7, inner), "R error 7")

  # The outer call jumps after an inner one has used and returned its token.
  outer_fails <- bquote({ .(inner); stop("outer failure") })
  cnd <- condition_of(guarded(7, outer_fails))
  expect_identical(conditionMessage(cnd), "outer failure")

  # And everything still works afterwards.
  expect_identical(guarded(7, quote(1 + 1)), 2)
  expect_identical(logit_linkinv(0), 0.5)
})
