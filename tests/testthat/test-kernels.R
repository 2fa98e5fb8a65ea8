# The kernels give the scalar loop's bits: each one this process can run, on
# inputs that separate glibc's builds of exp, at every length and offset; the
# kernel chosen, against base R; and in child processes where glibc runs
# another exp, or the scalar loop is forced.
status <- .Call(quorvel_kernel_status)
run_kernel <- function(x, name) .Call(quorvel_kernel_run, x, name)
vector_kernels <- setdiff(status$runnable, "scalar")

hard_inputs <- suite_hard_inputs()

test_that("the check inputs are the ones the choice uses", {
  expect_length(status$check_inputs, 1104)
  expect_identical(bits(status$check_inputs[1:2]), c("7ff00000000007a2", "7ff8000000000000"))
})

test_that("logit_linkinv_kernel() names one of the kernels this process can run", {
  kernel <- logit_linkinv_kernel()
  expect_type(kernel, "character")
  expect_length(kernel, 1)
  expect_true(kernel %in% status$runnable)
  expect_true(all(status$runnable %in% c("avx2-fma", "avx", "scalar")))
  expect_identical(logit_linkinv_kernel(), kernel)
})

test_that("every kernel this process can run gives the scalar loop's bits", {
  if (length(vector_kernels) == 0) skip("no four-lane kernel can run on this machine")
  scalar <- run_kernel(hard_inputs, "scalar")
  expect_true(same_bits(logit_linkinv(hard_inputs), scalar))
  chosen <- logit_linkinv_kernel()
  for (kernel in vector_kernels) {
    got <- run_kernel(hard_inputs, kernel)
    if (kernel == chosen) {
      expect_true(same_bits(got, scalar), label = kernel)
    } else {
      # A kernel not chosen computes exp as another build of glibc does, and
      # may differ in the last bits from this process's; only where it does
      # not was it eligible. Its saturation and NaN handling are the same.
      differs <- which(got != scalar)
      expect_true(all(abs(hard_inputs[differs]) <= 30), label = kernel)
      expect_lt(length(differs), 1e-3 * length(hard_inputs), label = kernel)
      special <- is.na(hard_inputs) | abs(hard_inputs) > 30
      expect_true(same_bits(got[special], scalar[special]), label = kernel)
    }
  }
})

test_that("every length from 0 to 17 and every offset into the input", {
  if (length(vector_kernels) == 0) skip("no four-lane kernel can run on this machine")
  set.seed(7)
  # Each kind of lane (NaN, saturated, inside) at each position of a group
  # of four.
  pool <- c(nan_payloads[1:3], -31, 31, -Inf, Inf, runif(20, -30, 30), status$check_inputs[1:16])
  pool <- sample(rep(pool, 3))
  wrong <- character()
  for (kernel in vector_kernels) {
    for (n in 0:17) {
      for (offset in 0:5) {
        x <- pool[offset + seq_len(n)]
        if (!same_bits(run_kernel(x, kernel), run_kernel(x, "scalar"))) {
          wrong <- c(wrong, sprintf("%s, n = %d, offset %d", kernel, n, offset))
        }
        if (!same_bits(logit_linkinv(x), run_kernel(x, "scalar"))) {
          wrong <- c(wrong, sprintf("logit_linkinv, n = %d, offset %d", n, offset))
        }
      }
    }
  }
  expect_identical(wrong, character())
  expect_identical(run_kernel(double(), logit_linkinv_kernel()), double())
})

test_that("the chosen kernel gives binomial()$linkinv's bits in this process", {
  expect_true(same_bits(logit_linkinv(hard_inputs), binomial()$linkinv(hard_inputs)))
})

test_that("an unknown kernel, or a malformed call, is an error", {
  cnd <- condition_of(run_kernel(1, "sse9"))
  expect_identical(class(cnd), c("std::invalid_argument", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(cnd), "no kernel named 'sse9'")
  expect_identical(conditionMessage(condition_of(run_kernel(1L, "scalar"))),
                   "x must be a plain double vector")
  expect_identical(conditionMessage(condition_of(run_kernel(1, c("scalar", "avx")))),
                   "the kernel's name must be a single string")
})

test_that("asking for the kernel leaves both heaps as they were", {
  before <- heap_use()
  for (i in 1:2000) logit_linkinv_kernel()
  expect_heaps_flat(before, 2000)
})

# Runs `script` in a new R, with `env` set, that loads the quorvel under
# test; the script reads `input` and leaves its value in `output`. Returns
# that value.
in_child <- function(script, input, env) {
  in_fresh_r(c("args <- commandArgs(TRUE)", "input <- readRDS(args[1])",
               "suppressPackageStartupMessages(library(quorvel))",
               script, "saveRDS(output, args[2])"),
             input, c(quorvel_lib(), .libPaths()), env)
}

child_script <- c(
  "output <- list(kernel = logit_linkinv_kernel(), y = logit_linkinv(input),",
  "  base = binomial()$linkinv(input),",
  "  scalar = .Call(quorvel:::quorvel_kernel_run, input, 'scalar'))")

test_that("where glibc runs its exp without fusions, so does the kernel chosen", {
  if (!"avx2-fma" %in% status$runnable) skip("glibc runs no FMA build of exp on this machine")
  x <- hard_inputs[seq(1, length(hard_inputs), by = 4)]
  child <- in_child(child_script, x, "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2")
  # The child's exp is another build: it differs from this process's.
  expect_false(same_bits(child$base, binomial()$linkinv(x)))
  expect_identical(child$kernel, "avx")
  expect_true(same_bits(child$y, child$base))
  expect_true(same_bits(child$y, child$scalar))
})

test_that("QUORVEL_KERNEL=scalar forces the scalar loop, other values leave the choice", {
  x <- hard_inputs[seq(1, length(hard_inputs), by = 16)]
  forced <- in_child(child_script, x, "QUORVEL_KERNEL=scalar")
  expect_identical(forced$kernel, "scalar")
  expect_true(same_bits(forced$y, logit_linkinv(x)))
  for (value in c("", "avx", "SCALAR")) {
    child <- in_child(child_script, x, paste0("QUORVEL_KERNEL=", value))
    expect_identical(child$kernel, logit_linkinv_kernel(), label = shQuote(value))
    expect_true(same_bits(child$y, logit_linkinv(x)), label = shQuote(value))
  }
})
