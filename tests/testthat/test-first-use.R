# When the choice of kernel is made, and on which thread: on R's, when the
# package is loaded or when the header looks up the plain-doubles function,
# so that worker threads that make the first calls neither read the
# environment while R's thread changes it nor leave a forked child waiting
# for a choice that its parent's worker was making (fixtures/first_use.cpp,
# with a slow exp preloaded for the fork). Each case in fresh processes,
# many times over, since a race shows only in some of them.
first_use <- compile_fixture(test_path("fixtures", "first_use.cpp"), threads = TRUE)
small_stack <- compile_fixture(test_path("fixtures", "small_stack.c"), threads = TRUE)
hard_inputs <- suite_hard_inputs()
child_x <- hard_inputs[seq(1, length(hard_inputs), by = 16)]
libs <- c(quorvel_lib(), .libPaths())
quorvel_so <- quorvel_shared_object()
on_linux <- identical(Sys.info()[["sysname"]], "Linux")

# How the quorvel under test comes into a child before the fixture's lookup:
# by the lookup itself, which loads the namespace, or by dyn.load() of the
# shared object alone, so that only the header's lookup can make the choice.
load_routes <- c(lookup = FALSE, shared_object = TRUE)

# What a child's sessions came to: "ok", or what went wrong.
outcomes <- function(children, check) {
  vapply(children, function(child) {
    if (child$status != 0 || is.null(child$output)) {
      return(paste0("exit status ", child$status, ": ", paste(child$log, collapse = " | ")))
    }
    if (check(child$output)) "ok" else "wrong output"
  }, "")
}

test_that("8 workers a few milliseconds after the lookup, while R's thread sets 3,000 variables: every session survives", {
  session <- function(fixture, so, x, load) {
    dll <- dyn.load(fixture)
    if (load) dyn.load(so)
    vars <- as.list(setNames(rep("set", 3000), sprintf("QUORVEL_FIRST_USE_%04d", 1:3000)))
    invisible(.Call(dll$late_start, x, 8L, 3))
    do.call(Sys.setenv, vars)
    y <- .Call(dll$late_join)
    list(y = y, base = binomial()$linkinv(x), namespace = "quorvel" %in% loadedNamespaces())
  }
  sessions <- 15
  inputs <- lapply(rep(load_routes, each = sessions), function(load) {
    list(fixture = first_use[["path"]], so = quorvel_so, x = child_x, load = load)
  })
  children <- in_fresh_processes(session, inputs, libs)
  result <- outcomes(children, function(out) same_bits(out$y, out$base))
  expect_identical(result, rep("ok", length(inputs)))
  # Where the shared object came alone, the namespace stayed unloaded: the
  # header's lookup made the choice.
  namespaces <- vapply(children, function(child) isTRUE(child$output$namespace), NA)
  expect_identical(namespaces, rep(c(TRUE, FALSE), each = sessions))
})

test_that("a fork while a worker makes its first call, with a slow exp: the child finishes", {
  skip_if_not(on_linux, "LD_PRELOAD is the dynamic linker's of Linux")
  slow_so <- build_preload(test_path("fixtures", "slow_exp.c"))
  preload <- c(LD_PRELOAD = trimws(paste(Sys.getenv("LD_PRELOAD"), slow_so)))
  session <- function(fixture, so, x, load) {
    dll <- dyn.load(fixture)
    if (load) dyn.load(so)
    result <- .Call(dll$fork_during_use, x, 5, 10)
    c(result, list(base = binomial()$linkinv(x),
                   choice = .Call(getNativeSymbolInfo("quorvel_kernel_status", "quorvel"))$choice_seconds))
  }
  sessions <- 4
  # Few inputs: the base function calls the slow exp on each.
  inputs <- lapply(rep(load_routes, each = sessions), function(load) {
    list(fixture = first_use[["path"]], so = quorvel_so, x = child_x[1:500], load = load)
  })
  children <- in_fresh_processes(session, inputs, libs, list(preload))
  result <- outcomes(children, function(out) {
    !is.null(out$child) && same_bits(out$child, out$base) && same_bits(out$worker, out$base)
  })
  expect_identical(result, rep("ok", length(inputs)))
  # The exp was slow enough that a worker's first use would have outlasted
  # the 5 milliseconds before the fork.
  choice <- vapply(children, function(child) if (is.null(child$output)) NA_real_ else child$output$choice, 0)
  expect_true(all(choice > 0.02), label = paste(choice, collapse = ", "))
})

test_that("a first use on a worker, the function found by its symbol alone, makes the automatic choice and reads no environment", {
  automatic <- setdiff(kernels_passing_check(), "scalar")
  if (length(automatic) == 0) skip("the automatic choice here is the scalar loop, which QUORVEL_KERNEL would give too")
  session <- function(so, small_stack, fixture, x, header) {
    so <- dyn.load(so)
    if (header) {
      # The header's lookup, on R's thread, reads it.
      fixture <- dyn.load(fixture)
      invisible(.Call(fixture$late_start, x, 2L, 0))
      y <- .Call(fixture$late_join)
    } else {
      # No lookup of the header's: the first use is the worker's.
      y <- .Call(dyn.load(small_stack)$small_stack_linkinv, x, 2^20)
    }
    list(y = y, base = binomial()$linkinv(x),
         kernel = .Call(getNativeSymbolInfo("quorvel_logit_linkinv_kernel", so)))
  }
  inputs <- lapply(c(symbol = FALSE, header = TRUE), function(header) {
    list(so = quorvel_so, small_stack = small_stack[["path"]], fixture = first_use[["path"]],
         x = child_x, header = header)
  })
  children <- in_fresh_processes(session, inputs, libs, list(c(QUORVEL_KERNEL = "scalar")))
  expect_identical(outcomes(children, function(out) same_bits(out$y, out$base)), c("ok", "ok"))
  expect_identical(vapply(children, function(child) child$output$kernel, ""),
                   c(automatic[[1]], "scalar"))
})
