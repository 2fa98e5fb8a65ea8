# The suite's hard inputs for the kernels: NaN payloads of every kind, and
# a few million doubles that separate glibc's builds of exp.
nan_payloads <- from_bits(c("7ff00000000007a2", "7ff80000000007a2", "7ff8000000000000",
                            "fff8000000000000", "7ff0000000000001", "fff0000000000abc",
                            "7fffffffffffffff", "ffffffffffffffff"))
random_bits <- function(n) readBin(as.raw(sample.int(256, 8 * n, TRUE) - 1L), "double", n)

# The 33 doubles around each tie of k = round(x * 128 / ln 2) inside the
# cutoffs, (k + 1/2) ln 2 / 128: glibc's x86-64 and arm64 builds of exp break
# those ties differently, and so differ on a few of them.
tie_inputs <- function() {
  centres <- (-5546:5545 + 0.5) * log(2) / 128
  ulp <- 2^(floor(log2(abs(centres))) - 52)
  as.vector(outer(-16:16, ulp) + rep(centres, each = 33))
}

# Uniform draws inside the cutoffs, random bit patterns (every kind of
# double) and those of them inside the cutoffs, the neighbourhoods of both
# cutoffs and of the ties of k, the choice's own check inputs, and the
# special values: the same on every call, and made anew on each, so that
# they take memory only while a test file holds them. The caller's
# random-number state is left as it was.
suite_hard_inputs <- function() {
  old <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, envir = globalenv()))
  set.seed(20261223)
  bits <- random_bits(1e6)
  ulp30 <- 2^-48
  c(runif(2e6, -30, 30),
    bits,
    bits[!is.na(bits) & abs(bits) <= 30],
    30 + (-2e5:2e5) * ulp30, -30 - (-2e5:2e5) * ulp30, tie_inputs(),
    .Call(quorvel_kernel_status)$check_inputs,
    nan_payloads, -Inf, Inf, 0, -0, 36.7, -36.7)
}

# The kernels this process can run that pass the choice's check here, in the
# order the choice tries them (the scalar loop, which always passes, last):
# their bits against the scalar loop's on the check inputs. What a child with
# the same exp chooses when QUORVEL_KERNEL names one of them is that kernel.
kernels_passing_check <- function() {
  status <- .Call(quorvel_kernel_status)
  scalar <- .Call(quorvel_kernel_run, status$check_inputs, "scalar")
  Filter(function(kernel) same_bits(.Call(quorvel_kernel_run, status$check_inputs, kernel), scalar),
         status$runnable)
}
