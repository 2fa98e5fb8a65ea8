# Short calls and long ones, this tree beside another build of quorvel (by
# default 0.6.0, as git holds it): nanoseconds per call of the plain-doubles
# function from C++, at n = 1 to 17 and at 10^3, 10^5 and 10^7, for each
# kernel this machine runs, each kernel named through QUORVEL_KERNEL in a
# child of its own. The two builds alternate, round after round, and each
# figure is the median over the rounds.
#
#   Rscript bench/short-calls.R [--base TREE] [--rounds N] [--out FILE]
#
# TREE is a directory holding another quorvel, or a git revision of this
# repository (default 01f254c, the tree that 0.6.0 was released as), taken
# out with git archive.
# Run from the repository root. Both trees are installed into temporary
# libraries, with R's own flags; the report goes to FILE (default: print
# only). Writes nothing else outside its temporary directory.
args <- commandArgs(TRUE)

if (identical(args[1], "--child")) {
  # A child: args[2] holds the job, args[3] takes the result.
  job <- readRDS(args[2])
  invisible(loadNamespace("Rcpp"))
  dll <- dyn.load(job$so)
  kernel <- quorvel::logit_linkinv_kernel()
  set.seed(1)
  x <- stats::rnorm(max(job$sizes), sd = 12)
  ns <- .Call(getNativeSymbolInfo("short_call_ns", dll), x, job$sizes, job$calls, job$inner)
  saveRDS(list(kernel = kernel, ns = apply(ns, 2, min)), args[3])
  quit(save = "no")
}

option <- function(name, default) {
  at <- match(name, args)
  if (is.na(at)) return(default)
  if (at == length(args)) stop(name, " needs a value", call. = FALSE)
  args[at + 1]
}
if (!file.exists("DESCRIPTION") || !file.exists(file.path("bench", "short-calls.cpp"))) {
  stop("run bench/short-calls.R from the package's top folder", call. = FALSE)
}
base_tree <- option("--base", "01f254c")
rounds <- as.integer(option("--rounds", "9"))
out_file <- option("--out", NA)
if (is.na(rounds) || rounds < 1) stop("--rounds takes a whole number of 1 or more", call. = FALSE)

work <- tempfile("short-calls")
dir.create(work)
on.exit(unlink(work, recursive = TRUE), add = TRUE)
r_bin <- file.path(R.home("bin"), "R")
if (!dir.exists(base_tree)) {
  revision <- base_tree
  base_tree <- file.path(work, "base-tree")
  dir.create(base_tree)
  status <- system(paste("git archive --format=tar", shQuote(revision), "| tar -x -C", shQuote(base_tree)))
  if (status != 0) stop("--base '", revision, "' is neither a directory nor a git revision of this repository", call. = FALSE)
}

# Installs the tree into a library of its own, from a copy without objects.
install_tree <- function(tree, name) {
  copy <- file.path(work, paste0("src-", name))
  dir.create(copy)
  for (part in c("DESCRIPTION", "NAMESPACE", "R", "src", "inst", "man")) {
    file.copy(file.path(tree, part), copy, recursive = TRUE)
  }
  unlink(list.files(file.path(copy, "src"), "\\.(o|so)$", full.names = TRUE))
  lib <- file.path(work, paste0("lib-", name))
  dir.create(lib)
  log <- system2(r_bin, c("CMD", "INSTALL", "-l", shQuote(lib), shQuote(copy)), stdout = TRUE, stderr = TRUE)
  if (!dir.exists(file.path(lib, "quorvel", "libs"))) stop("installing ", tree, " failed:\n", paste(log, collapse = "\n"))
  # The timing code against that copy's headers.
  so <- file.path(work, paste0("short-calls-", name, ".so"))
  src <- file.path(work, paste0("short-calls-", name, ".cpp"))
  file.copy(file.path("bench", "short-calls.cpp"), src)
  includes <- c(system.file("include", package = "Rcpp"), file.path(lib, "quorvel", "include"))
  log <- system2(r_bin, c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)), stdout = TRUE, stderr = TRUE,
                 env = paste0("PKG_CPPFLAGS=", shQuote(paste0("-I", includes, collapse = " "))))
  if (!file.exists(so)) stop("the timing code did not build:\n", paste(log, collapse = "\n"))
  list(lib = lib, so = so)
}
builds <- list(base = install_tree(base_tree, "base"), this = install_tree(".", "this"))
version_of <- function(lib) as.character(utils::packageDescription("quorvel", lib.loc = lib)$Version)

status <- local({
  invisible(loadNamespace("Rcpp"))
  ns <- loadNamespace("quorvel", lib.loc = builds$this$lib)
  .Call(get("quorvel_kernel_status", envir = ns))
})
runnable <- status$runnable
kernels <- runnable
short <- 1:17
long <- c(1e3, 1e5, 1e7)
sizes <- as.integer(c(short, long))
# About 5 ms a length and round at short sizes, 50 ms at long ones.
calls <- c(rep(200000, length(short)), 20000, 200, 3)

child <- function(build, kernel, round) {
  job <- file.path(work, sprintf("job-%s-%s-%d.rds", build, kernel, round))
  result <- sub("job-", "result-", job)
  saveRDS(list(so = builds[[build]]$so, sizes = sizes, calls = calls, inner = 3L), job)
  env <- c(R_LIBS = paste(c(builds[[build]]$lib, .libPaths()), collapse = ":"),
           QUORVEL_KERNEL = kernel,
           # The kernel without fusions is chosen where glibc's exp makes none.
           GLIBC_TUNABLES = if (kernel == "avx") "glibc.cpu.hwcaps=-AVX2" else "")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--no-environ", "bench/short-calls.R", "--child", shQuote(job), shQuote(result)),
                    env = paste0(names(env), "=", shQuote(env)))
  if (status != 0 || !file.exists(result)) stop("a child (", build, ", ", kernel, ") failed")
  got <- readRDS(result)
  if (got$kernel != kernel) stop("the child of ", build, " ran ", got$kernel, ", not ", kernel)
  got$ns
}

times <- list()
for (round in seq_len(rounds)) {
  for (kernel in kernels) {
    # The order of the two builds alternates from round to round.
    for (build in if (round %% 2 == 1) c("base", "this") else c("this", "base")) {
      times[[paste(build, kernel)]] <- rbind(times[[paste(build, kernel)]], child(build, kernel, round))
    }
  }
  cat(sprintf("round %d of %d done\n", round, rounds))
}
median_ns <- function(build, kernel) apply(times[[paste(build, kernel)]], 2, stats::median)

cpu <- sub("^[^:]*: *", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
flags <- strsplit(sub("^[^:]*: *", "", grep("^flags", readLines("/proc/cpuinfo"), value = TRUE)[1]), " ")[[1]]
isa <- paste(intersect(c("avx", "avx2", "fma", "avx512f"), flags), collapse = ", ")
table_rows <- function(columns, labels) {
  c(paste0("| n | ", paste(columns$head, collapse = " | "), " |"),
    paste0("|---:|", paste(rep("---:", length(columns$head)), collapse = "|"), "|"),
    vapply(seq_along(labels), function(i) {
      paste0("| ", labels[i], " | ", paste(vapply(columns$cells, function(c) c[i], ""), collapse = " | "), " |")
    }, ""))
}
columns_for <- function(which, digits, scale = 1) {
  head <- character()
  cells <- list()
  for (kernel in kernels) {
    b <- median_ns("base", kernel)[which] * scale
    t <- median_ns("this", kernel)[which] * scale
    head <- c(head, paste(kernel, c(version_of(builds$base$lib), "this", "ratio")))
    cells <- c(cells, list(formatC(b, format = "f", digits = digits), formatC(t, format = "f", digits = digits),
                           formatC(t / b, format = "f", digits = 3)))
  }
  list(head = head, cells = cells)
}
short_at <- seq_along(short)
long_at <- length(short) + seq_along(long)
report <- c(
  "# Short calls and long ones, beside the previous release",
  "",
  sprintf("Made by `Rscript bench/short-calls.R` on %s UTC: %s (%s), %d cores, Linux %s, %s, gcc %s.",
          format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), cpu, isa, parallel::detectCores(),
          Sys.info()[["release"]], R.version.string,
          sub("^.* ", "", system2("gcc", "-dumpfullversion", stdout = TRUE))),
  sprintf("Both builds with R's own flags, side by side: %d rounds, the builds alternating in each, every kernel named by `QUORVEL_KERNEL` in a child of its own (the unfused one with glibc's AVX2 disabled, so that glibc's exp makes no fusions either). Each figure is the median over the rounds of the fastest of 3 runs of many calls in a row; nanoseconds per call of the plain-doubles function from C++, on `rnorm(n, sd = 12)`.",
          rounds),
  "",
  sprintf("Kernels this machine cannot run, and not timed here: %s.",
          paste(setdiff(status$kernels$name, runnable), collapse = ", ")),
  "",
  "## n = 1 to 17",
  "",
  table_rows(columns_for(short_at, 1), short),
  "",
  "## Long calls",
  "",
  "Microseconds per call.",
  "",
  table_rows(columns_for(long_at, 1, 1e-3), c("10^3", "10^5", "10^7")))
writeLines(report)
if (!is.na(out_file)) {
  tmp <- paste0(out_file, ".part")
  writeLines(report, tmp)
  invisible(file.rename(tmp, out_file))
}
