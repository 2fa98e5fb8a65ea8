# Benchmark of quorvel::logit_linkinv() beside what an R user would call
# instead. Run from the repository root, with the package installed
# (Rscript tools/setup.R); installs bench if it is missing:
#   Rscript bench/run.R
# Writes bench/results.md and bench/time-per-element.png.
if (!requireNamespace("bench", quietly = TRUE)) {
  source("tools/library.R")
  install.packages("bench", lib = install_library())
}

# Where a large result's memory comes from decides much of what a call costs,
# and glibc's own choice depends on what ran before (it raises its mmap
# threshold as large blocks are freed). So every size is measured twice, in
# a child R each, with malloc fixed for every expression alike:
#   fresh:  every block of 1 MB or more is mapped afresh, and each of its
#           pages is faulted in on first touch;
#   reused: nothing is mapped and nothing given back, so each result reuses
#           memory that an earlier one freed, as in a session that has been
#           running for a while.
regimes <- list(
  fresh = c(MALLOC_MMAP_THRESHOLD_ = "1048576"),
  reused = c(MALLOC_MMAP_MAX_ = "0", MALLOC_TRIM_THRESHOLD_ = "68719476736")
)
regime <- Sys.getenv("QUORVEL_BENCH_REGIME")
suppressPackageStartupMessages({
  library(bench)
  library(quorvel)
})
base_linkinv <- binomial()$linkinv
rounds <- 5  # each mark() is repeated; the median of the rounds is reported

# Runs mark() `rounds` times after one round to warm up, with the expressions
# in a new order each round: the state of the heap then falls on each of them
# alike.
marks <- function(..., min_time) {
  exprs <- as.list(substitute(list(...)))[-1]
  run <- function(order) {
    m <- mark(exprs = exprs[order], env = globalenv(), check = FALSE,
              min_time = min_time, time_unit = "s")
    m[order(order), ]
  }
  run(seq_along(exprs))
  all <- lapply(seq_len(rounds), function(i) run(sample.int(length(exprs))))
  median <- apply(sapply(all, function(m) as.numeric(m$median)), 1, stats::median)
  data.frame(expression = names(exprs), median = median,
             mem_alloc = as.numeric(all[[1]]$mem_alloc))
}

if (nzchar(regime)) {
  # A child: every size under one regime, saved for the parent.
  sizes <- c(1, 100, 1e4, 1e6, 1e7)
  make_input <- function(n) {
    if (n == 1) return(0.5)
    set.seed(42)
    x <- rnorm(n, sd = 12)          # about 1.2% beyond the cutoffs
    x[seq(50, n, by = 100)] <- NA   # 1% missing
    x
  }
  rows <- list()
  for (n in sizes) {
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
      min_time = if (n >= 1e6) 1 else 0.3
    )
    m$n <- n
    m$ns_per_element <- 1e9 * m$median / n
    m$vs_base_linkinv <- m$median / m$median[m$expression == "base_linkinv"]
    m$vs_exp <- m$median / m$median[m$expression == "exp"]
    m$vs_plus_zero <- m$median / m$median[m$expression == "plus_zero"]
    rows[[length(rows) + 1]] <- m
    message(sprintf("%s: n = %g done", regime, n))
  }
  saveRDS(do.call(rbind, rows), Sys.getenv("QUORVEL_BENCH_OUT"))
  quit(status = 0)
}

by_regime <- lapply(names(regimes), function(name) {
  out <- tempfile(fileext = ".rds")
  env <- c(paste0(names(regimes[[name]]), "=", regimes[[name]]),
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
  min_time = 0.5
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

fmt_time <- function(s) format(structure(s, class = "bench_time"))
fmt_bytes <- function(b) format(structure(b, class = "bench_bytes"))
md_table <- function(df) {
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(df, 1, function(r) paste("|", paste(trimws(r), collapse = " | "), "|")))
}
size_table <- function(results) with(results, data.frame(
  n = format(n, scientific = FALSE, big.mark = ","),
  expression = expression,
  median = fmt_time(median),
  `ns/element` = sprintf("%.2f", ns_per_element),
  mem_alloc = fmt_bytes(mem_alloc),
  `vs base linkinv` = sprintf("%.2fx", vs_base_linkinv),
  `vs exp` = sprintf("%.2fx", vs_exp),
  `vs x + 0` = sprintf("%.2fx", vs_plus_zero),
  check.names = FALSE
))

ratio <- function(name, n) {
  r <- by_regime[[name]]
  r$vs_base_linkinv[r$expression == "quorvel" & r$n == n]
}
one_element <- t1[["logit_linkinv"]] / t1[["rcpp_binding"]]
targets <- data.frame(
  target = c(sprintf("`logit_linkinv()` / `binomial()$linkinv`, n = %s, %s memory",
                     rep(c("10,000", "1,000,000"), 2), rep(names(regimes), each = 2)),
             "one-element `logit_linkinv()` / minimal Rcpp binding",
             "one-time choice of kernel (slowest of 9 fresh processes)"),
  goal = c("<= 0.40", "<= 0.55", "<= 0.40", "<= 0.55", "<= 1.35", "< 200 µs"),
  value = c(ratio("fresh", 1e4), ratio("fresh", 1e6), ratio("reused", 1e4),
            ratio("reused", 1e6), one_element, max(choice_children))
)
targets$met <- ifelse(targets$value <= c(0.40, 0.55, 0.40, 0.55, 1.35, 200e-6), "yes", "no")
targets$value <- c(sprintf("%.2f", targets$value[1:5]),
                   sprintf("%.1f µs", 1e6 * targets$value[6]))

cpu <- sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
machine <- sprintf("%s, %d cores; %s; Rcpp %s; bench %s", cpu, parallel::detectCores(),
                   R.version.string, packageVersion("Rcpp"), packageVersion("bench"))
fresh <- by_regime$fresh
extra <- fresh$mem_alloc[fresh$expression == "quorvel"] - fresh$mem_alloc[fresh$expression == "exp"]
out <- c(
  "# Benchmark results", "",
  sprintf("Run on %s: %s.", format(Sys.Date()), machine), "",
  sprintf(paste("Kernel in use: `%s` (`logit_linkinv_kernel()`). Its one-time choice took",
                "%.1f µs in this process and, in 9 fresh processes, %.1f µs at the median",
                "and %.1f µs at most."),
          kernel, 1e6 * choice_here, 1e6 * stats::median(choice_children),
          1e6 * max(choice_children)), "",
  "## Targets", "",
  md_table(targets), "",
  "## By size", "",
  "Medians from `bench::mark()`, each the median of 5 rounds (expressions in a new order",
  "each round) after a warm-up round.",
  "Inputs are `rnorm(n, sd = 12)` (about 1.2% beyond the cutoffs) with every",
  "hundredth value `NA`, and 0.5 for n = 1. The package's results were checked",
  "identical to `binomial()$linkinv` at every size.", "",
  "Each size is measured with two settings of glibc's malloc, each in an R of its own",
  "and the same for every expression. *Fresh memory*: the mmap threshold fixed at",
  "1 MB, so that every result of 1 MB or more is mapped afresh and its pages",
  "faulted in on first touch, whichever expression ran before it. *Reused memory*:",
  "nothing mapped and nothing trimmed (`MALLOC_MMAP_MAX_=0`), so that every result",
  "reuses memory an earlier one freed, as in a session that has been running for a",
  "while. Below 1 MB (n < 131,072) the two differ only by chance.", "",
  "### Fresh memory", "",
  md_table(size_table(by_regime$fresh)), "",
  "### Reused memory", "",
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
  "## Memory", "",
  sprintf(paste("`mem_alloc` of the package less that of `exp(x)`, by size: %s. That is",
                "the `.Random.seed` vector that PutRNGstate writes back when the",
                "random-number bracket closes; the package itself allocates the result",
                "and nothing else."), paste(fmt_bytes(extra), collapse = ", "))
)
writeLines(out, "bench/results.md")

png("bench/time-per-element.png", width = 1100, height = 550, res = 110)
par(mfrow = c(1, 2))
cols <- c(quorvel = "black", base_linkinv = "firebrick", plogis = "darkorange",
          by_hand = "steelblue", exp = "forestgreen", plus_zero = "grey50")
all_results <- do.call(rbind, by_regime)
for (name in names(by_regime)) {
  results <- by_regime[[name]]
  sizes <- unique(results$n)
  plot(NA, xlim = range(sizes), ylim = range(all_results$ns_per_element), log = "xy",
       xaxt = "n", xlab = "elements", ylab = "median time per element (ns)",
       main = sprintf("%s memory, kernel %s", c(fresh = "Fresh", reused = "Reused")[[name]], kernel),
       cex.main = 1)
  axis(1, at = sizes, labels = format(sizes, big.mark = ",", scientific = FALSE, trim = TRUE))
  for (e in names(cols)) {
    r <- results[results$expression == e, ]
    lines(r$n, r$ns_per_element, type = "b", pch = 19, col = cols[[e]], lwd = 2)
  }
  legend("topright", legend = c(names(cols)[1:5], "x + 0"), col = cols, lwd = 2, pch = 19,
         bty = "n", cex = 0.85)
}
invisible(dev.off())
cat(out, sep = "\n")
