# Compiles a C or C++ source file against the installed package's headers and
# loads it for the rest of the session. Returns the DLL. With `threads`, it is
# compiled and linked for POSIX threads (-pthread), which glibc before 2.34
# keeps in a library of its own.
compile_fixture <- function(path, threads = FALSE) {
  dir <- tempfile("fixture")
  dir.create(dir)
  src <- file.path(dir, basename(path))
  file.copy(path, src)
  so <- sub("\\.(c|cpp)$", .Platform$dynlib.ext, src)
  includes <- c(system.file("include", package = "Rcpp"),
                system.file("include", package = "quorvel"))
  pthread <- if (threads) "-pthread" else character()
  flags <- c(paste0("PKG_CPPFLAGS=", shQuote(paste(c(paste0("-I", includes), pthread), collapse = " "))),
             if (threads) "PKG_LIBS=-pthread")
  out <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                 env = flags, stdout = TRUE, stderr = TRUE)
  if (!file.exists(so)) stop("fixture did not compile:\n", paste(out, collapse = "\n"))
  dyn.load(so)
}

# Builds a C source file into a shared object of its own with the C compiler
# R was built with and the extra compiler flags `flags`, linked to nothing of
# R's, for a child process to preload (LD_PRELOAD). Returns the shared
# object's path.
build_preload <- function(path, flags = character()) {
  dir <- tempfile("preload")
  dir.create(dir)
  so <- file.path(dir, sub("\\.c$", ".so", basename(path)))
  cc <- system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CC"), stdout = TRUE)
  out <- suppressWarnings(system(paste(cc, "-shared -fPIC -O2", paste(flags, collapse = " "),
                                       "-o", shQuote(so), shQuote(path), "-ldl -lm 2>&1"),
                                 intern = TRUE))
  if (!file.exists(so)) stop("the preload did not build:\n", paste(out, collapse = "\n"))
  so
}
