# Benchmark of quorvel::logit_linkinv() beside what an R user would call
# instead, and of the transform on plain doubles as C and C++ callers get it,
# each kernel this machine runs side by side. Run from the repository root,
# with the package installed (Rscript tools/setup.R); installs bench if it is
# missing. It takes about 6 minutes, and says how long it took.
#   Rscript bench/run.R               results.md and time-per-element.png in
#                                     a new temporary directory, named at the end
#   Rscript bench/run.R --out DIR     the same two files in DIR
#   Rscript bench/run.R --update      the same two files in bench/, replacing
#                                     the recorded run that the repository tracks
if (!requireNamespace("bench", quietly = TRUE)) {
  source("tools/library.R")
  install.packages("bench", lib = install_library())
}

# Where a large result's memory comes from decides much of what a call costs.
# The headline is what an R session gets: glibc's malloc as it comes. A block
# above its mmap threshold is mapped afresh, and each of its pages faulted in
# on first touch; the threshold starts at 128 KiB and rises to the size of
# each such block that is freed, up to 32 MiB. So in a loop a result of up to
# 32 MiB soon reuses memory that an earlier one freed, and a larger one (more
# than about 4.19 million doubles) is mapped afresh on every call. Each
# setting is measured in a child R of its own, the same for every expression;
# two settings that fix malloc's choice come as extra rows:
#   fresh:  every block of 1 MB or more is mapped afresh;
#   reused: nothing is mapped and nothing given back, so each result reuses
#           memory that an earlier one freed.
regimes <- list(
  default = character(),
  fresh = c(MALLOC_MMAP_THRESHOLD_ = "1048576"),
  reused = c(MALLOC_MMAP_MAX_ = "0", MALLOC_TRIM_THRESHOLD_ = "68719476736")
)
regime_sizes <- list(default = c(1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7),
                     fresh = c(1e4, 1e6, 1e7), reused = c(1e4, 1e6, 1e7))
regime <- Sys.getenv("QUORVEL_BENCH_REGIME")
suppressPackageStartupMessages({
  library(bench)
  library(quorvel)
})
base_linkinv <- binomial()$linkinv
# Each mark() is repeated, briefly, in many rounds, the expressions in a new
# order each round, and the median of the rounds is reported: whatever else
# the machine runs, and the state of the heap, then fall on each expression
# alike.
rounds <- 25

# Runs mark() `rounds` times after one round to warm up, which also measures
# what each expression allocates. Iterations with a garbage collection are
# kept, as a loop pays for them too.
marks <- function(..., min_time) {
  exprs <- as.list(substitute(list(...)))[-1]
  run <- function(order, memory) {
    m <- mark(exprs = exprs[order], env = globalenv(), check = FALSE, memory = memory,
              min_time = min_time, time_unit = "s", filter_gc = FALSE)
    m[order(order), ]
  }
  first <- run(seq_along(exprs), TRUE)
  all <- lapply(seq_len(rounds), function(i) run(sample.int(length(exprs)), FALSE))
  median <- apply(sapply(all, function(m) as.numeric(m$median)), 1, stats::median)
  data.frame(expression = names(exprs), median = median,
             mem_alloc = as.numeric(first$mem_alloc))
}

if (nzchar(regime)) {
  # A child: every size under one setting, saved for the parent.
  make_input <- function(n) {
    if (n == 1) return(0.5)
    set.seed(42)
    x <- rnorm(n, sd = 12)          # about 1.2% beyond the cutoffs
    if (n >= 100) x[seq(50, n, by = 100)] <- NA   # 1% missing
    x
  }
  # Minor page faults of this process so far: each page of memory that is
  # mapped afresh costs one on first touch.
  minor_faults <- function() {
    stat <- "/proc/self/stat"
    if (!file.exists(stat)) return(NA_real_)
    as.numeric(strsplit(readLines(stat), " ")[[1]][10])
  }
  faults_per_call <- function(f, x, calls) {
    f(x)
    before <- minor_faults()
    for (i in seq_len(calls)) f(x)
    (minor_faults() - before) / calls
  }
  rows <- list()
  for (n in regime_sizes[[regime]]) {
    x <- make_input(n)
    ours <- logit_linkinv(x)
    base <- base_linkinv(x)
    attributes(base) <- NULL
    stopifnot(identical(ours, base))

    m <- marks(
      quorvel = logit_linkinv(x),
      base_linkinv = base_linkinv(x),
      plogis = plogis(x),
      by_hand = 1 / (1 + exp(-x)),
      exp = exp(x),
      plus_zero = x + 0,
      min_time = if (n >= 1e6) 0.2 else 0.06
    )
    m$n <- n
    m$ns_per_element <- 1e9 * m$median / n
    m$vs_base_linkinv <- m$median / m$median[m$expression == "base_linkinv"]
    m$vs_exp <- m$median / m$median[m$expression == "exp"]
    m$vs_plus_zero <- m$median / m$median[m$expression == "plus_zero"]
    calls <- if (n >= 1e6) 20 else 200
    m$faults_per_call <- NA_real_
    m$faults_per_call[m$expression == "quorvel"] <- faults_per_call(logit_linkinv, x, calls)
    m$faults_per_call[m$expression == "base_linkinv"] <- faults_per_call(base_linkinv, x, calls)
    rows[[length(rows) + 1]] <- m
    message(sprintf("%s: n = %g done", regime, n))
  }
  saveRDS(do.call(rbind, rows), Sys.getenv("QUORVEL_BENCH_OUT"))
  quit(status = 0)
}

started <- Sys.time()
args <- commandArgs(trailingOnly = TRUE)
known <- c("--out", "--update")
if (length(setdiff(args[!seq_along(args) %in% (which(args == "--out") + 1)], known))) {
  stop("usage: Rscript bench/run.R [--out DIR | --update]")
}
if ("--out" %in% args && "--update" %in% args) stop("give --out DIR or --update, not both")
out_dir <- if ("--update" %in% args) {
  "bench"
} else if ("--out" %in% args) {
  args[which(args == "--out") + 1]
} else {
  tempfile("quorvel-bench-")
}
if (is.na(out_dir) || !nzchar(out_dir)) stop("--out needs a directory")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
if (!dir.exists(out_dir)) stop("cannot make the directory ", out_dir)

# Where the figures were measured, first on screen and in the results: they
# hold for this CPU, kernel and R only. How busy the machine was when the
# run started goes with them (the load averages over 1, 5 and 15 minutes).
cpu <- sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
machine <- sprintf("%s, %d cores; Linux %s; %s; Rcpp %s; bench %s", cpu, parallel::detectCores(),
                   Sys.info()[["release"]], R.version.string, packageVersion("Rcpp"),
                   packageVersion("bench"))
load_at_start <- if (file.exists("/proc/loadavg")) {
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = ", ")
} else {
  "unknown"
}
run_date <- format(started, "%Y-%m-%d %H:%M UTC", tz = "UTC")
message(sprintf("quorvel benchmark, %s: %s; load average %s", run_date, machine, load_at_start))

# glibc reads its malloc settings from these variables: the default run must
# see none of them.
malloc_settings <- grep("^MALLOC_", names(Sys.getenv()), value = TRUE)
if (length(malloc_settings)) Sys.unsetenv(malloc_settings)
if (grepl("malloc", Sys.getenv("GLIBC_TUNABLES"))) {
  stop("GLIBC_TUNABLES sets malloc tunables: unset them for the default run")
}
by_regime <- lapply(names(regimes), function(name) {
  out <- tempfile(fileext = ".rds")
  settings <- regimes[[name]]
  env <- c(if (length(settings)) paste0(names(settings), "=", settings),
           paste0("QUORVEL_BENCH_REGIME=", name), paste0("QUORVEL_BENCH_OUT=", out))
  status <- system2(file.path(R.home("bin"), "Rscript"), "bench/run.R", env = env)
  if (status != 0) stop("the ", name, " run failed")
  readRDS(out)
})
names(by_regime) <- names(regimes)

# The one-time choice of kernel, as each new session pays it: in fresh
# processes, where it is cold, and in this one.
choice_in_child <- function() {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("-e", shQuote(paste("suppressPackageStartupMessages(library(quorvel));",
                                       "invisible(logit_linkinv(0));",
                                       "cat(.Call(quorvel:::quorvel_kernel_status)$choice_seconds)"))),
                 stdout = TRUE)
  as.numeric(out)
}
choice_children <- vapply(1:9, function(i) choice_in_child(), 0)
kernel <- logit_linkinv_kernel()
choice_here <- .Call(quorvel:::quorvel_kernel_status)$choice_seconds

# Where the time of a one-element call goes: the pieces of bench/breakdown.cpp,
# built against the installed package's headers as the test fixtures are.
source("tests/testthat/helper-fixture.R")
dll <- compile_fixture("bench/breakdown.cpp")
piece <- function(name) getNativeSymbolInfo(paste0("breakdown_", name), dll)
nothing <- piece("nothing")
rng <- piece("rng")
bare <- piece("bare_kernel")
guard_protect <- piece("guarded_protect")
binding <- piece("rcpp_binding")
entry <- getNativeSymbolInfo("quorvel_logit_linkinv", "quorvel")
# The binding's R side, as compileAttributes() writes it in RcppExports.R.
rcpp_binding <- function(x) .Call(binding, x)
one <- 0.5
stopifnot(identical(rcpp_binding(one), logit_linkinv(one)))
b <- marks(
  call = .Call(nothing, one),
  rng_bracket = .Call(rng, one),
  bare_kernel = .Call(bare, one),
  guard_and_one_protect = .Call(guard_protect, one),
  entry_point = .Call(entry, one),
  logit_linkinv = logit_linkinv(one),
  binding_call = .Call(binding, one),
  rcpp_binding = rcpp_binding(one),
  min_time = 0.06
)
t1 <- setNames(b$median, b$expression)
share <- c(
  `.Call and bench's own loop` = t1[["call"]],
  `random-number bracket (GetRNGstate/PutRNGstate)` = t1[["rng_bracket"]] - t1[["call"]],
  `kernel: allocation, zero-fill, one exp` = t1[["bare_kernel"]] - t1[["call"]],
  `package's own: conversion, guard, two protected regions, handles` =
    t1[["entry_point"]] - t1[["rng_bracket"]] - t1[["bare_kernel"]] + t1[["call"]],
  `R closure logit_linkinv() around .Call` = t1[["logit_linkinv"]] - t1[["entry_point"]]
)

# The transform on plain doubles, as a C or C++ caller gets it with the
# address found once (bench/doubles.cpp): one call on one element; the time
# per element beside memcpy of the same preallocated buffers; and 1, 2, 4 and
# 8 caller threads over slices of one buffer of 10^8 elements.
doubles <- compile_fixture("bench/doubles.cpp", threads = TRUE)

# Each kernel this process may run, in a child R of its own with
# QUORVEL_KERNEL naming it: three children a kernel, the kernels in a new
# order each time, so that a busy spell of the machine falls on no kernel
# alone. A kernel is used only where it gives the bits of
# this process's exp: the one without fusions computes glibc's AVX and SSE2
# builds, so on a CPU where glibc runs its FMA build it is timed in a child
# where AVX2 is disabled, and glibc then runs those builds.
kernel_tunables <- c(avx = "glibc.cpu.hwcaps=-AVX2")
kernel_child <- function(name) {
  out <- tempfile(fileext = ".rds")
  tunables <- if (name %in% names(kernel_tunables) && name != kernel) kernel_tunables[[name]] else ""
  env <- c(paste0("QUORVEL_KERNEL=", name), if (nzchar(tunables)) paste0("GLIBC_TUNABLES=", tunables),
           paste0("QUORVEL_BENCH_DOUBLES=", doubles[["path"]]), paste0("QUORVEL_BENCH_OUT=", out))
  status <- system2(file.path(R.home("bin"), "Rscript"), "bench/kernels.R", env = env)
  if (status != 0) stop("the run of kernel ", name, " failed")
  r <- readRDS(out)
  r$asked <- name
  r$tunables <- tunables
  message(sprintf("kernel %s: done%s", name,
                  if (r$kernel[1] != name) paste0(" (the child ran ", r$kernel[1], ")") else ""))
  r
}
kernel_children <- 3
kernel_rounds <- do.call(rbind, lapply(seq_len(kernel_children), function(i) {
  do.call(rbind, lapply(sample(.Call(quorvel:::quorvel_kernel_status)$runnable), kernel_child))
}))
by_kernel <- aggregate(cbind(ns_per_element, memcpy_ns_per_element) ~ asked + kernel + tunables + n,
                       data = kernel_rounds, FUN = stats::median)
by_kernel <- by_kernel[order(match(by_kernel$asked, .Call(quorvel:::quorvel_kernel_status)$runnable),
                             by_kernel$n), ]
not_honoured <- unique(by_kernel[by_kernel$kernel != by_kernel$asked, c("asked", "kernel")])
kernel_ns <- function(name, n) {
  r <- by_kernel[by_kernel$kernel == name & by_kernel$asked == name & by_kernel$n == n, ]
  if (nrow(r) == 1) r$ns_per_element else NA_real_
}
one_call_ns <- stats::median(.Call(doubles$doubles_one_element, 1e7, 9L))
set.seed(42)
x7 <- rnorm(1e7, sd = 12)
x7[seq(50, 1e7, by = 100)] <- NA
per_element <- do.call(rbind, lapply(c(1e4, 1e7), function(n) {
  x <- x7[seq_len(n)]
  out <- double(n)
  passes <- if (n == 1e4) 5000L else 30L
  .Call(doubles$doubles_rounds, x, out, "quorvel", 1L, 3L)  # warm-up
  # memcpy() and the transform pass by pass in turn, so that a busy spell of
  # the machine falls on both alike.
  seconds <- vapply(seq_len(passes), function(i) {
    c(.Call(doubles$doubles_rounds, x, out, "memcpy", 1L, 1L),
      .Call(doubles$doubles_rounds, x, out, "quorvel", 1L, 1L))
  }, c(0, 0))
  m <- stats::median(seconds[1, ])
  q <- stats::median(seconds[2, ])
  stopifnot(identical(out, logit_linkinv(x)))
  data.frame(n = n, quorvel = 1e9 * q / n, memcpy = 1e9 * m / n, ratio = q / m)
}))
x8 <- rep(x7, 10)
rm(x7)
out8 <- double(length(x8))
# Rounds of every thread count, in a new order each round, as for mark().
thread_counts <- c(1L, 2L, 4L, 8L)
thread_rounds <- 9
walls <- array(NA_real_, c(thread_rounds, length(thread_counts), 2),
               list(NULL, thread_counts, c("quorvel", "memcpy")))
for (r in seq_len(thread_rounds)) {
  for (k in sample(thread_counts)) {
    for (what in c("memcpy", "quorvel")) {
      walls[r, as.character(k), what] <- .Call(doubles$doubles_threads, x8, out8, what, k)
    }
  }
}
stopifnot(identical(out8, logit_linkinv(x8)))
threads_table <- data.frame(threads = thread_counts,
                            quorvel = apply(walls[, , "quorvel"], 2, stats::median),
                            memcpy = apply(walls[, , "memcpy"], 2, stats::median))
rm(x8, out8)
invisible(gc())

# What a call allocates on R's heap, by the type of its argument, from
# Rprofmem (bench's mem_alloc): the result, .Random.seed, and for anything
# but a plain double vector a full double copy of the argument from the
# coercion, or from the expansion of a compact sequence.
n_mem <- 1e6
mem_cases <- list(
  double = rnorm(n_mem), integer = sample.int(100L, n_mem, TRUE),
  logical = rep(c(TRUE, FALSE), n_mem / 2), complex = complex(real = rnorm(n_mem)),
  raw = as.raw(rep(1:100, n_mem / 100)))
mem_by_type <- data.frame(
  argument = c(names(mem_cases), "1:n (compact integer sequence)",
               "as.double(1:n) (compact double sequence), first call"),
  mem_alloc = c(
    vapply(mem_cases, function(x) as.numeric(mark(logit_linkinv(x), iterations = 1)$mem_alloc), 0),
    as.numeric(mark(logit_linkinv(1:n_mem), iterations = 1)$mem_alloc),
    as.numeric(mark(logit_linkinv(as.double(1:n_mem)), iterations = 1)$mem_alloc)))
result_bytes <- 8 * n_mem + 48

fmt_time <- function(s) format(structure(s, class = "bench_time"))
fmt_bytes <- function(b) format(structure(b, class = "bench_bytes"))
fmt_n <- function(n) format(n, scientific = FALSE, big.mark = ",", trim = TRUE)
md_table <- function(df) {
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(df, 1, function(r) paste("|", paste(trimws(r), collapse = " | "), "|")))
}
size_table <- function(results) with(results, data.frame(
  n = fmt_n(n),
  expression = expression,
  median = fmt_time(median),
  `ns/element` = sprintf("%.2f", ns_per_element),
  mem_alloc = fmt_bytes(mem_alloc),
  `vs base linkinv` = sprintf("%.2fx", vs_base_linkinv),
  `vs exp` = sprintf("%.2fx", vs_exp),
  `vs x + 0` = sprintf("%.2fx", vs_plus_zero),
  `page faults a call` = ifelse(is.na(faults_per_call), "", sprintf("%.0f", faults_per_call)),
  check.names = FALSE
))
# One row a size: logit_linkinv() beside the others, and what memory did.
headline_table <- function(results) {
  q <- results[results$expression == "quorvel", ]
  b <- results[results$expression == "base_linkinv", ]
  data.frame(
    n = fmt_n(q$n),
    `logit_linkinv()` = fmt_time(q$median),
    `binomial()$linkinv` = fmt_time(b$median),
    `ratio` = sprintf("%.2fx", q$vs_base_linkinv),
    `vs exp(x)` = sprintf("%.2fx", q$vs_exp),
    `vs x + 0` = sprintf("%.2fx", q$vs_plus_zero),
    `page faults a call` = sprintf("%.0f", q$faults_per_call),
    `pages a result` = fmt_n(ceiling(8 * q$n / 4096)),
    check.names = FALSE)
}

# One row a kernel: its time per element at each size, and beside memcpy().
kernel_table <- function(r) {
  r <- r[r$kernel == r$asked, ]
  sizes <- sort(unique(r$n))
  rows <- lapply(unique(r$kernel), function(k) {
    one <- r[r$kernel == k, ]
    one <- one[match(sizes, one$n), ]
    cells <- sprintf("%.3f (%.2fx)", one$ns_per_element, one$ns_per_element / one$memcpy_ns_per_element)
    c(kernel = paste0("`", k, "`"), setNames(cells, paste0("n = 10^", log10(sizes))))
  })
  memcpy <- vapply(sizes, function(n) stats::median(r$memcpy_ns_per_element[r$n == n]), 0)
  rows <- c(rows, list(c(kernel = "`memcpy()`",
                         setNames(sprintf("%.3f", memcpy), paste0("n = 10^", log10(sizes))))))
  table <- as.data.frame(do.call(rbind, rows), check.names = FALSE)
  names(table)[-1] <- paste(names(table)[-1], "ns/element (vs memcpy)")
  table
}

ratio <- function(name, n) {
  r <- by_regime[[name]]
  r$vs_base_linkinv[r$expression == "quorvel" & r$n == n]
}
one_element <- t1[["logit_linkinv"]] / t1[["rcpp_binding"]]
memcpy_ratio_7 <- per_element$ratio[per_element$n == 1e7]
avx512_ratio_4 <- kernel_ns("avx512", 1e4) / kernel_ns("avx2-fma", 1e4)
targets <- data.frame(
  target = c(sprintf("`logit_linkinv()` / `binomial()$linkinv`, n = %s, %s memory",
                     rep(c("10,000", "1,000,000"), 2), rep(c("fresh", "reused"), each = 2)),
             "one-element `logit_linkinv()` / minimal Rcpp binding",
             "one-time choice of kernel (slowest of 9 fresh processes)",
             "plain doubles: one call on one element, address found once",
             "plain doubles: time per element / memcpy's, n = 10^7",
             "plain doubles: `avx512` / `avx2-fma` time per element, n = 10^4"),
  goal = c("<= 0.40", "<= 0.55", "<= 0.40", "<= 0.55", "<= 1.35", "< 200 µs", "<= 50 ns",
           "<= 1.25", "<= 0.62"),
  value = c(ratio("fresh", 1e4), ratio("fresh", 1e6), ratio("reused", 1e4),
            ratio("reused", 1e6), one_element, max(choice_children), one_call_ns,
            memcpy_ratio_7, avx512_ratio_4)
)
targets$met <- ifelse(is.na(targets$value), "not run here",
                      ifelse(targets$value <= c(0.40, 0.55, 0.40, 0.55, 1.35, 200e-6, 50, 1.25, 0.62),
                             "yes", "no"))
targets$value <- c(sprintf("%.2f", targets$value[1:5]),
                   sprintf("%.1f µs", 1e6 * targets$value[6]),
                   sprintf("%.1f ns", targets$value[7]), sprintf("%.2f", targets$value[8]),
                   if (is.na(targets$value[9])) "(needs both kernels)" else sprintf("%.2f", targets$value[9]))

default <- by_regime$default
took <- sprintf("%.1f minutes", as.numeric(difftime(Sys.time(), started, units = "mins")))
extra <- default$mem_alloc[default$expression == "quorvel"] -
  default$mem_alloc[default$expression == "exp"]
slower <- default$n[default$expression == "quorvel" & default$vs_base_linkinv > 1]
out <- c(
  "# Benchmark results", "",
  sprintf("Run on %s: %s. Load average at the start (1, 5, 15 minutes): %s. The run took %s.",
          run_date, machine, load_at_start, took), "",
  sprintf(paste("Kernel in use: `%s` (`logit_linkinv_kernel()`). Its one-time choice took",
                "%.1f µs in this process and, in 9 fresh processes, %.1f µs at the median",
                "and %.1f µs at most."),
          kernel, 1e6 * choice_here, 1e6 * stats::median(choice_children),
          1e6 * max(choice_children)), "",
  "## Targets", "",
  md_table(targets), "",
  "## From R, with R's default malloc", "",
  "What an ordinary R loop gets: each expression called over and over in an R whose",
  "malloc has the settings an R session gets, which no variable changes. glibc maps",
  "a block above its mmap threshold afresh, and each of its pages costs a page fault",
  "on first touch; the threshold starts at 128 KiB and rises to the size of each",
  "such block that is freed, up to 32 MiB. So in a loop a result of up to 32 MiB",
  "(n up to about 4.19 million) can reuse memory that an earlier one freed, unless",
  "malloc has given it back to the system in the meantime (it trims the top of its",
  "heap once more than twice the threshold is free there, as when a collection frees",
  "several results at once); a larger one is mapped afresh on every call. The page",
  "faults of `logit_linkinv()` are counted over 200 calls in a row (20 from 10^6 on)",
  "after one more; a page is 4 KiB.", "",
  md_table(headline_table(default)), "",
  sprintf(paste("`logit_linkinv()` is slower than `binomial()$linkinv` at n = %s. Of its",
                "one-element call, %.2f µs go to Rcpp's random-number scope, which it opens",
                "and closes by design (GetRNGstate reads `.Random.seed`, PutRNGstate",
                "allocates a new one, 2.5 KB, and writes it back), and %.2f µs to its own",
                "conversion, guard and protected regions; see One-element call below."),
          paste(fmt_n(slower), collapse = ", "), 1e6 * share[[2]], 1e6 * share[[4]]), "",
  "## By size", "",
  sprintf(paste("Medians from `bench::mark()`, each the median of %d rounds of 0.06 s an",
                "expression (0.2 s from 10^6 on), the expressions in a new order each round,",
                "after a warm-up round; iterations with a garbage collection are kept, as a",
                "loop pays for them too."), rounds),
  "Inputs are `rnorm(n, sd = 12)` (about 1.2% beyond the cutoffs) with every",
  "hundredth value `NA` (from n = 100 on), and 0.5 for n = 1. The package's results were checked",
  "identical to `binomial()$linkinv` at every size.", "",
  "Besides R's default malloc, two settings that fix malloc's choice, each in an R of",
  "its own and the same for every expression. *Fresh memory*: the mmap threshold",
  "fixed at 1 MB (`MALLOC_MMAP_THRESHOLD_=1048576`), so that every result of 1 MB or",
  "more is mapped afresh and its pages faulted in on first touch. *Reused memory*:",
  "nothing mapped and nothing trimmed (`MALLOC_MMAP_MAX_=0`), so that every result",
  "reuses memory an earlier one freed. Below 1 MB (n < 131,072) the three differ only",
  "by chance.", "",
  "### R's default malloc", "",
  md_table(size_table(by_regime$default)), "",
  "### Fresh memory (mmap threshold fixed at 1 MB)", "",
  md_table(size_table(by_regime$fresh)), "",
  "### Reused memory (nothing mapped, nothing trimmed)", "",
  md_table(size_table(by_regime$reused)), "",
  "## One-element call", "",
  md_table(data.frame(piece = names(share), `median (µs)` = sprintf("%.3f", 1e6 * share),
                      check.names = FALSE)), "",
  sprintf(paste("A minimal Rcpp binding (the wrapper `compileAttributes()` writes, with",
                "`Rcpp::RNGScope`, around a plain loop; `bench/breakdown.cpp`) takes %.3f µs",
                "through `.Call` and %.3f µs through its R function; `logit_linkinv()`",
                "takes %.3f µs, %.2fx the binding's R function, and its entry point",
                "%.2fx the binding's `.Call`."),
          1e6 * t1[["binding_call"]], 1e6 * t1[["rcpp_binding"]], 1e6 * t1[["logit_linkinv"]],
          one_element, t1[["entry_point"]] / t1[["binding_call"]]), "",
  "## From C and C++, on plain doubles", "",
  "`quorvel_logit_linkinv_doubles_v1()` through the address that",
  "`quorvel::logit_linkinv_doubles()` found once (`bench/doubles.cpp`), on buffers",
  "allocated and touched beforehand, with the inputs above; below, the median of",
  "5,000 passes at 10^4 and 30 at 10^7, the transform and `memcpy()` pass by pass in turn.", "",
  sprintf("One call on one element: %.1f ns (median of 9 rounds of 10^7 calls).", one_call_ns), "",
  md_table(data.frame(n = fmt_n(per_element$n),
                      `ns/element` = sprintf("%.2f", per_element$quorvel),
                      `memcpy, ns/element` = sprintf("%.2f", per_element$memcpy),
                      `vs memcpy` = sprintf("%.2fx", per_element$ratio),
                      check.names = FALSE)), "",
  "### Each kernel", "",
  sprintf(paste("Each kernel this machine runs, in a child R of its own with `QUORVEL_KERNEL`",
                "naming it (`bench/kernels.R`), %d such children a kernel, the kernels in a",
                "new order each time: the median of all their rounds (%d in all a kernel), each",
                "of about 2 x 10^6 elements (at least one pass), the kernel and `memcpy()` in",
                "turn. Up to 10^5 elements the buffers stay in cache; at 10^7 they are 80 MB each."),
          kernel_children, kernel_children * 7),
  if (any(nzchar(by_kernel$tunables))) {
    c("", sprintf(paste("`%s` computes glibc's `exp()` without fusions, which glibc runs only",
                        "where AVX2 or FMA is missing or disabled: it was timed with",
                        "`GLIBC_TUNABLES=%s`."),
                  by_kernel$asked[nzchar(by_kernel$tunables)][1],
                  by_kernel$tunables[nzchar(by_kernel$tunables)][1]))
  },
  if (nrow(not_honoured)) {
    c("", paste0("No row for a kernel that `QUORVEL_KERNEL` named but the child did not run: ",
                 paste(sprintf("`%s` (it ran `%s`)", not_honoured$asked, not_honoured$kernel),
                       collapse = ", "), "."))
  }, "",
  md_table(kernel_table(by_kernel)), "",
  "Caller threads over slices of one buffer of 10^8 elements (800 MB in, 800 MB out),",
  sprintf(paste("wall time from the first thread's start to the last one's end, median of",
                "%d rounds (the thread counts in a new order each round):"), thread_rounds), "",
  md_table(data.frame(threads = threads_table$threads,
                      `wall time` = fmt_time(threads_table$quorvel),
                      `speed-up` = sprintf("%.2fx", threads_table$quorvel[1] / threads_table$quorvel),
                      `ns/element` = sprintf("%.2f", 1e9 * threads_table$quorvel / 1e8),
                      `memcpy, wall time` = fmt_time(threads_table$memcpy),
                      `memcpy, speed-up` = sprintf("%.2fx", threads_table$memcpy[1] / threads_table$memcpy),
                      check.names = FALSE)), "",
  sprintf("The machine has %d cores; from a few threads on, both are bound by memory bandwidth.",
          parallel::detectCores()), "",
  "## Memory", "",
  sprintf(paste("`mem_alloc` of the package less that of `exp(x)`, by size, for a double",
                "vector: %s. That is the `.Random.seed` vector that PutRNGstate writes",
                "back when the random-number scope closes; for a double vector the",
                "package itself allocates the result and nothing else."),
          paste(fmt_bytes(extra), collapse = ", ")), "",
  sprintf(paste("By the type of the argument, n = %s (the result is %s): anything but a",
                "plain double vector is first made one, a full copy, by R's coercion or by",
                "the expansion of a compact sequence. A compact double sequence keeps its",
                "expansion, so only its first call pays for it; a compact integer sequence",
                "is coerced, and expanded, anew on every call."),
          fmt_n(n_mem), fmt_bytes(result_bytes)), "",
  md_table(data.frame(argument = mem_by_type$argument,
                      mem_alloc = fmt_bytes(mem_by_type$mem_alloc),
                      `beyond the result and .Random.seed` =
                        fmt_bytes(mem_by_type$mem_alloc - result_bytes - extra[1]),
                      check.names = FALSE))
)
results_file <- file.path(out_dir, "results.md")
plot_file <- file.path(out_dir, "time-per-element.png")
writeLines(out, results_file)

png(plot_file, width = 1100, height = 550, res = 110)
par(mfrow = c(1, 2))
cols <- c(quorvel = "black", base_linkinv = "firebrick", plogis = "darkorange",
          by_hand = "steelblue", exp = "forestgreen", plus_zero = "grey50")
all_results <- do.call(rbind, by_regime)
ylim <- range(all_results$ns_per_element)
sizes <- unique(default$n)
plot(NA, xlim = range(sizes), ylim = ylim, log = "xy", xaxt = "n", xlab = "elements",
     ylab = "median time per element (ns)",
     main = sprintf("R's default malloc, kernel %s", kernel), cex.main = 1)
axis(1, at = sizes, labels = fmt_n(sizes))
for (e in names(cols)) {
  r <- default[default$expression == e, ]
  lines(r$n, r$ns_per_element, type = "b", pch = 19, col = cols[[e]], lwd = 2)
}
legend("topright", legend = c(names(cols)[1:5], "x + 0"), col = cols, lwd = 2, pch = 19,
       bty = "n", cex = 0.85)
# The two that matter under each setting of malloc, from 10^4 on.
large <- sizes[sizes >= 1e4]
plot(NA, xlim = range(large), ylim = ylim, log = "xy", xaxt = "n", xlab = "elements",
     ylab = "median time per element (ns)", main = "By setting of malloc", cex.main = 1)
axis(1, at = large, labels = fmt_n(large))
ltys <- c(default = 1, fresh = 2, reused = 3)
for (name in names(by_regime)) {
  for (e in c("quorvel", "base_linkinv")) {
    r <- by_regime[[name]]
    r <- r[r$expression == e & r$n >= 1e4, ]
    lines(r$n, r$ns_per_element, type = "b", pch = 19, col = cols[[e]], lty = ltys[[name]], lwd = 2)
  }
}
legend("topright", legend = c("quorvel", "base_linkinv", "default malloc", "fresh memory",
                              "reused memory"),
       col = c(cols[["quorvel"]], cols[["base_linkinv"]], "grey30", "grey30", "grey30"),
       lty = c(1, 1, ltys), lwd = 2, bty = "n", cex = 0.85)
invisible(dev.off())
cat(out, sep = "\n")
message(sprintf("\nThe run took %s. Results: %s and %s.", took, results_file, plot_file))
