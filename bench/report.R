# The reporting half of the benchmark (bench/run.R): report(data, dir) writes
# results.md and time-per-element.png into `dir` from what measure() in
# bench/measure.R returned, and returns the two paths. It measures nothing:
# every figure, and every count of rounds and sizes that the text gives,
# comes from `data`.

fmt_time <- function(s) format(structure(s, class = "bench_time"))
fmt_bytes <- function(b) format(structure(b, class = "bench_bytes"))
megabytes <- function(b) paste(format(b / 1e6), "MB")
fmt_n <- function(n) format(n, scientific = FALSE, big.mark = ",", trim = TRUE)
# An axis's labels as plain numbers, each on its own (500, 10,000, 0.5):
# R's own labels on a log axis read 5e+02.
plain_labels <- function(at) vapply(at, fmt_n, "")

# Writes the file `path` whole or not at all: `write(temporary)` writes it
# under a temporary name in the same directory, which is renamed to `path`
# only once it is complete, so that a run that fails half-way leaves no
# half-written file in its place.
write_whole <- function(path, write) {
  temporary <- tempfile(paste0(".", basename(path), "-"), tmpdir = dirname(path),
                        fileext = paste0(".", tools::file_ext(path)))
  on.exit(unlink(temporary))
  write(temporary)
  if (!file.exists(temporary) || !file.rename(temporary, path)) {
    stop("cannot write '", path, "'", call. = FALSE)
  }
  invisible(path)
}

# Why measurements cannot be reported, in a few words, or NULL where they
# can: every part report() reads is there, with its columns, and every time
# in it is a positive finite number of seconds.
measurements_problem <- function(d) {
  if (!is.list(d)) return("they are not a list of measurements")
  parts <- c("plan", "run_date", "machine", "cores", "seconds", "kernel", "runnable", "choice_here",
             "choice_children", "by_regime", "one_element", "kernel_rounds", "one_call_ns",
             "per_element", "threads", "mem_by_type")
  missing <- setdiff(parts, names(d))
  if (length(missing)) return(paste("they lack", paste(missing, collapse = ", ")))
  tables <- list(
    by_regime = c("expression", "median", "mem_alloc", "n", "ns_per_element", "vs_base_linkinv",
                  "vs_exp", "vs_plus_zero", "faults_per_call"),
    kernel_rounds = c("kernel", "asked", "tunables", "n", "ns_per_element", "memcpy_ns_per_element"),
    per_element = c("n", "quorvel", "memcpy", "ratio"),
    threads = c("threads", "quorvel", "memcpy"),
    mem_by_type = c("argument", "mem_alloc"))
  regimes <- c("default", "fresh", "reused")
  if (!is.list(d$by_regime) || !all(regimes %in% names(d$by_regime))) {
    return(paste("by_regime lacks one of", paste(regimes, collapse = ", ")))
  }
  frames <- c(d$by_regime[regimes], d[names(tables)[-1]])
  names(frames)[seq_along(regimes)] <- paste0("by_regime$", regimes)
  columns <- c(rep(tables["by_regime"], length(regimes)), tables[-1])
  for (i in seq_along(frames)) {
    f <- frames[[i]]
    if (!is.data.frame(f) || nrow(f) == 0) return(paste(names(frames)[i], "has no rows"))
    lacks <- setdiff(columns[[i]], names(f))
    if (length(lacks)) {
      return(paste(names(frames)[i], "lacks the column", paste(lacks, collapse = ", ")))
    }
  }
  times <- list(
    `a median of by_regime` = unlist(lapply(d$by_regime[regimes], `[[`, "median")),
    `a kernel's time` = d$kernel_rounds$ns_per_element,
    `memcpy's time` = d$kernel_rounds$memcpy_ns_per_element,
    `a one-element time` = d$one_element, `the one-call time` = d$one_call_ns,
    `a per-element time` = c(d$per_element$quorvel, d$per_element$memcpy),
    `a thread time` = c(d$threads$quorvel, d$threads$memcpy),
    `a choice of kernel's time` = c(d$choice_here, d$choice_children))
  for (what in names(times)) {
    t <- times[[what]]
    if (!is.numeric(t) || !length(t)) return(paste(what, "is not a number"))
    if (anyNA(t) || any(!is.finite(t))) return(paste(what, "is NA or infinite"))
    if (any(t <= 0)) return(paste(what, "is 0 or less"))
  }
  if (!is.numeric(d$cores) || length(d$cores) != 1 || is.na(d$cores) || d$cores < 1) {
    return("the count of cores is not a positive number")
  }
  NULL
}
# 10^k, or m x 10^k, for a round number of a thousand or more; the number
# itself otherwise.
fmt_power <- function(n) vapply(n, function(v) {
  k <- floor(log10(v) + 1e-9)
  m <- v / 10^k
  if (k >= 1 && m == 1) return(paste0("10^", k))
  if (k >= 3 && m == round(m)) return(sprintf("%d x 10^%d", as.integer(m), k))
  fmt_n(v)
}, "")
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

# The children's rounds of each kernel, as medians a kernel and size.
kernel_medians <- function(kernel_rounds, runnable) {
  by_kernel <- aggregate(cbind(ns_per_element, memcpy_ns_per_element) ~ asked + kernel + tunables + n,
                         data = kernel_rounds, FUN = stats::median)
  by_kernel[order(match(by_kernel$asked, runnable), by_kernel$n), ]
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

# The targets, each with its limit, once: a value is met when it is at most
# the limit (below it, for a strict one). Times are in seconds.
targets_table <- function(d) {
  ratio <- function(name, n) {
    r <- d$by_regime[[name]]
    v <- r$vs_base_linkinv[r$expression == "quorvel" & r$n == n]
    if (length(v)) v else NA_real_
  }
  kernels <- kernel_medians(d$kernel_rounds, d$runnable)
  kernel_ns <- function(name, n) {
    r <- kernels[kernels$kernel == name & kernels$asked == name & kernels$n == n, ]
    if (nrow(r) == 1) r$ns_per_element else NA_real_
  }
  memcpy_ratio <- d$per_element$ratio[d$per_element$n == 1e7]
  t1 <- d$one_element
  targets <- list(
    list("`logit_linkinv()` / `binomial()$linkinv`, n = 10,000, fresh memory", 0.40,
         ratio("fresh", 1e4)),
    list("`logit_linkinv()` / `binomial()$linkinv`, n = 1,000,000, fresh memory", 0.55,
         ratio("fresh", 1e6)),
    list("`logit_linkinv()` / `binomial()$linkinv`, n = 10,000, reused memory", 0.40,
         ratio("reused", 1e4)),
    list("`logit_linkinv()` / `binomial()$linkinv`, n = 1,000,000, reused memory", 0.55,
         ratio("reused", 1e6)),
    list("one-element `logit_linkinv()` / minimal Rcpp binding", 1.35,
         t1[["logit_linkinv"]] / t1[["rcpp_binding"]]),
    list(sprintf("one-time choice of kernel (slowest of %d fresh processes)",
                 length(d$choice_children)),
         200e-6, max(d$choice_children), unit = "µs", strict = TRUE),
    list("plain doubles: one call on one element, address found once", 50, d$one_call_ns,
         unit = "ns"),
    list("plain doubles: time per element / memcpy's, n = 10^7", 1.25,
         if (length(memcpy_ratio)) memcpy_ratio else NA_real_),
    list("plain doubles: `avx512` / `avx2-fma` time per element, n = 10^4", 0.62,
         kernel_ns("avx512", 1e4) / kernel_ns("avx2-fma", 1e4),
         absent = "(needs both kernels)"))
  format_as <- function(v, unit, digits) switch(unit,
    ratio = sprintf("%.2f", v),
    `µs` = sprintf("%.*f µs", digits, 1e6 * v),
    ns = sprintf("%.*f ns", digits, v))
  do.call(rbind, lapply(targets, function(t) {
    unit <- if (is.null(t$unit)) "ratio" else t$unit
    strict <- isTRUE(t$strict)
    limit <- t[[2]]
    value <- t[[3]]
    data.frame(
      target = t[[1]],
      goal = paste(if (strict) "<" else "<=", format_as(limit, unit, 0)),
      value = if (is.na(value)) {
        if (is.null(t$absent)) "not measured" else t$absent
      } else {
        format_as(value, unit, 1)
      },
      met = if (is.na(value)) "not run here" else if (value < limit || (!strict && value == limit)) "yes" else "no")
  }))
}

# The cores the thread figures had: the run's, from its CPU affinity, and
# the machine's beside them where they differ. (Measurements from before
# the affinity was read give the machine's alone.)
cores_sentence <- function(d) {
  machine <- if (is.null(d$machine_cores)) d$cores else d$machine_cores
  bound <- "from a few threads on, both are bound by memory bandwidth."
  if (machine == d$cores) return(sprintf("The machine has %d cores, and the run could use all of them; %s", d$cores, bound))
  sprintf(paste("The run could use %d of the machine's %d cores (its CPU affinity), and ran at",
                "most %d threads; %s"), d$cores, machine, max(d$threads$threads), bound)
}

report <- function(d, dir) {
  plan <- d$plan
  by_regime <- d$by_regime
  default <- by_regime$default
  t1 <- d$one_element
  kernel <- d$kernel
  share <- c(
    `.Call and bench's own loop` = t1[["call"]],
    `random-number bracket (GetRNGstate/PutRNGstate)` = t1[["rng_bracket"]] - t1[["call"]],
    `kernel: allocation, zero-fill, one exp` = t1[["bare_kernel"]] - t1[["call"]],
    `package's own: conversion, guard, two protected regions, handles` =
      t1[["entry_point"]] - t1[["rng_bracket"]] - t1[["bare_kernel"]] + t1[["call"]],
    `R closure logit_linkinv() around .Call` = t1[["logit_linkinv"]] - t1[["entry_point"]]
  )
  one_element <- t1[["logit_linkinv"]] / t1[["rcpp_binding"]]
  by_kernel <- kernel_medians(d$kernel_rounds, d$runnable)
  not_honoured <- unique(by_kernel[by_kernel$kernel != by_kernel$asked, c("asked", "kernel")])
  threads <- d$threads
  took <- sprintf("%.1f minutes", d$seconds / 60)
  extra <- default$mem_alloc[default$expression == "quorvel"] -
    default$mem_alloc[default$expression == "exp"]
  result_bytes <- 8 * plan$n_mem + 48
  slower <- default$n[default$expression == "quorvel" & default$vs_base_linkinv > 1]
  large <- fmt_power(plan$large_from)
  out <- c(
    "# Benchmark results", "",
    if (plan$quick) {
      c(paste("A short run (`--quick`): few sizes, rounds and children, for a check that the",
              "benchmark runs; its figures are not the benchmark's."), "")
    },
    sprintf("Run on %s: %s. Load average at the start (1, 5, 15 minutes): %s. The run took %s.",
            d$run_date, d$machine, d$load_at_start, took), "",
    sprintf(paste("Kernel in use: `%s` (`logit_linkinv_kernel()`). Its one-time choice took",
                  "%.1f µs in this process and, in %d fresh processes, %.1f µs at the median",
                  "and %.1f µs at most."),
            kernel, 1e6 * d$choice_here, length(d$choice_children),
            1e6 * stats::median(d$choice_children), 1e6 * max(d$choice_children)), "",
    "## Targets", "",
    md_table(targets_table(d)), "",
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
    sprintf(paste("faults of `logit_linkinv()` are counted over %d calls in a row (%d from %s on)",
                  "after one more; a page is 4 KiB."),
            plan$fault_calls[["small"]], plan$fault_calls[["large"]], large), "",
    md_table(headline_table(default)), "",
    sprintf(paste("`logit_linkinv()` is slower than `binomial()$linkinv` at n = %s. Of its",
                  "one-element call, %.2f µs go to Rcpp's random-number scope, which it opens",
                  "and closes by design (GetRNGstate reads `.Random.seed`, PutRNGstate",
                  "allocates a new one, 2.5 KB, and writes it back), and %.2f µs to its own",
                  "conversion, guard and protected regions; see One-element call below."),
            if (length(slower)) paste(fmt_n(slower), collapse = ", ") else "no size measured",
            1e6 * share[[2]], 1e6 * share[[4]]), "",
    "## By size", "",
    sprintf(paste("Medians from `bench::mark()`, each the median of %d rounds of %s s an",
                  "expression (%s s from %s on), the expressions in a new order each round,",
                  "after a warm-up round; iterations with a garbage collection are kept, as a",
                  "loop pays for them too."),
            plan$rounds, format(plan$min_time[["small"]]), format(plan$min_time[["large"]]),
            large),
    "Inputs are `rnorm(n, sd = 12)` (about 1.2% beyond the cutoffs) with every",
    "hundredth value `NA` (from n = 100 on), and 0.5 for n = 1. The package's results were checked",
    "identical to `binomial()$linkinv` at every size.", "",
    "Besides R's default malloc, two settings that fix malloc's choice, each in an R of",
    "its own and the same for every expression. *Fresh memory*: the mmap threshold",
    "fixed at 1 MB (`MALLOC_MMAP_THRESHOLD_=1048576`), so that every result of 1 MB or",
    "more is mapped afresh and its pages faulted in on first touch. *Reused memory*:",
    "nothing mapped and nothing trimmed (`MALLOC_MMAP_MAX_=0`), so that every result",
    "reuses memory an earlier one freed. Below 1 MB (n < 131,072) the two settings",
    "differ only by chance, and R's default malloc with them below 128 KiB (n < 16,384),",
    "the mmap threshold it starts with.", "",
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
    sprintf("%s, the transform and `memcpy()` pass by pass in turn.",
            paste(sprintf("%s passes at %s", fmt_n(plan$per_element$passes),
                          fmt_power(plan$per_element$n)), collapse = " and ")), "",
    sprintf("One call on one element: %.1f ns (median of %d rounds of %s calls).", d$one_call_ns,
            as.integer(plan$one_call[["rounds"]]), fmt_power(plan$one_call[["calls"]])), "",
    md_table(data.frame(n = fmt_n(d$per_element$n),
                        `ns/element` = sprintf("%.2f", d$per_element$quorvel),
                        `memcpy, ns/element` = sprintf("%.2f", d$per_element$memcpy),
                        `vs memcpy` = sprintf("%.2fx", d$per_element$ratio),
                        check.names = FALSE)), "",
    "### Each kernel", "",
    sprintf(paste("Each kernel this machine runs, in a child R of its own with `QUORVEL_KERNEL`",
                  "naming it (`kernel_child()` in `bench/measure.R`), %d such children a kernel,",
                  "the kernels in a new order each time: the median of all their rounds (%d in",
                  "all a kernel), each of about %s elements (at least one pass), the kernel and",
                  "`memcpy()` in turn. Up to 10^5 elements the buffers stay in cache; at 10^7",
                  "they are 80 MB each."),
            plan$kernels$children, plan$kernels$children * plan$kernels$rounds,
            fmt_power(plan$kernels$elements)),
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
    sprintf(paste("Caller threads over slices of one buffer of %s elements (%s in, %s out),",
                  "wall time from the first thread's start to the last one's end, median of",
                  "%d rounds (the thread counts in a new order each round):"),
            fmt_power(plan$threads$elements), megabytes(8 * plan$threads$elements),
            megabytes(8 * plan$threads$elements), plan$threads$rounds), "",
    md_table(data.frame(threads = threads$threads,
                        `wall time` = fmt_time(threads$quorvel),
                        `speed-up` = sprintf("%.2fx", threads$quorvel[1] / threads$quorvel),
                        `ns/element` = sprintf("%.2f", 1e9 * threads$quorvel / plan$threads$elements),
                        `memcpy, wall time` = fmt_time(threads$memcpy),
                        `memcpy, speed-up` = sprintf("%.2fx", threads$memcpy[1] / threads$memcpy),
                        check.names = FALSE)), "",
    cores_sentence(d), "",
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
            fmt_n(plan$n_mem), fmt_bytes(result_bytes)), "",
    md_table(data.frame(argument = d$mem_by_type$argument,
                        mem_alloc = fmt_bytes(d$mem_by_type$mem_alloc),
                        `beyond the result and .Random.seed` =
                          fmt_bytes(d$mem_by_type$mem_alloc - result_bytes - extra[1]),
                        check.names = FALSE))
  )
  results_file <- file.path(dir, "results.md")
  plot_file <- file.path(dir, "time-per-element.png")
  write_whole(plot_file, function(path) plot_sizes(d, path))
  write_whole(results_file, function(path) writeLines(out, path))
  list(text = out, files = c(results_file, plot_file))
}

# The plot of time per element by size, into the PNG file `path`.
plot_sizes <- function(d, path) {
  by_regime <- d$by_regime
  default <- by_regime$default
  kernel <- d$kernel
  png(path, width = 1100, height = 550, res = 110)
  on.exit(invisible(dev.off()))
  par(mfrow = c(1, 2))
  cols <- c(quorvel = "black", base_linkinv = "firebrick", plogis = "darkorange",
            by_hand = "steelblue", exp = "forestgreen", plus_zero = "grey50")
  all_results <- do.call(rbind, by_regime)
  ylim <- range(all_results$ns_per_element)
  sizes <- unique(default$n)
  plot(NA, xlim = range(sizes), ylim = ylim, log = "xy", xaxt = "n", yaxt = "n",
       xlab = "elements", ylab = "median time per element (ns)",
       main = sprintf("R's default malloc, kernel %s", kernel), cex.main = 1)
  axis(1, at = sizes, labels = plain_labels(sizes))
  axis(2, at = axTicks(2), labels = plain_labels(axTicks(2)))
  for (e in names(cols)) {
    r <- default[default$expression == e, ]
    lines(r$n, r$ns_per_element, type = "b", pch = 19, col = cols[[e]], lwd = 2)
  }
  legend("topright", legend = c(names(cols)[1:5], "x + 0"), col = cols, lwd = 2, pch = 19,
         bty = "n", cex = 0.85)
  # The two that matter under each setting of malloc, from 10^4 on.
  large_sizes <- sizes[sizes >= 1e4]
  plot(NA, xlim = range(large_sizes), ylim = ylim, log = "xy", xaxt = "n", yaxt = "n",
       xlab = "elements", ylab = "median time per element (ns)", main = "By setting of malloc",
       cex.main = 1)
  axis(1, at = large_sizes, labels = plain_labels(large_sizes))
  axis(2, at = axTicks(2), labels = plain_labels(axTicks(2)))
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
  invisible(path)
}
