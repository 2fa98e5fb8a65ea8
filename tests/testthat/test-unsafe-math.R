# The kernels' header refuses every unsafe math option that the compiler
# reveals by a macro: each would let the compiler change the results.

test_that("the kernels refuse to build with unsafe math that the compiler reveals", {
  root <- source_tree()
  skip_if(is.null(root), "the package's source tree is not at hand (src/kernels.h is not installed)")
  source <- tempfile("unsafe", fileext = ".cpp")
  writeLines('#include "kernels.h"', source)
  compile <- function(compiler, flags) {
    suppressWarnings(system2(compiler, c("-std=gnu++17", "-fsyntax-only", flags,
                                         paste0("-I", shQuote(file.path(root, "src"))),
                                         paste0("-I", shQuote(R.home("include"))), shQuote(source)),
                             stdout = TRUE, stderr = TRUE))
  }
  refused <- function(out) any(grepl("quorvel must not be compiled with unsafe math optimizations", out))
  # gcc defines a macro for each of these; clang 14 only for the first and
  # the third.
  flags <- list(g = c("-ffast-math", "-funsafe-math-optimizations", "-ffinite-math-only",
                      "-fno-signed-zeros", "-freciprocal-math",
                      "-fassociative-math -fno-signed-zeros -fno-trapping-math"),
                clang = c("-ffast-math", "-ffinite-math-only"))
  compilers <- c(g = "g++", clang = "clang++-14")
  found <- setNames(nzchar(Sys.which(compilers)), names(compilers))
  skip_if(!found[["g"]], "g++ is not on the PATH")
  for (kind in names(compilers)[found]) {
    expect_identical(compile(compilers[[kind]], character()), character(), label = compilers[[kind]])
    for (flag in flags[[kind]]) {
      expect_true(refused(compile(compilers[[kind]], strsplit(flag, " ")[[1]])),
                  label = paste(compilers[[kind]], flag))
    }
  }
  skip_if(!found[["clang"]], "clang++-14 is not on the PATH: only gcc was checked")
})
