# The kernels' header refuses every unsafe math option that the compiler
# reveals by a macro: each would let the compiler change the results. A
# refusal is an error, which stops the build; a warning would let it go on.

test_that("the kernels refuse to build with unsafe math that the compiler reveals", {
  root <- source_tree()
  skip_if(is.null(root), "the package's source tree is not at hand (src/kernels.h is not installed)")
  source <- tempfile("unsafe", fileext = ".cpp")
  writeLines('#include "kernels.h"', source)
  # The exit status, and whether the guard's own message came.
  compile <- function(compiler, flags) {
    out <- suppressWarnings(system2(compiler, c("-std=gnu++17", "-fsyntax-only", flags,
                                                paste0("-I", shQuote(file.path(root, "src"))),
                                                paste0("-I", shQuote(R.home("include"))), shQuote(source)),
                                    stdout = TRUE, stderr = TRUE))
    list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"),
         refused = any(grepl("quorvel must not be compiled with unsafe math optimizations", out)),
         out = out)
  }
  # gcc defines a macro for each of the unsafe options it applies. It applies
  # -fassociative-math only with -fno-signed-zeros and -fno-trapping-math
  # ("other options take precedence"): alone, or with only one of them, it
  # is disabled and changes nothing, and the build goes on (with
  # -fno-signed-zeros refused for itself). clang 14 reveals only -ffast-math
  # (-Ofast, -ffp-model=fast) and -ffinite-math-only.
  # Each compiler's flags, with whether the build is refused under them.
  cases <- list(
    g = c("(none)" = FALSE, "-ffast-math" = TRUE, "-Ofast" = TRUE,
          "-funsafe-math-optimizations" = TRUE, "-ffinite-math-only" = TRUE,
          "-fno-signed-zeros" = TRUE, "-freciprocal-math" = TRUE,
          "-fassociative-math -fno-signed-zeros -fno-trapping-math" = TRUE,
          "-fassociative-math" = FALSE, "-fassociative-math -fno-trapping-math" = FALSE,
          "-fno-trapping-math" = FALSE, "-fno-math-errno" = FALSE),
    clang = c("(none)" = FALSE, "-ffast-math" = TRUE, "-Ofast" = TRUE, "-ffp-model=fast" = TRUE,
              "-ffinite-math-only" = TRUE))
  compilers <- c(g = "g++", clang = "clang++-14")
  found <- setNames(nzchar(Sys.which(compilers)), names(compilers))
  skip_if(!found[["g"]], "g++ is not on the PATH")
  for (kind in names(compilers)[found]) {
    for (flags in names(cases[[kind]])) {
      refuse <- cases[[kind]][[flags]]
      built <- compile(compilers[[kind]], if (flags != "(none)") strsplit(flags, " ", fixed = TRUE)[[1]])
      label <- paste(compilers[[kind]], flags)
      expect_identical(built$status != 0L, refuse,
                       label = paste(label, "exit status", built$status, paste(built$out, collapse = "\n")))
      expect_identical(built$refused, refuse, label = paste(label, "the guard's message"))
    }
  }
  skip_if(!found[["clang"]], "clang++-14 is not on the PATH: only gcc was checked")
})
