# The measuring half of the benchmark (bench/run.R): measure(plan) takes
# every measurement the plan asks for and returns them, with the machine they
# were taken on, as one list that bench/run.R saves and bench/report.R turns
# into tables and a plot. Each child R process is started by callr with the
# environment it is measured under, and runs one of the functions below; a
# child function refers to nothing but its arguments and packages, as callr
# starts it in a new session.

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

# A kernel is used only where it gives the bits of this process's exp: the
# one without fusions computes glibc's AVX and SSE2 builds, so on a CPU where
# glibc runs its FMA build it is timed in a child where AVX2 is disabled, and
# glibc then runs those builds.
kernel_tunables <- c(avx = "glibc.cpu.hwcaps=-AVX2")

# The inputs of every timing: rnorm(n, sd = 12), about 1.2% beyond the
# cutoffs, with every hundredth value NA from n = 100 on; 0.5 for n = 1.
bench_input <- function(n) {
  if (n == 1) return(0.5)
  set.seed(42)
  x <- stats::rnorm(n, sd = 12)
  if (n >= 100) x[seq(50, n, by = 100)] <- NA
  x
}

# Each mark() is repeated, briefly, in many rounds, the expressions in a new
# order each round, and the median of the rounds is reported: whatever else
# the machine runs, and the state of the heap, then fall on each expression
# alike. One round to warm up comes first, which also measures what each
# expression allocates. Iterations with a garbage collection are kept, as a
# loop pays for them too.
marks <- function(..., min_time, rounds, env = parent.frame()) {
  exprs <- as.list(substitute(list(...)))[-1]
  run <- function(order, memory) {
    m <- bench::mark(exprs = exprs[order], env = env, check = FALSE, memory = memory,
                     min_time = min_time, time_unit = "s", filter_gc = FALSE)
    m[order(order), ]
  }
  first <- run(seq_along(exprs), TRUE)
  all <- lapply(seq_len(rounds), function(i) run(sample.int(length(exprs)), FALSE))
  median <- apply(sapply(all, function(m) as.numeric(m$median)), 1, stats::median)
  data.frame(expression = names(exprs), median = median,
             mem_alloc = as.numeric(first$mem_alloc))
}

# A child under one setting of malloc: logit_linkinv() beside what an R user
# would call instead, at every size, and the page faults of the two linkinvs.
regime_child <- function(sizes, plan, marks, bench_input) {
  suppressPackageStartupMessages(library(quorvel))
  base_linkinv <- stats::binomial()$linkinv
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
  rows <- lapply(sizes, function(n) {
    x <- bench_input(n)
    ours <- logit_linkinv(x)
    base <- base_linkinv(x)
    attributes(base) <- NULL
    stopifnot(identical(ours, base))
    large <- n >= plan$large_from
    m <- marks(
      quorvel = logit_linkinv(x),
      base_linkinv = base_linkinv(x),
      plogis = plogis(x),
      by_hand = 1 / (1 + exp(-x)),
      exp = exp(x),
      plus_zero = x + 0,
      min_time = plan$min_time[[if (large) "large" else "small"]], rounds = plan$rounds
    )
    m$n <- n
    m$ns_per_element <- 1e9 * m$median / n
    m$vs_base_linkinv <- m$median / m$median[m$expression == "base_linkinv"]
    m$vs_exp <- m$median / m$median[m$expression == "exp"]
    m$vs_plus_zero <- m$median / m$median[m$expression == "plus_zero"]
    calls <- plan$fault_calls[[if (large) "large" else "small"]]
    m$faults_per_call <- NA_real_
    m$faults_per_call[m$expression == "quorvel"] <- faults_per_call(logit_linkinv, x, calls)
    m$faults_per_call[m$expression == "base_linkinv"] <- faults_per_call(base_linkinv, x, calls)
    message(sprintf("n = %g done", n))
    m
  })
  do.call(rbind, rows)
}

# A child with QUORVEL_KERNEL naming a kernel: the time per element of the
# kernel in use on plain doubles, beside memcpy() of the same buffers, in
# cache (10^3 to 10^5 elements) and beyond it (10^7), through the shared
# object of bench/doubles.cpp.
kernel_child <- function(doubles_path, plan, bench_input) {
  suppressPackageStartupMessages(library(quorvel))
  rounds_of <- getNativeSymbolInfo("doubles_rounds", dyn.load(doubles_path))
  kernel <- logit_linkinv_kernel()
  x_all <- bench_input(max(plan$sizes))
  rows <- lapply(plan$sizes, function(n) {
    x <- x_all[seq_len(n)]
    out <- double(n)
    # About plan$elements elements a round, and at least one whole pass.
    passes <- max(1L, as.integer(plan$elements / n))
    time <- function(what) .Call(rounds_of, x, out, what, passes, 1L)
    time("memcpy")
    time("quorvel")
    # memcpy() and the kernel in turn, round by round, so that whatever else
    # the machine does falls on both alike.
    seconds <- vapply(seq_len(plan$rounds),
                      function(r) c(memcpy = time("memcpy"), kernel = time("quorvel")),
                      c(memcpy = 0, kernel = 0))
    stopifnot(identical(out, logit_linkinv(x)))
    data.frame(kernel = kernel, n = n, ns_per_element = 1e9 * seconds["kernel", ] / n,
               memcpy_ns_per_element = 1e9 * seconds["memcpy", ] / n)
  })
  do.call(rbind, rows)
}

# A fresh child's one-time choice of kernel, in seconds, as each new session
# pays it, cold.
choice_child <- function() {
  suppressPackageStartupMessages(library(quorvel))
  invisible(logit_linkinv(0))
  .Call(quorvel:::quorvel_kernel_status)$choice_seconds
}

# Runs `f` with `args` in a child R with the extra environment `env`, what it
# prints passed on as messages as it comes, so that standard output holds
# the report alone.
in_child <- function(f, args = list(), env = character()) {
  callr::r(f, args, env = c(callr::rcmd_safe_env(), env), stderr = "2>&1",
           callback = function(line, process) message(line))
}

# The cores this process may run on: its CPU affinity (taskset, a cgroup's
# cpuset), which may be fewer than the machine's.
allowed_cores <- function() {
  affinity <- parallel::mcaffinity()
  if (length(affinity)) return(length(affinity))
  status <- "/proc/self/status"
  if (file.exists(status)) {
    line <- grep("^Cpus_allowed_list:", readLines(status), value = TRUE)
    if (length(line)) {
      ranges <- strsplit(strsplit(trimws(sub("^[^:]*:", "", line)), ",")[[1]], "-")
      return(sum(vapply(ranges, function(r) diff(as.numeric(c(r, r)[1:2])) + 1, 0)))
    }
  }
  parallel::detectCores()
}

measure <- function(plan) {
  started <- Sys.time()
  suppressPackageStartupMessages(library(quorvel))
  # Where the figures were measured, first on screen and in the results:
  # they hold for this CPU, kernel and R only. How busy the machine was when
  # the run started goes with them (the load averages over 1, 5 and 15
  # minutes).
  cpu <- sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
  machine_cores <- parallel::detectCores()
  cores <- allowed_cores()
  machine <- sprintf("%s, %s; Linux %s; %s; Rcpp %s; bench %s", cpu,
                     if (cores == machine_cores) sprintf("%d cores", cores)
                     else sprintf("%d cores, of which this run may use %d", machine_cores, cores),
                     Sys.info()[["release"]], R.version.string,
                     packageVersion("Rcpp"), packageVersion("bench"))
  # No more threads than the run may use: more would only share its cores.
  plan$threads$counts <- plan$threads$counts[plan$threads$counts <= cores]
  load_at_start <- if (file.exists("/proc/loadavg")) {
    paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = ", ")
  } else {
    "unknown"
  }
  run_date <- format(started, "%Y-%m-%d %H:%M UTC", tz = "UTC")
  message(sprintf("quorvel benchmark%s, %s: %s; load average %s",
                  if (plan$quick) " (a short run)" else "", run_date, machine, load_at_start))

  # glibc reads its malloc settings from these variables: the default run
  # must see none of them.
  malloc_settings <- grep("^MALLOC_", names(Sys.getenv()), value = TRUE)
  if (length(malloc_settings)) Sys.unsetenv(malloc_settings)
  if (grepl("malloc", Sys.getenv("GLIBC_TUNABLES"))) {
    stop("GLIBC_TUNABLES sets malloc tunables: unset them for the default run", call. = FALSE)
  }
  by_regime <- lapply(names(regimes), function(name) {
    message(name, " malloc:")
    in_child(regime_child, list(sizes = plan$sizes[[name]], plan = plan, marks = marks,
                                bench_input = bench_input),
             regimes[[name]])
  })
  names(by_regime) <- names(regimes)

  # The one-time choice of kernel: in fresh processes, where it is cold, and
  # in this one.
  choice_children <- vapply(seq_len(plan$choice_children), function(i) in_child(choice_child), 0)
  kernel <- logit_linkinv_kernel()
  choice_here <- .Call(quorvel:::quorvel_kernel_status)$choice_seconds

  # Where the time of a one-element call goes: the pieces of
  # bench/breakdown.cpp, built against the installed package's headers as
  # the test fixtures are.
  source("tests/testthat/helper-fixture.R", local = TRUE)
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
    min_time = plan$min_time[["small"]], rounds = plan$rounds
  )
  one_element <- setNames(b$median, b$expression)

  # The transform on plain doubles, as a C or C++ caller gets it with the
  # address found once (bench/doubles.cpp): one call on one element; the
  # time per element beside memcpy of the same preallocated buffers; and
  # caller threads over slices of one buffer.
  doubles <- compile_fixture("bench/doubles.cpp", threads = TRUE)

  # Each kernel this process may run, in a child R of its own with
  # QUORVEL_KERNEL naming it: several children a kernel, the kernels in a
  # new order each time, so that a busy spell of the machine falls on no
  # kernel alone.
  runnable <- .Call(quorvel:::quorvel_kernel_status)$runnable
  kernel_run <- function(name) {
    tunables <- if (name %in% names(kernel_tunables) && name != kernel) kernel_tunables[[name]] else ""
    env <- c(QUORVEL_KERNEL = name, if (nzchar(tunables)) c(GLIBC_TUNABLES = tunables))
    r <- in_child(kernel_child, list(doubles_path = doubles[["path"]], plan = plan$kernels,
                                     bench_input = bench_input), env)
    r$asked <- name
    r$tunables <- tunables
    message(sprintf("kernel %s: done%s", name,
                    if (r$kernel[1] != name) paste0(" (the child ran ", r$kernel[1], ")") else ""))
    r
  }
  kernel_rounds <- do.call(rbind, lapply(seq_len(plan$kernels$children), function(i) {
    do.call(rbind, lapply(sample(runnable), kernel_run))
  }))

  one_call_ns <- stats::median(.Call(doubles$doubles_one_element, plan$one_call[["calls"]],
                                     as.integer(plan$one_call[["rounds"]])))
  x_all <- bench_input(max(plan$per_element$n))
  per_element <- do.call(rbind, lapply(seq_along(plan$per_element$n), function(i) {
    n <- plan$per_element$n[i]
    x <- x_all[seq_len(n)]
    out <- double(n)
    .Call(doubles$doubles_rounds, x, out, "quorvel", 1L, 3L)  # warm-up
    # memcpy() and the transform pass by pass in turn, so that a busy spell
    # of the machine falls on both alike.
    seconds <- vapply(seq_len(plan$per_element$passes[i]), function(p) {
      c(.Call(doubles$doubles_rounds, x, out, "memcpy", 1L, 1L),
        .Call(doubles$doubles_rounds, x, out, "quorvel", 1L, 1L))
    }, c(0, 0))
    m <- stats::median(seconds[1, ])
    q <- stats::median(seconds[2, ])
    stopifnot(identical(out, logit_linkinv(x)))
    data.frame(n = n, quorvel = 1e9 * q / n, memcpy = 1e9 * m / n, ratio = q / m)
  }))
  x_threads <- rep_len(x_all, plan$threads$elements)
  rm(x_all)
  out_threads <- double(length(x_threads))
  # Rounds of every thread count, in a new order each round, as for mark().
  counts <- plan$threads$counts
  walls <- array(NA_real_, c(plan$threads$rounds, length(counts), 2),
                 list(NULL, counts, c("quorvel", "memcpy")))
  for (r in seq_len(plan$threads$rounds)) {
    for (k in sample(counts)) {
      for (what in c("memcpy", "quorvel")) {
        walls[r, as.character(k), what] <- .Call(doubles$doubles_threads, x_threads, out_threads,
                                                 what, k)
      }
    }
  }
  stopifnot(identical(out_threads, logit_linkinv(x_threads)))
  threads <- data.frame(threads = counts,
                        quorvel = apply(walls[, , "quorvel", drop = FALSE], 2, stats::median),
                        memcpy = apply(walls[, , "memcpy", drop = FALSE], 2, stats::median))
  rm(x_threads, out_threads)
  invisible(gc())

  # What a call allocates on R's heap, by the type of its argument, from
  # Rprofmem (bench's mem_alloc): the result, .Random.seed, and for anything
  # but a plain double vector a full double copy of the argument from the
  # coercion, or from the expansion of a compact sequence.
  n_mem <- plan$n_mem
  mem_cases <- list(
    double = stats::rnorm(n_mem), integer = sample.int(100L, n_mem, TRUE),
    logical = rep(c(TRUE, FALSE), n_mem / 2), complex = complex(real = stats::rnorm(n_mem)),
    raw = as.raw(rep(1:100, n_mem / 100)))
  allocated <- function(x) as.numeric(bench::mark(logit_linkinv(x), iterations = 1)$mem_alloc)
  mem_by_type <- data.frame(
    argument = c(names(mem_cases), "1:n (compact integer sequence)",
                 "as.double(1:n) (compact double sequence), first call"),
    mem_alloc = c(
      vapply(mem_cases, allocated, 0),
      as.numeric(bench::mark(logit_linkinv(1:n_mem), iterations = 1)$mem_alloc),
      as.numeric(bench::mark(logit_linkinv(as.double(1:n_mem)), iterations = 1)$mem_alloc)))

  list(plan = plan, run_date = run_date, machine = machine, cores = cores,
       machine_cores = machine_cores,
       load_at_start = load_at_start,
       seconds = as.numeric(difftime(Sys.time(), started, units = "secs")),
       kernel = kernel, runnable = runnable, choice_here = choice_here,
       choice_children = choice_children, by_regime = by_regime, one_element = one_element,
       kernel_rounds = kernel_rounds, one_call_ns = one_call_ns, per_element = per_element,
       threads = threads, mem_by_type = mem_by_type)
}
