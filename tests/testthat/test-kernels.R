# The kernels give the scalar loop's bits: each one this process can run, on
# inputs that separate glibc's builds of exp, at every length and offset; the
# kernel chosen, against base R; and in child processes where glibc runs
# another exp, an exp of the child's own is preloaded, tunables disable CPU
# features, or the scalar loop is forced. Which kernel a machine should get
# is told from the system itself (the CPU's flags, glibc's version), not from
# the package.
status <- .Call(quorvel_kernel_status)
run_kernel <- function(x, name) .Call(quorvel_kernel_run, x, name)
# Where two double vectors of one length differ in their bits.
bits_differ <- function(x, y) {
  which(colSums(matrix(writeBin(x, raw()) != writeBin(y, raw()), 8)) > 0)
}
vector_kernels <- setdiff(status$runnable, "scalar")

hard_inputs <- suite_hard_inputs()

# Runs `script` in a new R, with `env` set, that loads the quorvel under
# test; the script reads `input` and leaves its value in `output`. Returns
# that value.
in_child <- function(script, input, env) {
  in_fresh_r(c("args <- commandArgs(TRUE)", "input <- readRDS(args[1])",
               "suppressPackageStartupMessages(library(quorvel))",
               script, "saveRDS(output, args[2], compress = FALSE)"),
             input, c(quorvel_lib(), .libPaths()), env)
}

# What a child makes of `input`: its kernel, the kernels it can run, its
# base function's results and its own, and whether the scalar loop and the
# transform gave the base function's bits there.
child_script <- c(
  "same_bits <- function(x, y) identical(writeBin(x, raw()), writeBin(y, raw()))",
  "base <- binomial()$linkinv(input)",
  "y <- logit_linkinv(input)",
  "output <- list(kernel = logit_linkinv_kernel(),",
  "  runnable = .Call(quorvel:::quorvel_kernel_status)$runnable,",
  "  y = y, base = base, y_is_base = same_bits(y, base),",
  "  scalar_is_base = same_bits(.Call(quorvel:::quorvel_kernel_run, input, 'scalar'), base))")

# A child on all the hard inputs with the tunables `tunables`
# (GLIBC_TUNABLES=glibc.cpu.hwcaps=..., or none for ""), started once and
# shared by the tests that need it.
tunables_child <- local({
  children <- list()
  function(tunables) {
    key <- paste0("hwcaps", tunables)
    if (is.null(children[[key]])) {
      env <- if (nzchar(tunables)) paste0("GLIBC_TUNABLES=glibc.cpu.hwcaps=", tunables) else "GLIBC_TUNABLES="
      children[[key]] <<- in_child(child_script, hard_inputs, env)
    }
    children[[key]]
  }
})

# Whether this process's glibc runs its FMA build of exp, told from the
# system and not from the package: x86-64 Linux, glibc 2.33 or later (which
# reports the features it enables, and which the four-lane kernels need), a
# CPU whose flags include AVX2 and FMA, and nothing in the environment that
# changes what runs (tunables, a preloaded library other than the
# sanitizers' runtimes, the scalar loop forced). TRUE, or why not.
glibc_runs_fma_exp <- function() {
  if (!identical(Sys.info()[["sysname"]], "Linux") || !identical(R.version$arch, "x86_64")) {
    return("not x86-64 Linux")
  }
  version <- suppressWarnings(tryCatch(
    system2("getconf", "GNU_LIBC_VERSION", stdout = TRUE, stderr = FALSE),
    error = function(e) character()))
  version <- regmatches(version, regexpr("[0-9]+[.][0-9]+", version))
  if (length(version) != 1) return("glibc's version is unknown (getconf GNU_LIBC_VERSION)")
  if (numeric_version(version) < "2.33") return(paste("glibc", version, "is older than 2.33"))
  cpuinfo <- tryCatch(readLines("/proc/cpuinfo"), error = function(e) character(),
                      warning = function(w) character())
  flags <- grep("^flags[[:space:]]*:", cpuinfo, value = TRUE)
  if (length(flags) == 0) return("/proc/cpuinfo lists no CPU flags")
  flags <- strsplit(sub("^flags[[:space:]]*:", "", flags[1]), "[[:space:]]+")[[1]]
  if (!all(c("avx2", "fma") %in% flags)) return("the CPU has not both AVX2 and FMA")
  if (nzchar(Sys.getenv("GLIBC_TUNABLES"))) return("GLIBC_TUNABLES is set")
  if (identical(Sys.getenv("QUORVEL_KERNEL"), "scalar")) return("QUORVEL_KERNEL=scalar is set")
  preloaded <- strsplit(Sys.getenv("LD_PRELOAD"), "[[:space:]:]+")[[1]]
  preloaded <- preloaded[nzchar(preloaded) & !grepl("^lib(a|ub)san[.]", basename(preloaded))]
  if (length(preloaded) > 0) return("LD_PRELOAD holds another library, whose exp may run")
  TRUE
}

# Whether this process's libm is glibc's on arm64 Linux, 2.28 or later (the
# exp of one build, in the order the two-lane kernel computes), with nothing
# in the environment that changes what runs. TRUE, or why not.
glibc_runs_arm64_exp <- function() {
  if (!identical(Sys.info()[["sysname"]], "Linux") || !identical(R.version$arch, "aarch64")) {
    return("not arm64 Linux")
  }
  version <- suppressWarnings(tryCatch(
    system2("getconf", "GNU_LIBC_VERSION", stdout = TRUE, stderr = FALSE),
    error = function(e) character()))
  version <- regmatches(version, regexpr("[0-9]+[.][0-9]+", version))
  if (length(version) != 1) return("not glibc, or its version is unknown (getconf GNU_LIBC_VERSION)")
  if (numeric_version(version) < "2.28") return(paste("glibc", version, "is older than 2.28"))
  if (identical(Sys.getenv("QUORVEL_KERNEL"), "scalar")) return("QUORVEL_KERNEL=scalar is set")
  preloaded <- strsplit(Sys.getenv("LD_PRELOAD"), "[[:space:]:]+")[[1]]
  preloaded <- preloaded[nzchar(preloaded) & !grepl("^lib(a|ub)san[.]", basename(preloaded))]
  if (length(preloaded) > 0) return("LD_PRELOAD holds another library, whose exp may run")
  TRUE
}

test_that("on arm64 Linux with glibc the kernel is neon", {
  oracle <- glibc_runs_arm64_exp()
  if (!isTRUE(oracle)) skip(oracle)
  expect_identical(logit_linkinv_kernel(), "neon")
  expect_identical(status$runnable, c("neon", "scalar"))
})

test_that("where glibc runs its FMA exp, the kernel is avx2-fma", {
  oracle <- glibc_runs_fma_exp()
  if (!isTRUE(oracle)) skip(oracle)
  expect_identical(logit_linkinv_kernel(), "avx2-fma")
  expect_identical(status$runnable, c("avx2-fma", "avx", "scalar"))
})

test_that("the check inputs are the ones the choice uses", {
  expect_length(status$check_inputs, 1104)
  expect_identical(bits(status$check_inputs[1:2]), c("7ff00000000007a2", "7ff8000000000000"))
})

test_that("logit_linkinv_kernel() names one of the kernels this process can run", {
  kernel <- logit_linkinv_kernel()
  expect_type(kernel, "character")
  expect_length(kernel, 1)
  expect_true(kernel %in% status$runnable)
  expect_true(all(status$runnable %in% c("avx2-fma", "avx", "neon", "scalar")))
  expect_identical(logit_linkinv_kernel(), kernel)
})

# For each four-lane kernel, the tunables under which glibc runs the build
# of exp it computes, and this package then chooses it: AVX2 disabled, and
# glibc runs its build without fusions.
unchosen_references <- list(avx = "-AVX2", "avx2-fma" = "")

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
      # A kernel not chosen computes exp as another build of glibc does: it
      # gives exactly the bits of the base function in a child where glibc
      # runs that build, and so differs from this process's scalar loop
      # just where the two builds differ, which is seldom.
      reference <- unchosen_references[[kernel]]
      if (is.null(reference)) {
        fail(paste("no process is known where glibc runs the exp of kernel", kernel))
        next
      }
      child <- tunables_child(reference)
      expect_true(kernel %in% child$runnable, label = kernel)
      expect_true(same_bits(got, child$base), label = kernel)
      differs <- sum(child$base != scalar, na.rm = TRUE)
      expect_gt(differs, 0, label = kernel)
      expect_lt(differs, 1e-3 * length(hard_inputs), label = kernel)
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
  # Among them the ties of k on which base R on x86-64 and on arm64 differ,
  # so that a kernel rounding k as the other platform does fails here.
  ties <- c(-0x1.b4e63aa35bc62p+4, -0x1.f2759f94053ffp+3, -0x1.df7c0c43e5306p+2,
            -0x1.95515c3f507eap+2, -0x1.82f30cc42946bp+2, -0x1.a6206b048a1e9p+0,
            -0x1.8ff228058fe4ap+0, 0x1.fd7692d08362bp+0)
  expect_true(all(ties %in% hard_inputs))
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

test_that("where glibc runs its exp without fusions, so does the kernel chosen", {
  oracle <- glibc_runs_fma_exp()
  if (!isTRUE(oracle)) skip(paste0(oracle, ": disabling AVX2 does not make glibc change its exp"))
  child <- tunables_child("-AVX2")
  # The child's exp is another build: it differs from this process's.
  expect_false(same_bits(child$base, binomial()$linkinv(hard_inputs)))
  expect_identical(child$kernel, "avx")
  expect_true(child$y_is_base)
  expect_true(child$scalar_is_base)
})

test_that("a feature that tunables disable disables the kernels that need it", {
  oracle <- glibc_runs_fma_exp()
  if (!isTRUE(oracle)) skip(paste0(oracle, ": the tunables would disable nothing that runs"))
  # With AVX2 off, glibc runs its exp without fusions, and AVX is still on.
  expect_identical(tunables_child("-AVX2")$runnable, c("avx", "scalar"))
  # With AVX and FMA off, neither four-lane kernel; glibc's SSE2 build of
  # exp, with the same bits as its AVX build, and the scalar loop to give them.
  x <- hard_inputs[seq(1, length(hard_inputs), by = 16)]
  child <- in_child(child_script, x, "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX,-FMA")
  expect_identical(child$runnable, "scalar")
  expect_identical(child$kernel, "scalar")
  expect_true(child$y_is_base)
})

test_that("with an exp of its own preloaded, a process gets the scalar loop and that exp's bits", {
  skip_if_not(identical(Sys.info()[["sysname"]], "Linux"), "LD_PRELOAD is the dynamic linker's of Linux")
  exp_so <- build_preload(test_path("fixtures", "nudged_exp.c"))
  preload <- paste0("LD_PRELOAD=", shQuote(trimws(paste(Sys.getenv("LD_PRELOAD"), exp_so))))
  set.seed(11)
  x <- c(status$check_inputs, runif(1e5, -30, 30), hard_inputs[1:1000])
  here <- binomial()$linkinv(x)
  # Where t / (1 + t) follows t closely, so that a change in exp's last bit
  # shows in the result.
  small <- status$check_inputs[!is.na(status$check_inputs) & status$check_inputs >= -25 &
                                 status$check_inputs <= -3]
  ends <- small[c(1, length(small))]
  cases <- list(
    # The last bit of exp flipped on (0.5, 20), about a tenth of the inputs;
    # not every flip shows in the result.
    broad = list(env = character(), nudged = function(x) !is.na(x) & x > 0.5 & x < 20),
    # Only at the first of those check inputs, or only at the last: the
    # check compares every one of them.
    first = list(env = paste0("NUDGED_EXP_AT=", bits(ends[1])), nudged = function(x) x %in% ends[1]),
    last = list(env = paste0("NUDGED_EXP_AT=", bits(ends[2])), nudged = function(x) x %in% ends[2]))
  for (name in names(cases)) {
    child <- in_child(child_script, x, c(preload, cases[[name]]$env))
    # The child's exp is its own: its base function differs from this
    # process's, and only where that exp is nudged.
    differs <- bits_differ(child$base, here)
    nudged <- which(cases[[name]]$nudged(x))
    expect_gt(length(differs), if (name == "broad") 1000 else 0, label = name)
    expect_identical(setdiff(differs, nudged), integer(), label = name)
    if (name != "broad") expect_identical(differs, nudged, label = name)
    expect_identical(child$kernel, "scalar", label = name)
    expect_identical(child$runnable, status$runnable, label = name)
    expect_true(child$y_is_base, label = name)
  }
})

test_that("the choice is made once: QUORVEL_KERNEL set after it changes nothing", {
  kernel <- logit_linkinv_kernel()
  took <- .Call(quorvel_kernel_status)$choice_seconds
  expect_gt(took, 0)
  old <- Sys.getenv("QUORVEL_KERNEL", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("QUORVEL_KERNEL") else Sys.setenv(QUORVEL_KERNEL = old))
  # Whichever value would make a new choice another one.
  Sys.setenv(QUORVEL_KERNEL = if (kernel == "scalar") "" else "scalar")
  x <- hard_inputs[1:1000]
  y <- logit_linkinv(x)
  expect_identical(logit_linkinv_kernel(), kernel)
  expect_identical(.Call(quorvel_kernel_status)$choice_seconds, took)
  expect_true(same_bits(y, run_kernel(x, kernel)))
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
