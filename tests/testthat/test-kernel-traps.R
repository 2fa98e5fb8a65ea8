# Floating-point traps a C++ caller unmasks: with any of them on, each kernel
# this process can run gives the scalar loop's bits on every input the
# scalar loop finishes on, where a lane that raised what the scalar loop
# does not would end the process with SIGFPE. Each kernel runs in a child of
# its own, named through QUORVEL_KERNEL, and the scalar loop in another under
# the same tunables, so that both run the same build of glibc's exp.

trap_inputs <- c(
  -30, 30, -31, 31,
  from_bits(c("c03dffffffffffff", "c03e000000000001", "403dffffffffffff", "403e000000000001")),
  -Inf, Inf, NaN, NA, -NaN, nan_payloads,
  1e308, -1e308, .Machine$double.xmax, -.Machine$double.xmax, 709.8, -745.2, 1e300, -1e300,
  0, -0, 1, -1, 0.5, -12.25, 29.75, -29.75, 1e-10, -1e-10,
  2^-54, -2^-54, 2^-55, -2^-55, 1e-200, -1e-200, 1e-300, -1e-300,
  .Machine$double.xmin, -.Machine$double.xmin, 5e-324, -5e-324, 1e-310, -1e-310)

test_that("with floating-point traps unmasked, every kernel gives the scalar loop's bits where the scalar loop finishes", {
  skip_if_not(identical(Sys.info()[["sysname"]], "Linux"), "the fixture unmasks traps with glibc's feenableexcept")
  fixture <- compile_fixture(test_path("fixtures", "trapped_calls.cpp"))
  call <- function(name, ...) .Call(getNativeSymbolInfo(name, fixture), ...)
  if (!call("traps_supported")) skip("this CPU has no trapped floating-point exceptions")
  codes <- call("trap_codes")
  # Each exception alone, and all at once.
  trap_sets <- c(as.list(codes), list(all = Reduce(bitwOr, codes)))
  max_n <- 17
  so <- fixture[["path"]]

  # The scalar loop: what each input raises, and its bits.
  scalar_child <- function(so, x) {
    dll <- dyn.load(so)
    kernel <- quorvel::logit_linkinv_kernel()
    list(kernel = kernel, flags = .Call(getNativeSymbolInfo("raised_flags", dll), x),
         y = .Call(getNativeSymbolInfo("trapped_calls", dll), x, 0L, 1L))
  }
  # A kernel on the inputs the scalar loop finishes on with `traps` on.
  kernel_child <- function(so, x, traps, max_n) {
    dll <- dyn.load(so)
    kernel <- quorvel::logit_linkinv_kernel()
    list(kernel = kernel, y = .Call(getNativeSymbolInfo("trapped_calls", dll), x, traps, max_n))
  }
  # Element indices of trapped_calls()'s results, for m inputs.
  call_indices <- function(m) {
    unlist(lapply(seq_len(max_n), function(n) lapply(seq_len(m) - 1, function(s) (s + seq_len(n) - 1) %% m + 1)))
  }
  # The kernel without fusions runs where glibc's exp makes none.
  kernel_env <- function(kernel) {
    c(QUORVEL_KERNEL = kernel,
      GLIBC_TUNABLES = if (kernel == "avx" && logit_linkinv_kernel() != "avx") "glibc.cpu.hwcaps=-AVX2" else "")
  }
  runnable <- .Call(quorvel_kernel_status)$runnable
  kernels <- setdiff(runnable, "scalar")
  if (length(kernels) == 0) skip("no vector kernel can run on this machine")
  for (kernel in kernels) {
    env <- kernel_env(kernel)
    scalar <- in_fresh_process(scalar_child, list(so = so, x = trap_inputs),
                               env = c(env, QUORVEL_KERNEL = "scalar"))
    expect_identical(scalar$kernel, "scalar")
    admitted <- lapply(trap_sets, function(traps) bitwAnd(scalar$flags, traps) == 0)
    args <- lapply(names(trap_sets), function(name) {
      list(so = so, x = trap_inputs[admitted[[name]]], traps = trap_sets[[name]], max_n = max_n)
    })
    children <- in_fresh_processes(kernel_child, args, envs = list(env))
    for (i in seq_along(trap_sets)) {
      label <- paste(kernel, "with", names(trap_sets)[i], "unmasked")
      child <- children[[i]]
      expect_identical(child$status, 0L, label = paste(label, ": exit status"))
      if (!child$returned) next
      expect_identical(child$output$kernel, kernel, label = label)
      expected <- scalar$y[admitted[[i]]][call_indices(sum(admitted[[i]]))]
      expect_true(same_bits(child$output$y, expected), label = label)
    }
  }
  # The scalar loop finishes on the values beyond the cutoffs with every
  # trap on, so that each kernel met them above.
  expect_true(all(admitted$all[trap_inputs %in% c(-Inf, Inf, -31, 31, 1e308, -1e308)]))
})
