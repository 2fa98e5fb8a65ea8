# A large identity run: about 10^9 inputs through the kernel this process
# chose, against the scalar loop and against R's own binomial()$linkinv, bit
# for bit. First the hard inputs: the choice's own check inputs, and the 2001
# doubles centred on k ln 2 / 128 and on (k + 1/2) ln 2 / 128 for a spread
# of k across the cutoffs (up to half of the inputs; every k from -5546 to
# 5546 from 9 * 10^7 inputs on). At (k + 1/2) ln 2 / 128 the rounding of k
# is a tie to within an ulp, and glibc's x86-64 and arm64 builds break it
# differently, so a kernel with the other platform's rounding shows there.
# Then the rest in chunks of up to 10^7: nine tenths uniform in [-30, 30],
# a tenth random bit patterns (every kind of double, NaN payloads among them).
# Prints the kernel, the inputs and the mismatches, and exits non-zero on any
# mismatch, or where the kernel chosen is not the one expected.
#
#   Rscript tools/lib/identity.R [--lib DIR] [--inputs N] [--expect KERNEL]
#     --inputs N       about N inputs in all (default 10^9)
#     --expect KERNEL  fail at once unless logit_linkinv_kernel() is KERNEL
args <- commandArgs(TRUE)
value <- function(flag) if (flag %in% args) args[which(args == flag) + 1] else NULL
if (!is.null(value("--lib"))) .libPaths(c(value("--lib"), .libPaths()))
total <- if (is.null(value("--inputs"))) 1e9 else as.numeric(value("--inputs"))
expect <- value("--expect")
stopifnot(length(total) == 1, !is.na(total), total >= 1)
suppressPackageStartupMessages(library(quorvel))

kernel <- logit_linkinv_kernel()
fmt <- function(n) format(n, big.mark = ",", scientific = FALSE)
if (!is.null(expect) && !identical(kernel, expect)) {
  cat(sprintf("identity: kernel %s, where %s was expected\n", kernel, expect))
  quit(status = 1)
}

scalar <- function(x) .Call(quorvel:::quorvel_kernel_run, x, "scalar")
base <- binomial()$linkinv
random_bits <- function(n) {
  words <- floor(runif(2 * n) * 2^32) - 2^31
  words[words == -2^31] <- 0  # NA_integer_ is the one 32-bit pattern as.integer cannot give
  readBin(writeBin(as.integer(words), raw()), "double", n)
}
# How many elements of two double vectors differ in their bits (NaN payloads
# and the sign of zero included).
mismatches <- function(x, y) {
  words <- function(v) readBin(writeBin(v, raw()), "integer", 2 * length(v))
  wx <- words(x)
  wy <- words(y)
  # 0x80000000 reads as NA_integer_, which compares as NA.
  differ <- wx != wy
  na <- which(is.na(differ))
  differ[na] <- is.na(wx[na]) != is.na(wy[na])
  sum(differ[c(TRUE, FALSE)] | differ[c(FALSE, TRUE)])
}

# The 2001 doubles around each centre c: c + j ulp(c), j = -1000..1000 (in
# c's binade; a step into the next one down is still a double).
neighbourhoods <- function(centres) {
  ulp <- 2^(floor(log2(abs(centres))) - 52)
  as.vector(outer(-1000:1000, ulp) + rep(centres, each = 2001))
}
# k = round(x * 128 / ln 2) runs from -5546 to 5546 inside the cutoffs.
k_max <- 5546
per_k <- 2 * 2001
ks <- min(2 * k_max + 1, max(1, floor(total / 2 / per_k)))
k <- unique(round(seq(-k_max, k_max, length.out = ks)))
hard <- c(.Call(quorvel:::quorvel_kernel_status)$check_inputs,
          neighbourhoods(c(k[k != 0], k + 0.5) * log(2) / 128))

counts <- c(hard = 0, uniform = 0, bits = 0)
wrong <- c(scalar = 0, base = 0)
compare <- function(x, kind) {
  y <- logit_linkinv(x)
  wrong[["scalar"]] <<- wrong[["scalar"]] + mismatches(y, scalar(x))
  wrong[["base"]] <<- wrong[["base"]] + mismatches(y, base(x))
  counts[[kind]] <<- counts[[kind]] + length(x)
}

set.seed(20261223)
chunk <- 1e7
for (start in seq(1, length(hard), by = chunk)) {
  compare(hard[start:min(length(hard), start + chunk - 1)], "hard")
}
rm(hard)
while ((left <- total - sum(counts)) > 0) {
  n <- min(chunk, left)
  bits <- floor(n / 10)
  compare(runif(n - bits, -30, 30), "uniform")
  if (bits > 0) compare(random_bits(bits), "bits")
}

cat(sprintf(paste("identity: kernel %s, %s inputs (%s hard: the check inputs and +-1000 ulp around",
                  "k ln 2 / 128 and (k + 1/2) ln 2 / 128 for %d k; %s uniform in [-30, 30];",
                  "%s random bit patterns), %s mismatches with the scalar loop, %s with binomial()$linkinv\n"),
            kernel, fmt(sum(counts)), fmt(counts[["hard"]]), length(k), fmt(counts[["uniform"]]),
            fmt(counts[["bits"]]), fmt(wrong[["scalar"]]), fmt(wrong[["base"]])))
if (kernel == "scalar") cat("identity: the scalar loop was chosen, so it was compared with itself\n")
if (any(wrong > 0)) quit(status = 1)
