# The kernels give the scalar loop's bits: each one this process can run, on
# inputs that separate glibc's builds of exp, at every length and offset; the
# kernel chosen, against base R; and in child processes where glibc runs
# another exp, an exp of the child's own is preloaded (glibc's nudged at one
# input or many, or a C copy of its algorithm that rounds another way),
# tunables disable CPU features, or QUORVEL_KERNEL names a kernel. Which
# kernel a machine should get is told from the system itself (the CPU's
# flags, glibc's version) and the package's kernel table, whose names, builds
# and CPU requirements are held here to what the help page documents.
status <- .Call(quorvel_kernel_status)
run_kernel <- function(x, name) .Call(quorvel_kernel_run, x, name)
# Where two double vectors of one length differ in their bits.
bits_differ <- function(x, y) {
  which(colSums(matrix(writeBin(x, raw()) != writeBin(y, raw()), 8)) > 0)
}
vector_kernels <- setdiff(status$runnable, "scalar")
# The package's kernel table: every kernel it knows, built here or not, with
# the build of glibc's exp each computes ("fma", "unfused", "arm64"; NA for
# the scalar loop, which calls the process's own) and the CPU features it
# needs, as glibc's tunables name them.
kernel_table <- status$kernels
kernel_builds <- setNames(kernel_table$exp_build, kernel_table$name)
kernel_needs <- setNames(kernel_table$needs, kernel_table$name)
# Whether the CPU features `features` (glibc's names) meet what `kernel`
# needs, by the rule the choice applies to glibc's own answers.
requirement_met <- function(features, kernel) .Call(quorvel_kernel_requirement_met, features, kernel)

hard_inputs <- suite_hard_inputs()

# What a child makes of `input`, with the quorvel under test loaded: its
# kernel, the kernels it can run, its base function's results and its own,
# and whether the scalar loop and the transform gave the base function's bits
# there.
child_report <- function(input, same_bits) {
  suppressPackageStartupMessages(library(quorvel))
  base <- binomial()$linkinv(input)
  y <- logit_linkinv(input)
  list(kernel = logit_linkinv_kernel(),
       runnable = .Call(quorvel:::quorvel_kernel_status)$runnable,
       y = y, base = base, y_is_base = same_bits(y, base),
       scalar_is_base = same_bits(.Call(quorvel:::quorvel_kernel_run, input, "scalar"), base))
}
child_report_args <- function(input) list(input = input, same_bits = same_bits)
in_child <- function(input, env) in_fresh_process(child_report, child_report_args(input), env = env)

# The environment that has glibc disable the CPU features `disabled` (its
# names, "-AVX2" and the like; none for "").
tunables <- function(disabled) {
  c(GLIBC_TUNABLES = if (nzchar(disabled)) paste0("glibc.cpu.hwcaps=", disabled) else "")
}

# A child on all the hard inputs with the tunables `disabled`, started once
# and shared by the tests that need it.
tunables_child <- local({
  children <- list()
  function(disabled) {
    key <- paste0("hwcaps", disabled)
    if (is.null(children[[key]])) children[[key]] <<- in_child(hard_inputs, tunables(disabled))
    children[[key]]
  }
})

# The CPU's flags as /proc/cpuinfo lists them; none where it cannot be read.
cpu_flags <- function() {
  cpuinfo <- tryCatch(readLines("/proc/cpuinfo"), error = function(e) character(),
                      warning = function(w) character())
  flags <- grep("^flags[[:space:]]*:", cpuinfo, value = TRUE)
  if (length(flags) == 0) return(character())
  strsplit(trimws(sub("^flags[[:space:]]*:", "", flags[1])), "[[:space:]]+")[[1]]
}

# The kernels glibc lets a process run, in the order the choice tries them,
# where the CPU has `flags` (as /proc/cpuinfo names them, glibc's names in
# lower case) and the tunables disable the features `disabled` (glibc's
# names): those built here whose needs the features left meet.
expected_runnable <- function(flags, disabled = character()) {
  enabled <- setdiff(toupper(flags), disabled)
  can <- vapply(kernel_table$name, function(k) requirement_met(enabled, k), NA)
  kernel_table$name[kernel_table$built & can]
}

# Whether the CPU can run the eight-lane kernel: TRUE, or why not.
cpu_runs_avx512 <- function() {
  oracle <- glibc_runs_exp("fma")
  if (!isTRUE(oracle)) return(oracle)
  missing <- setdiff(tolower(kernel_needs$avx512), cpu_flags())
  if (length(missing)) return(paste("the CPU lacks", paste(missing, collapse = ", ")))
  TRUE
}

# glibc's version as "major.minor", or character() where it cannot be told.
glibc_version <- function() {
  version <- suppressWarnings(tryCatch(
    system2("getconf", "GNU_LIBC_VERSION", stdout = TRUE, stderr = FALSE),
    error = function(e) character()))
  regmatches(version, regexpr("[0-9]+[.][0-9]+", version))
}

# Whether LD_PRELOAD holds a library other than the sanitizers' runtimes,
# whose exp may then run in glibc's place.
preloads_other_library <- function() {
  preloaded <- strsplit(Sys.getenv("LD_PRELOAD"), "[[:space:]:]+")[[1]]
  any(nzchar(preloaded) & !grepl("^lib(a|ub)san[.]", basename(preloaded)))
}

# Where glibc runs each of its builds of exp that a process can be known to
# run, told from the system and not from the package: the architecture, the
# first glibc that runs it as the kernel computes it (on x86-64 2.33, which
# reports the features it enables, as the vector kernels need), the CPU flags
# it needs (glibc's FMA build runs where the CPU has AVX2 and FMA), and
# whether GLIBC_TUNABLES can make glibc run another build there.
exp_build_platforms <- list(
  fma = list(arch = "x86_64", name = "x86-64", glibc = "2.33", flags = c("avx2", "fma"), tunables = TRUE),
  arm64 = list(arch = "aarch64", name = "arm64", glibc = "2.28", flags = character(), tunables = FALSE))

# Whether this process's glibc runs the build `build` of exp (a name in
# exp_build_platforms), with nothing in the environment that changes what
# runs (tunables where they can, a preloaded library other than the
# sanitizers' runtimes, a kernel named). TRUE, or why not.
glibc_runs_exp <- function(build) {
  platform <- exp_build_platforms[[build]]
  if (!identical(Sys.info()[["sysname"]], "Linux") || !identical(R.version$arch, platform$arch)) {
    return(paste("not", platform$name, "Linux"))
  }
  version <- glibc_version()
  if (length(version) != 1) return("not glibc, or its version is unknown (getconf GNU_LIBC_VERSION)")
  if (numeric_version(version) < platform$glibc) {
    return(paste("glibc", version, "is older than", platform$glibc))
  }
  if (length(platform$flags)) {
    flags <- cpu_flags()
    if (length(flags) == 0) return("/proc/cpuinfo lists no CPU flags")
    if (!all(platform$flags %in% flags)) {
      return(paste("the CPU has not all of", paste(toupper(platform$flags), collapse = ", ")))
    }
  }
  if (platform$tunables && nzchar(Sys.getenv("GLIBC_TUNABLES"))) return("GLIBC_TUNABLES is set")
  if (nzchar(Sys.getenv("QUORVEL_KERNEL"))) return("QUORVEL_KERNEL is set")
  if (preloads_other_library()) return("LD_PRELOAD holds another library, whose exp may run")
  TRUE
}
test_that("on arm64 Linux with glibc the kernel is neon", {
  oracle <- glibc_runs_exp("arm64")
  if (!isTRUE(oracle)) skip(oracle)
  expect_identical(logit_linkinv_kernel(), "neon")
  expect_identical(status$runnable, c("neon", "scalar"))
})

test_that("where glibc runs its FMA exp, the first runnable kernel that passes is chosen", {
  oracle <- glibc_runs_exp("fma")
  if (!isTRUE(oracle)) skip(oracle)
  expect_identical(status$runnable, expected_runnable(cpu_flags()))
  # The check run again by hand, in the choice's order: each kernel on the
  # check inputs against the scalar loop with this process's exp.
  x <- status$check_inputs
  passes <- vapply(status$runnable, function(k) same_bits(run_kernel(x, k), run_kernel(x, "scalar")), NA)
  expect_identical(logit_linkinv_kernel(), status$runnable[which(passes)[1]])
  # Both kernels of the FMA build pass; the one without fusions does not.
  expect_identical(passes[["avx2-fma"]], TRUE)
  expect_identical(passes[["avx"]], FALSE)
  if ("avx512" %in% status$runnable) expect_identical(logit_linkinv_kernel(), "avx512")
  else expect_identical(logit_linkinv_kernel(), "avx2-fma")
})

test_that("logit_linkinv_kernel() names one of the kernels this process can run", {
  kernel <- logit_linkinv_kernel()
  expect_type(kernel, "character")
  expect_length(kernel, 1)
  expect_true(kernel %in% status$runnable)
  expect_identical(status$runnable, kernel_table$name[kernel_table$runnable])
  # The kernel named gives the transform's bits on the hard inputs, on which
  # kernels of different builds of exp part.
  expect_true(same_bits(logit_linkinv(hard_inputs), run_kernel(hard_inputs, kernel)))
})

test_that("the kernel table holds every kernel the help page names, on every platform, built for this one", {
  # The names ?logit_linkinv_kernel gives as its values, in its order.
  rd <- tools::Rd_db("quorvel", lib.loc = quorvel_lib())[["logit_linkinv_kernel.Rd"]]
  value <- structure(rd[vapply(rd, attr, "", "Rd_tag") == "\\value"], class = "Rd")
  text <- paste(as.character(value), collapse = "")
  items <- regmatches(text, gregexpr('\\\\item \\\\code\\{"[^"]+"\\}', text))[[1]]
  expect_identical(kernel_table$name, gsub('^[^"]*"|"\\}$', "", items))
  # Those built: the three of x86-64 where glibc 2.33 or later tells which
  # features it enables, neon on arm64 Linux with glibc, and everywhere the
  # scalar loop.
  version <- glibc_version()
  glibc_since <- function(v) length(version) == 1 && numeric_version(version) >= v
  linux <- identical(Sys.info()[["sysname"]], "Linux")
  here <- if (linux && identical(R.version$arch, "x86_64") && glibc_since("2.33")) {
    c("avx512", "avx2-fma", "avx", "scalar")
  } else if (linux && identical(R.version$arch, "aarch64") && length(version) == 1) {
    c("neon", "scalar")
  } else {
    "scalar"
  }
  expect_identical(kernel_table$name[kernel_table$built], here)
  expect_true(all(kernel_table$built[kernel_table$runnable]))
})

test_that("each kernel's CPU requirement: avx512 needs AVX-512 F, DQ, VL and VBMI2; avx2-fma AVX2 and FMA; avx AVX", {
  avx512 <- c("AVX512F", "AVX512DQ", "AVX512VL", "AVX512_VBMI2")
  everything <- c(avx512, "AVX2", "FMA", "AVX")
  cases <- list(
    list("avx512", avx512, TRUE),
    # Skylake-SP and Cascade Lake: F, DQ and VL without VBMI2.
    list("avx512", setdiff(everything, "AVX512_VBMI2"), FALSE),
    list("avx512", setdiff(everything, "AVX512F"), FALSE),
    list("avx512", setdiff(everything, "AVX512DQ"), FALSE),
    list("avx512", setdiff(everything, "AVX512VL"), FALSE),
    list("avx2-fma", c("AVX2", "FMA"), TRUE),
    list("avx2-fma", setdiff(everything, "AVX2"), FALSE),
    list("avx2-fma", setdiff(everything, "FMA"), FALSE),
    list("avx", "AVX", TRUE),
    list("avx", setdiff(everything, "AVX"), FALSE),
    # Names are glibc's, exactly.
    list("avx", "avx", FALSE),
    list("neon", character(), TRUE),
    list("scalar", character(), TRUE))
  for (case in cases) {
    expect_identical(requirement_met(case[[2]], case[[1]]), case[[3]],
                     label = paste(case[[1]], "with", paste(case[[2]], collapse = ", ")))
  }
  # The features the table reports for each kernel are those the rule asks
  # for: met together, and not with any one of them missing.
  for (kernel in kernel_table$name) {
    needs <- kernel_needs[[kernel]]
    expect_true(requirement_met(needs, kernel), label = kernel)
    for (feature in needs) expect_false(requirement_met(setdiff(needs, feature), kernel), label = kernel)
  }
  cnd <- condition_of(requirement_met("AVX", "sse9"))
  expect_identical(class(cnd), c("std::invalid_argument", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(cnd), "no kernel named 'sse9'")
  expect_identical(conditionMessage(condition_of(requirement_met(1, "avx"))),
                   "features must be a plain character vector")
})

test_that("running a kernel this process cannot run is an R error: one not built here, or one whose features tunables disable", {
  # In children, so that a kernel run where it cannot run ends the child
  # (a null function, or SIGILL) and not this process.
  refusals <- function(x) {
    table <- .Call(quorvel:::quorvel_kernel_status)$kernels
    tried <- lapply(table$name, function(kernel) tryCatch({
      .Call(quorvel:::quorvel_kernel_run, x, kernel)
      "ran"
    }, error = function(e) list(class = class(e), message = conditionMessage(e))))
    list(runnable = table$name[table$runnable], tried = setNames(tried, table$name))
  }
  x <- status$check_inputs
  disabled <- c("none", "-AVX512F,-AVX2,-FMA,-AVX")
  children <- in_fresh_processes(refusals, rep(list(list(x = x)), 2),
                                 envs = list(character(), tunables(disabled[2])))
  for (i in seq_along(children)) {
    child <- children[[i]]
    expect_identical(child$status, 0L, label = disabled[i])
    tried <- child$output$tried
    expect_identical(names(tried), kernel_table$name, label = disabled[i])
    refused <- setdiff(kernel_table$name, child$output$runnable)
    # On every platform some kernel is another platform's.
    expect_gt(length(refused), 0)
    for (kernel in kernel_table$name) {
      expected <- if (kernel %in% refused) {
        list(class = c("std::runtime_error", "C++Error", "error", "condition"),
             message = sprintf("kernel '%s' cannot run in this process", kernel))
      } else "ran"
      expect_identical(tried[[kernel]], expected, label = paste(kernel, disabled[i], sep = ", "))
    }
  }
  expect_identical(children[[1]]$output$runnable, status$runnable)
  oracle <- glibc_runs_exp("fma")
  if (!isTRUE(oracle)) skip(paste0(oracle, ": the tunables disable no kernel built here"))
  # Every x86-64 kernel built here, its instructions on this CPU, refused.
  expect_identical(children[[2]]$output$runnable, "scalar")
})

# For each build of exp, the tunables under which glibc runs it: none for
# the FMA build; AVX2 disabled for the build without fusions.
build_tunables <- c(fma = "", unfused = "-AVX2")

test_that("every kernel this process can run gives the scalar loop's bits", {
  if (length(vector_kernels) == 0) skip("no vector kernel can run on this machine")
  scalar <- run_kernel(hard_inputs, "scalar")
  expect_true(same_bits(logit_linkinv(hard_inputs), scalar))
  chosen <- logit_linkinv_kernel()
  for (kernel in vector_kernels) {
    got <- run_kernel(hard_inputs, kernel)
    build <- kernel_builds[[kernel]]
    if (kernel == chosen || identical(build, kernel_builds[[chosen]])) {
      # The chosen kernel, or one that computes the same build of exp.
      expect_true(same_bits(got, scalar), label = kernel)
    } else if (!build %in% names(build_tunables)) {
      fail(paste("no process is known where glibc runs the exp of kernel", kernel))
    } else {
      # A kernel of another build computes exp as another build of glibc
      # does: it gives exactly the bits of the base function in a child
      # where glibc runs that build, and so differs from this process's
      # scalar loop just where the two builds differ, which is seldom.
      child <- tunables_child(build_tunables[[build]])
      expect_true(kernel %in% child$runnable, label = kernel)
      expect_true(same_bits(got, child$base), label = kernel)
      differs <- sum(child$base != scalar, na.rm = TRUE)
      expect_gt(differs, 0, label = kernel)
      expect_lt(differs, 1e-3 * length(hard_inputs), label = kernel)
    }
  }
})

test_that("every length from 0 to 33 and every offset into the input", {
  if (length(vector_kernels) == 0) skip("no vector kernel can run on this machine")
  set.seed(7)
  # Each kind of lane (NaN, saturated, inside) at each position of a group
  # of four or eight, and lengths that reach the eight-lane kernel's loop of
  # two groups, its single group and its masked tail.
  pool <- c(nan_payloads[1:3], -31, 31, -Inf, Inf, runif(20, -30, 30),
            status$check_inputs[seq_len(status$check_groups[[1]])])
  pool <- sample(rep(pool, 3))
  wrong <- character()
  for (kernel in vector_kernels) {
    for (n in 0:33) {
      for (offset in 0:7) {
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

test_that("each kernel reads and writes only its n elements: buffers flush against pages no access may touch", {
  skip_if_not(identical(Sys.info()[["sysname"]], "Linux"),
              "the fixture fences its buffers with Linux's mmap and mprotect")
  fixture <- compile_fixture(test_path("fixtures", "fenced_buffers.cpp"))
  set.seed(9)
  x <- sample(c(nan_payloads, -31, 31, -Inf, Inf, runif(40, -30, 30)))
  # In a child of its own for each kernel, named through QUORVEL_KERNEL, so
  # that a fault ends the child and not this process; a kernel of another
  # build of exp than this process's, where glibc runs that build.
  fenced <- function(so, x) {
    dll <- dyn.load(so)
    base <- lapply(1:40, function(n) rep(list(binomial()$linkinv(x[seq_len(n)])), 8))
    list(kernel = quorvel::logit_linkinv_kernel(), base = unlist(base),
         y = .Call(getNativeSymbolInfo("fenced_calls", dll), x, 40))
  }
  chosen <- logit_linkinv_kernel()
  for (kernel in status$runnable) {
    env <- c(QUORVEL_KERNEL = kernel)
    build <- kernel_builds[[kernel]]
    if (chosen != "scalar" && build %in% names(build_tunables) && !identical(build, kernel_builds[[chosen]])) {
      env <- c(env, tunables(build_tunables[[build]]))
    }
    child <- in_fresh_process(fenced, list(so = fixture[["path"]], x = x), env = env)
    expect_identical(child$kernel, kernel)
    expect_true(same_bits(child$y, child$base), label = kernel)
  }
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
  oracle <- glibc_runs_exp("fma")
  if (!isTRUE(oracle)) skip(paste0(oracle, ": disabling AVX2 does not make glibc change its exp"))
  child <- tunables_child("-AVX2")
  # The child's exp is another build: it differs from this process's.
  expect_false(same_bits(child$base, binomial()$linkinv(hard_inputs)))
  expect_identical(child$kernel, "avx")
  expect_true(child$y_is_base)
  expect_true(child$scalar_is_base)
})

test_that("a feature that tunables disable disables the kernels that need it", {
  oracle <- glibc_runs_exp("fma")
  if (!isTRUE(oracle)) skip(paste0(oracle, ": the tunables would disable nothing that runs"))
  flags <- cpu_flags()
  # With AVX2 off, glibc runs its exp without fusions, and AVX is still on;
  # the eight-lane kernel, where it can run, computes the FMA build and
  # fails the check.
  expect_identical(tunables_child("-AVX2")$runnable, expected_runnable(flags, "AVX2"))
  # With AVX and FMA off, neither four-lane kernel, and the eight-lane one,
  # where it can run, fails the check; glibc's SSE2 build of exp, with the
  # same bits as its AVX build, and the scalar loop to give them.
  x <- hard_inputs[seq(1, length(hard_inputs), by = 16)]
  child <- in_child(x, tunables("-AVX,-FMA"))
  expect_identical(child$runnable, expected_runnable(flags, c("AVX", "FMA")))
  expect_identical(child$kernel, "scalar")
  expect_true(child$y_is_base)
})

test_that("with any of AVX-512 F, DQ or VL disabled, the eight-lane kernel gives way to avx2-fma", {
  oracle <- cpu_runs_avx512()
  if (!isTRUE(oracle)) skip(paste0(oracle, ": the eight-lane kernel does not run here"))
  expect_identical(logit_linkinv_kernel(), "avx512")
  # glibc's exp is the FMA build under each: the same bits as here.
  here <- binomial()$linkinv(hard_inputs)
  child <- tunables_child("-AVX512F")
  expect_identical(child$runnable, expected_runnable(cpu_flags(), "AVX512F"))
  expect_identical(child$kernel, "avx2-fma")
  expect_true(child$y_is_base)
  expect_true(same_bits(child$base, here))
  x <- hard_inputs[seq(1, length(hard_inputs), by = 16)]
  for (feature in c("AVX512DQ", "AVX512VL")) {
    child <- in_child(x, tunables(paste0("-", feature)))
    expect_identical(child$runnable, expected_runnable(cpu_flags(), feature), label = feature)
    expect_identical(child$kernel, "avx2-fma", label = feature)
    expect_true(child$y_is_base, label = feature)
  }
})

# The environment that preloads the shared object `so` in a child, after
# whatever this process preloads (a sanitizer's runtime, say).
preload_env <- function(so) c(LD_PRELOAD = trimws(paste(Sys.getenv("LD_PRELOAD"), so)))
on_linux <- identical(Sys.info()[["sysname"]], "Linux")

test_that("with an exp of its own preloaded, a process gets the scalar loop and that exp's bits", {
  skip_if_not(on_linux, "LD_PRELOAD is the dynamic linker's of Linux")
  exp_so <- build_preload(test_path("fixtures", "nudged_exp.c"))
  preload <- preload_env(exp_so)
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
    first = list(env = c(NUDGED_EXP_AT = bits(ends[1])), nudged = function(x) x %in% ends[1]),
    last = list(env = c(NUDGED_EXP_AT = bits(ends[2])), nudged = function(x) x %in% ends[2]))
  # A kernel named in QUORVEL_KERNEL is held to the same check.
  for (kernel in vector_kernels) {
    cases[[paste("broad, named", kernel)]] <- list(env = c(QUORVEL_KERNEL = kernel),
                                                   nudged = cases$broad$nudged)
  }
  for (name in names(cases)) {
    child <- in_child(x, c(preload, cases[[name]]$env))
    # The child's exp is its own: its base function differs from this
    # process's, and only where that exp is nudged.
    differs <- bits_differ(child$base, here)
    nudged <- which(cases[[name]]$nudged(x))
    broad <- startsWith(name, "broad")
    expect_gt(length(differs), if (broad) 1000 else 0, label = name)
    expect_identical(setdiff(differs, nudged), integer(), label = name)
    if (!broad) expect_identical(differs, nudged, label = name)
    expect_identical(child$kernel, "scalar", label = name)
    expect_identical(child$runnable, status$runnable, label = name)
    expect_true(child$y_is_base, label = name)
  }
})

test_that("an exp computed another way fails the check, and a faithful copy of glibc's passes", {
  skip_if_not(on_linux, "LD_PRELOAD is the dynamic linker's of Linux")
  # The way this platform's glibc computes exp, where a kernel here computes
  # it that way too.
  faithful <- if (identical(R.version$arch, "x86_64")) {
    oracle <- glibc_runs_exp("fma")
    if (!isTRUE(oracle)) skip(paste0(oracle, ": no kernel here computes exp as glibc's FMA build"))
    "shift"
  } else if (identical(R.version$arch, "aarch64") && "neon" %in% status$runnable) {
    "half-away"
  } else {
    skip("no kernel here computes exp in the order of this platform's glibc")
  }
  exp_so <- build_preload(test_path("fixtures", "variant_exp.c"), "-ffp-contract=off")
  x <- c(status$check_inputs, hard_inputs[1:2000])
  here <- binomial()$linkinv(x)
  # The last group of check inputs: those added to tell other ways apart.
  groups <- status$check_groups
  added <- sum(groups[-length(groups)]) + seq_len(groups[[length(groups)]])
  for (variant in c("shift", "half-away", "ties-even", "unfused-b")) {
    child <- in_child(x, c(preload_env(exp_so), VARIANT_EXP = variant))
    differs <- bits_differ(child$base, here)
    expect_true(child$y_is_base, label = variant)
    if (variant == faithful) {
      # The copy is right: it gives glibc's bits, and the kernel passes.
      expect_identical(differs, integer(), label = variant)
      expect_identical(child$kernel, logit_linkinv_kernel(), label = variant)
      expect_false(identical(child$kernel, "scalar"), label = variant)
    } else {
      # Of the check inputs, only those added to tell this way apart see it.
      checked <- differs[differs <= length(status$check_inputs)]
      expect_gt(length(checked), 0, label = variant)
      expect_identical(setdiff(checked, added), integer(), label = variant)
      expect_identical(child$kernel, "scalar", label = variant)
    }
  }
})

test_that("an exp that differs at any one check input gets the scalar loop: the first and last of every chunk", {
  skip_if_not(on_linux, "LD_PRELOAD is the dynamic linker's of Linux")
  if (length(vector_kernels) == 0) skip("no vector kernel can run on this machine, so none can be refused")
  exp_so <- build_preload(test_path("fixtures", "nudged_exp.c"))
  inputs <- status$check_inputs
  n <- length(inputs)
  firsts <- seq(1L, n, by = status$check_chunk)
  picked <- as.vector(rbind(firsts, pmin(firsts + status$check_chunk - 1L, n)))
  # Every chunk of them reached, and the last input among them.
  expect_gt(length(firsts), 1)
  expect_identical(picked[[length(picked)]], n)
  # Inputs on which the scalar loop calls exp: NaN, or inside the cutoffs.
  expect_true(all(is.na(inputs[picked]) | abs(inputs[picked]) <= 30))
  # A bit that shows in t / (1 + t): the payload's last of a NaN, the
  # significand's first of a number.
  envs <- lapply(picked, function(i) {
    c(preload_env(exp_so), NUDGED_EXP_AT = bits(inputs[i]),
      NUDGED_EXP_BIT = if (is.na(inputs[i])) "0" else "51")
  })
  children <- in_fresh_processes(function() quorvel::logit_linkinv_kernel(),
                                 rep(list(list()), length(picked)), envs = envs)
  kernels <- vapply(children, function(child) if (is.null(child$output)) NA_character_ else child$output, "")
  expect_identical(setNames(kernels, picked), setNames(rep("scalar", length(picked)), picked))
})

test_that("an exp wrong everywhere but at the check inputs passes the check: the choice compares those and no others", {
  skip_if_not(on_linux, "LD_PRELOAD is the dynamic linker's of Linux")
  passing <- setdiff(kernels_passing_check(), "scalar")
  if (length(passing) == 0) skip("no vector kernel passes the check here")
  exp_so <- build_preload(test_path("fixtures", "nudged_exp.c"))
  spared <- tempfile("spared", fileext = ".bin")
  writeBin(status$check_inputs, spared)
  set.seed(13)
  x <- c(status$check_inputs, runif(1e4, -25, 0))
  child <- in_child(x, c(preload_env(exp_so), NUDGED_EXP_EXCEPT = spared))
  # The child's exp is nudged off the check inputs, and there only.
  here <- binomial()$linkinv(x)
  differs <- bits_differ(child$base, here)
  expect_gt(length(differs), 1000)
  expect_true(all(differs > length(status$check_inputs)))
  # Had the choice compared any other input on which the nudge shows, the
  # kernel would have failed it; it runs, and gives glibc's bits there, not
  # the nudged exp's.
  expect_identical(child$kernel, passing[[1]])
  expect_true(same_bits(child$y, here))
  expect_false(child$y_is_base)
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

# The three roads by which a process comes to its kernel, each in fresh
# processes: the package's load, which reads QUORVEL_KERNEL; the R entry
# point's first call where the shared object came without the namespace,
# which reads it too; and a kernel that QUORVEL_KERNEL names, which is used
# only where this process can run it.

# Sets QUORVEL_KERNEL to `value`, or unsets it for NA.
set_kernel_variable <- function(value) {
  if (is.na(value)) Sys.unsetenv("QUORVEL_KERNEL") else Sys.setenv(QUORVEL_KERNEL = value)
}
environment(set_kernel_variable) <- globalenv()

test_that("the package's load makes the choice: QUORVEL_KERNEL changed right after it is not seen", {
  automatic <- setdiff(kernels_passing_check(), "scalar")
  if (length(automatic) == 0) skip("the automatic choice here is the scalar loop, which QUORVEL_KERNEL would give too")
  loaded_then_changed <- function(set, before, after, x) {
    set(before)
    suppressPackageStartupMessages(library(quorvel))
    set(after)
    # The transform first: had the load made no choice, this call would.
    y <- logit_linkinv(x)
    list(y = y, base = binomial()$linkinv(x), kernel = logit_linkinv_kernel())
  }
  x <- hard_inputs[seq(1, length(hard_inputs), by = 64)]
  cases <- list(list(before = NA, after = "scalar", kernel = automatic[[1]]),
                list(before = "scalar", after = NA, kernel = "scalar"))
  children <- in_fresh_processes(loaded_then_changed, lapply(cases, function(case) {
    list(set = set_kernel_variable, before = case$before, after = case$after, x = x)
  }))
  for (i in seq_along(cases)) {
    label <- sprintf("QUORVEL_KERNEL %s at the load, %s after", cases[[i]]$before, cases[[i]]$after)
    out <- children[[i]]$output
    expect_identical(out$kernel, cases[[i]]$kernel, label = label)
    expect_true(same_bits(out$y, out$base), label = label)
  }
})

test_that("the R entry point's first call, on the shared object alone, follows QUORVEL_KERNEL", {
  automatic <- setdiff(kernels_passing_check(), "scalar")
  if (length(automatic) == 0) skip("the automatic choice here is the scalar loop, which QUORVEL_KERNEL would give too")
  entry_first <- function(so, x) {
    dll <- dyn.load(so)
    y <- .Call(getNativeSymbolInfo("quorvel_logit_linkinv", dll), x)
    # Unset before the kernel is asked for: had the call made no choice, the
    # question would make it, automatic.
    Sys.unsetenv("QUORVEL_KERNEL")
    list(y = y, base = binomial()$linkinv(x), namespace = "quorvel" %in% loadedNamespaces(),
         kernel = .Call(getNativeSymbolInfo("quorvel_logit_linkinv_kernel", dll)))
  }
  x <- hard_inputs[seq(1, length(hard_inputs), by = 64)]
  child <- in_fresh_process(entry_first, list(so = quorvel_shared_object(), x = x),
                            env = c(QUORVEL_KERNEL = "scalar"))
  expect_false(child$namespace)
  expect_identical(child$kernel, "scalar")
  expect_true(same_bits(child$y, child$base))
})

test_that("a kernel QUORVEL_KERNEL names that this process cannot run is never used", {
  # Each vector kernel made one this process cannot run: by the CPU, where
  # it lacks a feature the kernel needs, or by glibc's tunables, under which
  # glibc (and so the process's exp) would pass the check for that kernel
  # all the same: an exp with the FMA build's bits preloaded, or glibc's
  # SSE2 build, whose bits are its AVX build's. A kernel run without being
  # runnable would pass the check, or die of an illegal instruction.
  cases <- list(list(kernel = "avx512",
                     env = if ("avx512" %in% status$runnable) tunables("-AVX512F") else character()))
  oracle <- glibc_runs_exp("fma")
  if (isTRUE(oracle) && on_linux) {
    fma_exp <- c(preload_env(build_preload(test_path("fixtures", "variant_exp.c"), "-ffp-contract=off")),
                 VARIANT_EXP = "shift")
    cases <- c(cases, list(
      list(kernel = "avx2-fma", env = c(tunables("-AVX2"), fma_exp)),
      list(kernel = "avx2-fma", env = c(tunables("-FMA"), fma_exp)),
      list(kernel = "avx", env = tunables("-AVX,-FMA"))))
  }
  x <- c(status$check_inputs, hard_inputs[seq(1, length(hard_inputs), by = 256)])
  envs <- lapply(cases, function(case) c(case$env, QUORVEL_KERNEL = case$kernel))
  children <- in_fresh_processes(child_report, rep(list(child_report_args(x)), length(cases)), envs = envs)
  for (i in seq_along(cases)) {
    kernel <- cases[[i]]$kernel
    label <- paste(c(kernel, cases[[i]]$env[names(cases[[i]]$env) == "GLIBC_TUNABLES"]), collapse = ", ")
    # SIGILL shows as a negative status.
    expect_identical(children[[i]]$status, 0L, label = paste(label, "exit status"))
    out <- children[[i]]$output
    expect_false(kernel %in% out$runnable, label = label)
    expect_false(identical(out$kernel, kernel), label = label)
    expect_true(isTRUE(out$y_is_base), label = label)
  }
  if (!isTRUE(oracle)) skip(paste0(oracle, ": only the eight-lane kernel was named"))
})

test_that("QUORVEL_KERNEL names a kernel: scalar always, any other where it runs and passes the check", {
  x <- hard_inputs[seq(1, length(hard_inputs), by = 16)]
  automatic <- logit_linkinv_kernel()
  # Whether a kernel passes the check is told here, in a process with the
  # same exp.
  passes <- function(kernel) kernel %in% kernels_passing_check()
  cases <- list(list(value = "scalar", kernel = "scalar"))
  for (kernel in vector_kernels) {
    cases[[length(cases) + 1]] <- list(value = kernel, kernel = if (passes(kernel)) kernel else automatic)
  }
  # Unknown names, another case of a known one, none at all.
  for (value in c("", "sse9", "SCALAR", "scalar ")) {
    cases[[length(cases) + 1]] <- list(value = value, kernel = automatic)
  }
  for (case in cases) {
    child <- in_child(x, c(QUORVEL_KERNEL = case$value))
    expect_identical(child$kernel, case$kernel, label = shQuote(case$value))
    expect_true(same_bits(child$y, run_kernel(x, case$kernel)), label = shQuote(case$value))
    expect_true(child$y_is_base, label = shQuote(case$value))
  }
  oracle <- glibc_runs_exp("fma")
  if (!isTRUE(oracle)) skip(paste0(oracle, ": no kernel known here to be runnable yet failing the check"))
  # The kernel without fusions runs on this CPU but fails the check against
  # glibc's FMA exp; with AVX2 disabled, the one with fusions cannot run.
  expect_false(passes("avx"))
  child <- in_child(x, c(QUORVEL_KERNEL = "avx"))
  expect_identical(child$kernel, automatic)
  child <- in_child(x, c(QUORVEL_KERNEL = "avx2-fma", tunables("-AVX2")))
  expect_identical(child$kernel, "avx")
  expect_true(child$y_is_base)
})
