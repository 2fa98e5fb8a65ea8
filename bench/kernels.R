# The time per element of one kernel on plain doubles, beside memcpy() of the
# same buffers, in cache (10^3 to 10^5 elements) and beyond it (10^7). Run by
# bench/run.R in a child R of its own for each kernel, with QUORVEL_KERNEL
# naming the kernel, so that the kernels of one machine are timed side by
# side in one run; bench/run.R starts several such children a kernel, in
# turn, and takes the median of all their rounds. The environment gives the shared object of
# bench/doubles.cpp (QUORVEL_BENCH_DOUBLES) and where to save the results
# (QUORVEL_BENCH_OUT).
suppressPackageStartupMessages(library(quorvel))
doubles <- dyn.load(Sys.getenv("QUORVEL_BENCH_DOUBLES"))
kernel <- logit_linkinv_kernel()
sizes <- c(1e3, 1e4, 1e5, 1e7)
rounds <- 7
# The inputs of bench/run.R: about 1.2% beyond the cutoffs, 1% missing.
set.seed(42)
x_all <- rnorm(max(sizes), sd = 12)
x_all[seq(50, max(sizes), by = 100)] <- NA
rows <- lapply(sizes, function(n) {
  x <- x_all[seq_len(n)]
  out <- double(n)
  # About 2 x 10^6 elements a round, and at least one whole pass.
  passes <- max(1L, as.integer(2e6 / n))
  time <- function(what) .Call(doubles$doubles_rounds, x, out, what, passes, 1L)
  time("memcpy")
  time("quorvel")
  # memcpy() and the kernel in turn, round by round, so that whatever else
  # the machine does falls on both alike.
  seconds <- vapply(seq_len(rounds), function(r) c(memcpy = time("memcpy"), kernel = time("quorvel")),
                    c(memcpy = 0, kernel = 0))
  stopifnot(identical(out, logit_linkinv(x)))
  data.frame(kernel = kernel, n = n, ns_per_element = 1e9 * seconds["kernel", ] / n,
             memcpy_ns_per_element = 1e9 * seconds["memcpy", ] / n)
})
saveRDS(do.call(rbind, rows), Sys.getenv("QUORVEL_BENCH_OUT"))
