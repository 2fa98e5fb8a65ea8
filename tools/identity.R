# A large identity run: 10^9 inputs or more through the kernel this process
# chose, in chunks of 10^7, against the scalar loop, bit for bit. Nine chunks
# in ten are uniform in [-30, 30]; the tenth is random bit patterns (every
# kind of double, NaN payloads among them). Prints the kernel, the inputs and
# the mismatches, and exits non-zero on any mismatch.
#
#   Rscript tools/identity.R [--lib DIR] [--inputs N]
args <- commandArgs(TRUE)
if ("--lib" %in% args) .libPaths(c(args[which(args == "--lib") + 1], .libPaths()))
total <- if ("--inputs" %in% args) as.numeric(args[which(args == "--inputs") + 1]) else 1e9
suppressPackageStartupMessages(library(quorvel))

chunk <- 1e7
kernel <- logit_linkinv_kernel()
scalar <- function(x) .Call(quorvel:::quorvel_kernel_run, x, "scalar")
random_bits <- function(n) {
  words <- floor(runif(2 * n) * 2^32) - 2^31
  words[words == -2^31] <- 0  # NA_integer_ is the one 32-bit pattern as.integer cannot give
  readBin(writeBin(as.integer(words), raw()), "double", n)
}
# Mismatches between two double vectors, NaN payloads compared by their bits.
mismatches <- function(x, y) {
  nan <- is.na(x) | is.na(y)
  words <- function(v) matrix(readBin(writeBin(v, raw()), "integer", 2 * length(v)), 2)
  sum(x[!nan] != y[!nan]) + sum(colSums(words(x[nan]) != words(y[nan])) > 0)
}

set.seed(20261223)
counts <- c(uniform = 0, bits = 0)
wrong <- 0
chunks <- ceiling(total / chunk)
for (i in seq_len(chunks)) {
  kind <- if (i %% 10 == 0) "bits" else "uniform"
  x <- if (kind == "bits") random_bits(chunk) else runif(chunk, -30, 30)
  wrong <- wrong + mismatches(logit_linkinv(x), scalar(x))
  counts[[kind]] <- counts[[kind]] + chunk
}
fmt <- function(n) format(n, big.mark = ",", scientific = FALSE)
cat(sprintf("identity: kernel %s, %s inputs (%s uniform in [-30, 30], %s random bit patterns), %s mismatches\n",
            kernel, fmt(sum(counts)), fmt(counts[["uniform"]]), fmt(counts[["bits"]]), fmt(wrong)))
if (kernel == "scalar") cat("identity: the scalar loop was chosen, so it was compared with itself\n")
if (wrong > 0) quit(status = 1)
