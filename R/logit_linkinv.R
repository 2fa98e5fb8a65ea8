#' Saturated inverse of the logit link
#'
#' Maps linear-predictor values on the logit scale to probabilities:
#' `exp(eta) / (1 + exp(eta))` for `eta` from -30 to 30. Below -30 the result
#' is `2.2204460492503126e-16` and above 30 it is `0.9999999999999998` (what
#' the same formula gives where `exp(eta)` is `.Machine$double.eps` or its
#' inverse), so no result is ever exactly 0 or 1. The results are identical,
#' bit for bit, to those of `binomial()$linkinv` in the same session, which
#' computes the formula in C with the C library's `exp()`. The formula written
#' in R can differ from both in the last bit on R 4.6, whose own `exp()`
#' differs from the C library's for tiny arguments (`abs(eta)` between about
#' 1e-10 and 1.5e-8).
#'
#' @section The step at the cutoffs:
#' The saturation is a step, not a limit: `logit_linkinv(-30)` is
#' `9.357623e-14`, but the next double below -30, `-30.000000000000004`,
#' gives `2.220446e-16`, where the logistic function is still about
#' `9.36e-14` (and `plogis(-31)` is `3.442477e-14`); likewise above 30. The
#' logit family's own inverse link in \pkg{stats} does exactly the same.
#' Where the tails themselves matter, use [stats::plogis()], which is
#' accurate there and gives log probabilities with `log.p = TRUE`.
#'
#' @section When to use it:
#' Where `binomial()$linkinv` would do, and one of these matters: logical,
#' integer, complex, raw and zero-length input (the base function refuses
#' complex, raw and empty vectors, and in R 4.2 logical and integer ones
#' too, which R 4.5 and later take); vectors of any length R supports; errors of a
#' class of their own; calling it from C++ (see [quorvel_cpp]); or
#' [logit_link()], the link for `glm()` built on it; or speed, from about a
#' thousand elements on: on x86-64 Linux (glibc 2.33 or later, a CPU with
#' AVX), in an ordinary loop, it took 0.56 of the base function's time at
#' 10^3 elements and 0.34 at 10^4; at 10^6 and 10^7, 0.32 and 0.27 of it
#' where each result reused memory an earlier one freed, and 0.59 and 0.56
#' where each got fresh pages from the system (see Memory). Below a few
#' hundred elements it is slower (3.1 times the base function's time at one
#' element, 1.6 times at 100): each call opens and closes Rcpp's
#' random-number scope (see Random-number state) and its own protection
#' besides allocating its result: a one-element call took about 2.0
#' microseconds where the base function took 0.64, 1.08 times a minimal Rcpp
#' binding with the same random-number scope. These figures are of one run,
#' the one recorded in `bench/results.md` in the package's sources: on
#' 2027-01-02, on a 15-core AMD EPYC with AVX2 and FMA and no AVX-512
#' (kernel `"avx2-fma"`), Linux 7.3.0, R 4.2.2 and Rcpp 1.1.2, load average
#' 0.4 at the start; other machines differ. Elsewhere its loop costs what
#' the base function's costs. Use [stats::plogis()] instead for the logistic
#' function without saturation, with the argument's attributes kept, or with
#' `location` and `scale`.
#'
#' @section Speed, and the same bits:
#' Most of the base function's time goes to one call of the platform's
#' `exp()` per element. Where it can, `logit_linkinv()` computes several
#' elements at a time instead (eight, four or two, by CPU), by the very
#' steps, constants and table that glibc's `exp()` uses (with fused
#' multiply-adds where glibc's build for the CPU has them, without where it
#' has not), and then `t / (1 + t)`. The
#' kernel is chosen once per session, when quorvel is loaded: a vector one only
#' where glibc reports the CPU features it needs as enabled, and only once it
#' has given, on 1,152 hard inputs, exactly the bits of the plain loop with
#' this session's `exp()`; otherwise the plain loop itself. So the results
#' are those of `binomial()$linkinv` in the same session, to the last bit,
#' whichever kernel runs. [logit_linkinv_kernel()] says which one does and
#' which machines get which, and the environment variable
#' `QUORVEL_KERNEL=scalar` forces the plain loop.
#' (`binomial()$linkinv` itself can differ in the last bit from one machine
#' to another, because glibc runs a different build of `exp()` on different
#' CPUs.)
#'
#' The check is a sample, and so is its guarantee: the vector kernels are
#' copies of glibc's `exp()`, and an `exp()` of another origin (a library
#' preloaded in glibc's place, say) that differs from glibc's only on a
#' narrow interval that none of the 1,152 inputs falls in passes the check.
#' A vector kernel then gives glibc's bits on that interval, not those of
#' the session's `exp()`. In such a process, set `QUORVEL_KERNEL=scalar`.
#'
#' @section Random-number state:
#' The compiled code runs inside Rcpp's random-number scope, by design: each
#' call reads `.Random.seed` as [set.seed()] and the random-number
#' generators do, and writes it back. It draws no numbers, so the draws that
#' follow are the ones that would have followed anyway. But in a fresh
#' session the first call creates `.Random.seed`, and a malformed
#' `.Random.seed` in the global environment is read as R reads it:
#'
#' * An integer vector of the wrong length for the generator its first
#'   element names (`c(10403L, 1L)`, say): the call fails with R's error
#'   `'.Random.seed' has wrong length` and leaves `.Random.seed` as it was.
#' * A `.Random.seed` that is not an integer vector (character, double,
#'   logical, a list, `NULL`): R's warning `'.Random.seed' is not an integer
#'   vector but of type 'character', so ignored` (with the type it has).
#' * An integer vector whose first element is no generator kind (`99L`):
#'   R's warning `'.Random.seed[1]' is not a valid RNG kind so ignored`; one
#'   whose first element is negative or `NA`: R's warning `'.Random.seed[1]'
#'   is not a valid integer, so ignored`.
#' * A single integer that names a generator kind: no warning, but the call
#'   switches [RNGkind()] to the kinds that integer names, as `runif()` would:
#'   after `.Random.seed <- 101L`, say, `RNGkind()` is
#'   `"Marsaglia-Multicarry"`, `"Ahrens-Dieter"`, `"Rounding"`, and the draws
#'   that follow come from those. (`5L`, a user-supplied generator, is
#'   malformed where none is loaded: R's warning `'.Random.seed[1] = 5' but
#'   no user-supplied generator, so ignored`.)
#'
#' In every case but the first, the call then returns its result and replaces
#' `.Random.seed` with a fresh, randomly initialised integer seed: for the
#' generator a single integer names, and otherwise, where R warned, for R's
#' default kinds, to which it resets `RNGkind()` whatever kinds were in use
#' (626 integers for the default Mersenne-Twister, 3 for
#' Marsaglia-Multicarry). Under `options(warn = 2)` the warnings are errors,
#' and the call fails and leaves `.Random.seed` as it was. A `glm()` fit with
#' [logit_link()] does the same, where the default link reads no seed at all.
#'
#' A `.Random.seed` whose binding is locked (`lockBinding(".Random.seed",
#' globalenv())`) cannot be written back, so every call fails, on valid input
#' too, with R's error `cannot change value of locked binding for
#' '.Random.seed'`, as `runif()` fails; on input the call refuses, that error
#' replaces the refusal.
#'
#' The scope costs about 0.91 microseconds a call (in the run of "When to
#' use it"): GetRNGstate reads `.Random.seed`, and PutRNGstate allocates a
#' new one (2.5 KB for the default generator) and writes it back. The C++
#' forms of the transform open no scope and never touch `.Random.seed`; only
#' a caller's own Rcpp wrapper may (see [quorvel_cpp]).
#'
#' @section Memory:
#' For a double vector each call allocates its result and nothing else on
#' R's vector heap, besides the `.Random.seed` vector that closing the
#' random-number scope writes back. Logical, integer, complex and raw vectors
#' are first coerced to a double copy, and a compact sequence is expanded
#' into one (`1:n` on every call; `as.double(1:n)` on its first call, after
#' which it keeps the expansion): a second allocation of the result's size.
#'
#' From about a million elements on, much of a call's time, and of the base
#' function's, goes to memory that the operating system hands out fresh: the
#' first touch of each page (4 KiB) of it is a page fault, a trap into the
#' kernel that supplies a zeroed page, and those faults cost both functions
#' the same: about 4.5 milliseconds a call at 10^6 elements in the run of
#' "When to use it", twice the whole of a call of `logit_linkinv()` on
#' memory reused. glibc's `malloc()` maps a block above its mmap threshold
#' afresh from the system; the threshold starts at 128 KiB (16,384 doubles)
#' and rises to the size of each such block that is freed, up to 32 MiB. So a
#' result of more than 32 MiB (4,194,304 doubles, 10^7 among them) is mapped
#' afresh on every call; a smaller one above 128 KiB can reuse memory an
#' earlier result freed, unless `malloc()` has given it back to the system
#' meanwhile (it trims its heap once twice the threshold is free at the top,
#' as when a collection frees several results at once), and in the
#' benchmark's loop at 10^6 it nearly always had. So the time of a call
#' depends on what the heap did before it, and one ratio cannot describe
#' it. In the run of "When to use it", the time of `logit_linkinv()` as a
#' share of the base function's was, with R's default `malloc()` and with
#' each of two settings that fix its choice:
#'
#' | elements | 10^4 | 10^6 | 10^7 |
#' |---|---|---|---|
#' | memory reused (`MALLOC_MMAP_MAX_=0`: nothing mapped, nothing trimmed) | 0.36 | 0.32 | 0.27 |
#' | fresh memory (`MALLOC_MMAP_THRESHOLD_=1048576`: every block of 1 MB or more mapped afresh) | 0.34 | 0.59 | 0.56 |
#' | R's default `malloc()` | 0.34 | 0.60 | 0.57 |
#'
#' Each of the two settings ran in an R of its own. Below 1 MB (131,072
#' doubles) the two settings differ only by chance, and R's default
#' `malloc()` with them only below 128 KiB (16,384 doubles; 10^4 here), its
#' starting threshold. Between the two it can map a result afresh where
#' neither setting does: at 10^5 elements (196 pages a result), a call of
#' either function met 110 page faults in that run.
#'
#' @param eta A logical, integer, double, complex or raw vector. The four that
#'   are not double are converted by R's own coercion; complex values lose
#'   their imaginary part, with R's warning. Anything else (character, list,
#'   `NULL`, a function, ...) is an error of class `"Rcpp::not_compatible"`.
#'   Attributes play no part, so a factor or any other classed integer vector
#'   is taken by its codes (where `plogis()` refuses a factor). A compact
#'   integer sequence such as `1:n` stays compact: like any integer vector it
#'   is coerced to a double copy, of its full length (the base function
#'   refuses it). Only a compact double sequence, such as `as.numeric(1:n)`,
#'   is expanded in place, as the base function expands it.
#' @return A double vector of the same length as `eta`, without attributes.
#'   `NA` and `NaN` stay where they are.
#' @seealso [logit_link()] for `glm()`; [logit_linkinv_kernel()]; [quorvel_cpp]
#'   for C and C++ callers;
#'   [stats::plogis()] and [stats::make.link()].
#' @examples
#' logit_linkinv(c(-Inf, -1, 0, 1, Inf))
#' logit_linkinv(c(a = 30, b = 31, c = NA))
#' logit_linkinv(c(TRUE, FALSE))
#' identical(logit_linkinv(c(-40, 0.5, 40)), binomial()$linkinv(c(-40, 0.5, 40)))
#'
#' # The step just past a cutoff, beside the logistic function itself
#' eta <- c(-30, -30.000000000000004, -31)
#' rbind(logit_linkinv = logit_linkinv(eta), plogis = plogis(eta))
#' @export
logit_linkinv <- function(eta) {
    # The entry point is looked up by name once, when the package loads
    # (useDynLib in NAMESPACE), not on every call.
    .Call(quorvel_logit_linkinv, eta)
}
