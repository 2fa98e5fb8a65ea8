#' Which kernel computes logit_linkinv() in this session
#'
#' [logit_linkinv()] has several kernels that give the same bits: a plain
#' loop with one call of the platform's `exp()` per element, and, on Linux
#' with glibc, kernels that work on several elements at a time (see Which
#' kernel runs where). Loading quorvel picks one, and the session keeps it.
#' This function says which; it is meant for bug reports and for checking
#' what a machine runs.
#'
#' A vector kernel is picked only where glibc reports the CPU features it
#' needs as enabled (so `GLIBC_TUNABLES` settings are followed) and only after
#' it has given, on a fixed set of 1,152 hard inputs (special values, inputs on
#' which glibc's own builds of `exp()` disagree, inputs whose exponential lies
#' closest to a rounding midpoint, inputs that tell apart other ways of
#' rounding within the same algorithm), exactly the bits of the plain loop calling
#' this session's `exp()`. Otherwise, and on every other platform, the plain
#' loop runs. The choice can make [logit_linkinv()] faster; with glibc's own
#' `exp()` it cannot change its results. The check is a sample: an `exp()`
#' of another origin (a library preloaded in glibc's place) that differs
#' from glibc's only on a narrow interval between the 1,152 inputs passes
#' it, and a vector kernel then gives glibc's bits there instead of that
#' `exp()`'s (see "Speed, and the same bits" in [logit_linkinv()]).
#'
#' @section Which kernel runs where:
#' The kernels are tried in this order, and the first that the CPU can run
#' and that passes the check is used:
#'   * `"avx512"`, eight lanes, on x86-64 Linux with glibc 2.33 or later where
#'     glibc reports AVX-512 F, DQ and VL and AVX512_VBMI2 as enabled: AMD's
#'     Zen 4 and later, Intel's Ice Lake and later. It uses F, DQ and VL;
#'     VBMI2 is asked for only as the mark of those generations. Intel's Skylake-SP and Cascade
#'     Lake servers have F, DQ and VL but lower their clock under 512-bit
#'     code, which would slow everything else the core runs; they lack VBMI2,
#'     and get `"avx2-fma"`. `GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F` (or
#'     `-AVX512DQ`, `-AVX512VL`) makes it not runnable.
#'   * `"avx2-fma"`, four lanes, on x86-64 Linux with glibc 2.33 or later and
#'     a CPU with AVX2 and FMA.
#'   * `"avx"`, four lanes, where glibc runs its `exp()` without fused
#'     operations: a CPU with AVX but not both AVX2 and FMA, or with them
#'     disabled by `GLIBC_TUNABLES`.
#'   * `"neon"`, two lanes, on arm64 Linux with glibc.
#'   * `"scalar"`, the plain loop, everywhere else: macOS, Linux with musl,
#'     Windows, glibc before 2.33 on x86-64, and any process whose `exp()`
#'     is not glibc's (one preloaded in its place, say), where no vector
#'     kernel passes the check.
#'
#' Each vector kernel computes `exp()` in the order of the glibc build that
#' runs on its platform, so each platform gets that platform's bits: those of
#' its own `binomial()$linkinv`. On x86-64, glibc has several builds of
#' `exp()`, chosen at start-up by CPU feature: `"avx512"` and `"avx2-fma"`
#' follow its FMA build, `"avx"` its builds without fused operations, which
#' differ from the FMA build in the last bit of about 0.07% of results. On
#' arm64, glibc's one build runs the same algorithm with the same table and
#' fused operations, but rounds the scaled argument to an integer with the
#' CPU's own instruction (halves away from zero) where x86-64 uses the
#' "shift" trick (halves to even, after a fused multiply-add); so base R on
#' x86-64 and on arm64 differs on a few inputs (8 of 2.2 million hard ones,
#' all halfway between two of the table's steps), and `"neon"` follows
#' arm64. The check's inputs include some at those halfway points, so a
#' kernel that rounded the other platform's way would fail it.
#'
#' Speed: in the run recorded in `bench/results.md` in the sources, on
#' 2027-01-02 on a 15-core AMD EPYC with AVX2 and FMA and no AVX-512, Linux
#' 7.3.0, R 4.2.2, `"avx2-fma"` took 0.26 times the time per element of the
#' plain loop on buffers in cache (10^3 to 10^5 elements), and 1.80 times
#' that of `memcpy()` of the same buffers at 10^7 elements, where `"avx"`
#' took 2.69 times and the plain loop 7.40 times. `"avx512"` was measured in
#' the run of 2026-12-24 on an AMD EPYC (Zen 5) virtual machine with
#' AVX-512, 15 cores, Linux 7.3, R 4.2.2, recorded in `bench/results.md` of
#' version 0.5.0: there it took 0.49 to 0.50 times the time per element of
#' `"avx2-fma"` in cache, and 1.11 times that of `memcpy()` at 10^7
#' elements. On arm64 the speed is unmeasured, as no arm64 machine was at
#' hand: counted under qemu, `"neon"` executes about 21.5 instructions per
#' element against 51 for the plain loop with its calls of `exp()`.
#'
#' @section Naming a kernel:
#' The environment variable `QUORVEL_KERNEL` is read once, when the choice is
#' made, and may name a kernel. `"scalar"` always forces the plain loop. Any
#' other kernel named is used where glibc reports the features it needs as
#' enabled and it passes the same check; otherwise, and where the variable is
#' unset, empty or names no kernel, the choice is automatic, so that naming a
#' kernel never changes a result. Names are exact: `"Scalar"` and
#' `" scalar"` name no kernel. Set it before quorvel is loaded (in the
#' environment R starts in, say); later changes are not seen.
#'
#' Where the variable is set and the kernel in use is not the one it names,
#' attaching quorvel (`library(quorvel)`) says so in one startup message,
#' naming the value, why it was not followed and the kernel that runs
#' instead:
#'
#' ```
#' QUORVEL_KERNEL is "Scalar", which names no kernel (the kernels are
#' "avx512", "avx2-fma", "avx", "neon" and "scalar"): logit_linkinv() uses
#' "avx2-fma" instead.
#' ```
#'
#' The other reasons are a kernel this process cannot run (`"neon"` on
#' x86-64, `"avx512"` on a CPU without AVX-512; the message lists those it
#' can run), one that failed its check (`"avx"` where glibc runs its FMA
#' build of `exp()`), and a choice made before the namespace was loaded (by
#' a caller that loaded the shared object with `dyn.load()` and used it).
#' A name that is followed, and an empty or unset variable, say nothing.
#'
#' It is a startup message, as R asks of a package that speaks when it is
#' attached, so `suppressPackageStartupMessages()` silences it, and the
#' package works on as with no name given. Loading the namespace without
#' attaching it says nothing: `quorvel::logit_linkinv()`, a package that
#' imports quorvel, and C++ callers through `quorvel.h` (which loads the
#' namespace quietly where need be) see no message, nor does compiled code
#' that loads the shared object itself; there `logit_linkinv_kernel()` tells
#' which kernel runs. It is not a warning: a warning at load would reach
#' those silent roads too, and under `options(warn = 2)` would make the load
#' of a working package fail.
#'
#' @return A single string, one of
#'   * `"avx512"`: eight lanes with fused multiply-adds, as glibc's own
#'     `exp()` computes on CPUs with AVX2 and FMA, in 512-bit registers;
#'   * `"avx2-fma"`: four lanes with fused multiply-adds, as glibc's own `exp()`
#'     computes on CPUs with AVX2 and FMA;
#'   * `"avx"`: four lanes with no fused operations, as glibc's `exp()`
#'     computes on CPUs with AVX but not both AVX2 and FMA (or with them
#'     disabled by `GLIBC_TUNABLES`);
#'   * `"neon"`: two lanes, as glibc's `exp()` computes on arm64;
#'   * `"scalar"`: the plain loop.
#' @seealso [logit_linkinv()].
#' @examples
#' logit_linkinv_kernel()
#' @export
logit_linkinv_kernel <- function() {
    .Call(quorvel_logit_linkinv_kernel)
}

# What loading quorvel has to say about QUORVEL_KERNEL, whose value was
# `requested` when the kernel was chosen: NULL where it names the kernel in
# use, or nothing ("" is no name, as for the choice itself); otherwise one
# sentence, naming the value, why it was not followed and the kernel that
# runs instead, so that a mistyped name cannot go unseen.
kernel_request_note <- function(requested) {
  if (!nzchar(requested)) return(NULL)
  used <- logit_linkinv_kernel()
  if (identical(requested, used)) return(NULL)
  status <- .Call(quorvel_kernel_status)
  # The kernel table's names: every kernel logit_linkinv_kernel() can return
  # on one platform or another, so that a name among them this process
  # cannot run is a kernel of another CPU, one outside them a mistake.
  known <- status$kernels$name
  why <- if (!requested %in% known) {
    sprintf("which names no kernel (the kernels are %s)", quoted_list(known))
  } else if (!requested %in% status$runnable) {
    sprintf("a kernel this process cannot run (it can run %s)", quoted_list(status$runnable))
  } else if (!same_bits_on_check(requested, status$check_inputs)) {
    "a kernel that failed its check here (it did not give the plain loop's bits with this process's exp())"
  } else {
    # Runnable and passing: the choice was made before this load could make
    # it, by a caller that loaded the shared object on its own.
    "but this process chose its kernel before quorvel's namespace was loaded"
  }
  sprintf("QUORVEL_KERNEL is %s, %s: logit_linkinv() uses %s instead.",
          quoted_list(requested), why, quoted_list(used))
}

# Whether kernel `name` gives the plain loop's bits on the choice's own
# inputs, as the choice compares them.
same_bits_on_check <- function(name, inputs) {
  identical(writeBin(.Call(quorvel_kernel_run, inputs, name), raw()),
            writeBin(.Call(quorvel_kernel_run, inputs, "scalar"), raw()))
}

# "a", "b" and "c", each in double quotes and escaped as print() shows it, so
# that a space or a control character in a name can be seen.
quoted_list <- function(x) {
  x <- encodeString(x, quote = '"')
  if (length(x) < 2) return(x)
  paste(paste(x[-length(x)], collapse = ", "), "and", x[length(x)])
}
