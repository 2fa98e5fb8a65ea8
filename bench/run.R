# Benchmark of quorvel::logit_linkinv() beside what an R user would call
# instead, and of the transform on plain doubles as C and C++ callers get it,
# each kernel this machine runs side by side. Run from the repository root,
# with the package installed (Rscript tools/setup.R); installs bench and callr
# if they are missing. It takes about 6 minutes, and says how long it took.
#
# It measures (bench/measure.R), saves the measurements with the machine they
# were taken on in measurements.rds, then writes from that file the report
# (bench/report.R): results.md and time-per-element.png. At the end it names
# the files it wrote.
#   Rscript bench/run.R               all three in bench/out/, which git
#                                     ignores, replacing an earlier run's
#   Rscript bench/run.R --out DIR     all three in DIR: one that does not
#                                     exist yet, or one an earlier run made
#                                     (it holds the mark .quorvel-bench);
#                                     any other is refused before anything
#                                     is measured, so that no file of the
#                                     user's is ever replaced
#   Rscript bench/run.R --update      the report in bench/, replacing the
#                                     recorded run that the repository
#                                     tracks; the measurements in bench/out/
#                                     (or DIR with --out)
#   Rscript bench/run.R --quick       a short run, in well under a minute: few
#                                     sizes, rounds and children, and small
#                                     buffers; it checks that the benchmark
#                                     runs, and its figures say little
#   Rscript bench/run.R --report FILE measures nothing: the report from the
#                                     measurements an earlier run saved in FILE
usage <- paste("usage: Rscript bench/run.R [--quick | --report FILE] [--out DIR] [--update],",
               "run from the package's top folder")
if (!file.exists("bench/measure.R") || !file.exists("DESCRIPTION")) {
  stop("bench/run.R must run from the package's top folder, and ", getwd(), " is not it",
       call. = FALSE)
}

args <- commandArgs(trailingOnly = TRUE)
valued <- c("--out", "--report")
value_at <- which(args %in% valued) + 1
flags <- args[!seq_along(args) %in% value_at]
if (length(setdiff(flags, c(valued, "--update", "--quick"))) || anyDuplicated(flags)) {
  stop(usage, call. = FALSE)
}
value <- function(option) {
  if (!option %in% args) return(NULL)
  v <- args[which(args == option) + 1]
  if (is.na(v) || !nzchar(v) || v %in% c(valued, "--update", "--quick")) {
    stop(option, " needs a ", if (option == "--out") "directory" else "file", call. = FALSE)
  }
  v
}
out_dir <- value("--out")
if (is.null(out_dir)) out_dir <- file.path("bench", "out")
from <- value("--report")
quick <- "--quick" %in% args
if (quick && !is.null(from)) stop("--quick measures and --report FILE does not: give one", call. = FALSE)
report_dir <- if ("--update" %in% args) "bench" else out_dir

for (p in c("bench", "callr")) {
  if (!requireNamespace(p, quietly = TRUE)) {
    source("tools/lib/library.R")
    install.packages(p, lib = install_library())
  }
}

# What is measured, and how often: the full run, and the short one.
plan <- list(
  quick = FALSE,
  # mark() rounds; each expression runs about min_time seconds a round, and
  # its page faults are counted over fault_calls calls, "large" from
  # large_from elements on.
  rounds = 25, min_time = c(small = 0.06, large = 0.2), fault_calls = c(small = 200, large = 20),
  large_from = 1e6,
  sizes = list(default = c(1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7),
               fresh = c(1e4, 1e6, 1e7), reused = c(1e4, 1e6, 1e7)),
  choice_children = 9,
  kernels = list(children = 3, sizes = c(1e3, 1e4, 1e5, 1e7), rounds = 7, elements = 2e6),
  one_call = c(calls = 1e7, rounds = 9),
  per_element = list(n = c(1e4, 1e7), passes = c(5000, 30)),
  threads = list(counts = c(1L, 2L, 4L, 8L), elements = 1e8, rounds = 9),
  n_mem = 1e6
)
if (quick) {
  plan <- modifyList(plan, list(
    quick = TRUE, rounds = 1, min_time = c(small = 0.002, large = 0.002),
    fault_calls = c(small = 3, large = 2),
    sizes = list(default = c(1, 1e4), fresh = 1e4, reused = 1e4),
    choice_children = 2,
    kernels = list(children = 1, sizes = c(1e3, 1e4), rounds = 1, elements = 1e4),
    one_call = c(calls = 1e4, rounds = 1),
    per_element = list(n = 1e4, passes = 3),
    threads = list(counts = c(1L, 2L), elements = 1e5, rounds = 1),
    n_mem = 1e4))
}

source("bench/report.R")
if (!is.null(from)) {
  measurements <- tryCatch(readRDS(from), error = function(e) {
    stop("cannot read measurements from '", from, "': ", conditionMessage(e), call. = FALSE)
  })
  problem <- measurements_problem(measurements)
  if (!is.null(problem)) {
    stop("the measurements in '", from, "' cannot be reported: ", problem, call. = FALSE)
  }
}
# The directory is the benchmark's only where it made it itself: a mark
# inside says so. Anything else named there may be the user's, and is
# refused before a minute is spent measuring.
if (is.null(from) || report_dir == out_dir) {
  mark <- ".quorvel-bench"
  link <- Sys.readlink(out_dir)
  if (file.exists(out_dir) || (!is.na(link) && nzchar(link))) {
    if (!dir.exists(out_dir) || !file.exists(file.path(out_dir, mark))) {
      if (is.null(value("--out"))) {
        stop("bench/out is not a directory the benchmark made (it holds no ", mark,
             "): move it away, or name another with --out", call. = FALSE)
      }
      stop("--out takes a directory that does not exist yet or one the benchmark made before, ",
           "and '", out_dir, "' is neither", call. = FALSE)
    }
  } else {
    if (!dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)) {
      stop("cannot make the directory '", out_dir, "'", call. = FALSE)
    }
    writeLines(c("Made by quorvel's bench/run.R, which writes here only results.md,",
                 "time-per-element.png and measurements.rds, and takes this directory",
                 "for its own while this file is in it."), file.path(out_dir, mark))
  }
}
if (is.null(from)) {
  source("bench/measure.R")
  measurements <- measure(plan)
  from <- file.path(out_dir, "measurements.rds")
  write_whole(from, function(path) saveRDS(measurements, path))
  problem <- measurements_problem(measurements)
  if (!is.null(problem)) {
    stop("the measurements saved in '", from, "' cannot be reported: ", problem, call. = FALSE)
  }
}
made <- report(measurements, report_dir)
cat(made$text, sep = "\n")
message(sprintf("\n%sThe results: %s and %s, from the measurements in %s.",
                if (identical(from, file.path(out_dir, "measurements.rds"))) {
                  sprintf("The run took %.1f minutes. ", measurements$seconds / 60)
                } else "",
                normalizePath(made$files[1]), normalizePath(made$files[2]), normalizePath(from)))
