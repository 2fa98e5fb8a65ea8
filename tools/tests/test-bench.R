# bench/run.R in copies of the repository made here: what it refuses before
# measuring, what it writes and where it says it wrote it, what git then
# sees, the cores it takes from its CPU affinity, and report() on its own.
source("tools/tests/helpers.R")
work <- work_dir()
git <- function(...) {
  processx::run("git", c(...), error_on_status = FALSE, stderr_to_stdout = TRUE)
}
if (!nzchar(Sys.which("git"))) stop("git is not installed")
for (p in c("bench", "callr", "processx")) {
  if (!requireNamespace(p, quietly = TRUE)) stop(p, " is not installed")
}

# A git repository in a new directory under `work` holding the files of this
# checkout as they are now (tracked ones, and new ones git does not ignore),
# committed.
repository_copy <- function() {
  files <- strsplit(git("ls-files", "--cached", "--others", "--exclude-standard")$stdout, "\n")[[1]]
  files <- files[file.exists(files)]
  copy <- tempfile("repository", tmpdir = work)
  for (d in unique(dirname(files))) dir.create(file.path(copy, d), recursive = TRUE, showWarnings = FALSE)
  stopifnot(all(file.copy(files, file.path(copy, files), copy.date = TRUE)))
  git("-C", copy, "init", "-q")
  git("-C", copy, "add", "-A")
  r <- git("-C", copy, "-c", "user.name=tests", "-c", "user.email=tests@example.org",
           "commit", "-q", "-m", "copy")
  if (r$status != 0) stop("the copy could not be committed:\n", r$stdout)
  copy
}
git_status <- function(copy) {
  out <- git("-C", copy, "status", "--porcelain", "--untracked-files=all")$stdout
  if (nzchar(out)) strsplit(out, "\n")[[1]] else character()
}
everything <- function(dir) sort(list.files(dir, all.files = TRUE, no.. = TRUE))
same_files <- function(before, dir) {
  identical(everything(dir), names(before)) &&
    identical(unname(tools::md5sum(file.path(dir, names(before)))), unname(before))
}
snapshot <- function(dir) {
  files <- everything(dir)
  setNames(unname(tools::md5sum(file.path(dir, files))), files)
}

# The quorvel of this tree, installed here.
lib <- file.path(work, "lib")
dir.create(lib)
installed <- processx::run(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", "-l", lib, "."),
                           error_on_status = FALSE, stderr_to_stdout = TRUE)
if (installed$status != 0) stop("installing quorvel failed:\n", installed$stdout)
libs <- c(lib, .libPaths())
bench <- function(copy, args, prefix = character()) {
  run_script("bench/run.R", args, wd = copy, libs = libs, prefix = prefix)
}
plain <- repository_copy()

# --out: anything but a new directory or one the benchmark made is refused,
# at once, and left as it was.
refusal <- function(dir) error_lines(sprintf(paste(
  "--out takes a directory that does not exist yet or one the benchmark made before,",
  "and '%s' is neither"), dir))
mine <- file.path(work, "mine")
dir.create(mine)
writeLines("my own results", file.path(mine, "results.md"))
empty <- file.path(work, "empty")
dir.create(empty)
a_file <- file.path(work, "a-file")
writeLines("mine", a_file)
link <- file.path(work, "dangling")
invisible(file.symlink(file.path(work, "nowhere"), link))
for (dir in c(mine, empty)) {
  before <- snapshot(dir)
  started <- proc.time()[["elapsed"]]
  r <- bench(plain, c("--quick", "--out", dir))
  check(sprintf("--out %s, a directory the benchmark did not make, is refused in one sentence",
                basename(dir)),
        identical(r$log, refusal(dir)) && !identical(r$status, 0L))
  check(sprintf("before measuring (%.1f s), leaving it as it was", proc.time()[["elapsed"]] - started),
        proc.time()[["elapsed"]] - started < 10 && same_files(before, dir))
}
for (path in c(a_file, link)) {
  r <- bench(plain, c("--quick", "--out", path))
  check(sprintf("--out %s, not a directory, is refused", basename(path)),
        identical(r$log, refusal(path)) && !identical(r$status, 0L))
}
dir.create(file.path(plain, "bench", "out"))
writeLines("mine", file.path(plain, "bench", "out", "results.md"))
r <- bench(plain, "--quick")
check("without --out, a bench/out the benchmark did not make is refused in one sentence",
      identical(r$log, error_lines(paste(
        "bench/out is not a directory the benchmark made (it holds no .quorvel-bench):",
        "move it away, or name another with --out"))) && !identical(r$status, 0L) &&
        identical(everything(file.path(plain, "bench", "out")), "results.md"))
unlink(file.path(plain, "bench", "out"), recursive = TRUE)
check("the file and the link are as they were",
      identical(readLines(a_file), "mine") && identical(Sys.readlink(link), file.path(work, "nowhere")) &&
        !file.exists(file.path(work, "nowhere")))

# Two short runs: one with --out, on fewer cores than the machine has
# (two, or one on a machine of two); one with --update.
update <- repository_copy()
out <- file.path(work, "out")
cores <- parallel::detectCores()
if (!nzchar(Sys.which("taskset"))) stop("taskset is not installed")
# (The cores this test may use may be fewer than the machine's already.)
here <- parallel::mcaffinity()
allowed <- if (length(here) > 2) 2L else 1L
fewer <- if (length(here) > 1) c("taskset", "-c", paste(here[seq_len(allowed)] - 1, collapse = ","))
plain_run <- bench(plain, c("--quick", "--out", out), prefix = fewer)
update_run <- bench(update, c("--quick", "--update"))
for (name in c("plain", "update")) {
  r <- get(paste0(name, "_run"))
  if (!check(sprintf("the %s run exits 0 (%s)", name, r$status), identical(r$status, 0L))) {
    cat("the end of its log:", tail(r$log, 20), sep = "\n")
  }
}

# The last line names the three files, and they are there.
named <- function(log) {
  pattern <- "^The run took [0-9.]+ minutes[.] The results: (.*) and (.*), from the measurements in (.*)[.]$"
  last <- log[length(log)]
  if (!grepl(pattern, last)) return(last)
  vapply(1:3, function(i) sub(pattern, paste0("\\", i), last), "")
}
check("--out DIR: the last line names the three files in DIR",
      identical(named(plain_run$log),
                file.path(out, c("results.md", "time-per-element.png", "measurements.rds"))))
check("--out DIR: DIR holds them and the benchmark's mark, and nothing else",
      identical(everything(out), sort(c(".quorvel-bench", "measurements.rds", "results.md",
                                        "time-per-element.png"))))
check("--out DIR: nothing in bench/out", !file.exists(file.path(plain, "bench", "out")))
update_out <- normalizePath(file.path(update, "bench", "out"))
check("--update: the report in bench/, the measurements in bench/out/",
      identical(named(update_run$log),
                c(file.path(normalizePath(file.path(update, "bench")),
                            c("results.md", "time-per-element.png")),
                  file.path(update_out, "measurements.rds"))))
check("--update: bench/out holds the measurements and the mark alone",
      identical(everything(update_out), c(".quorvel-bench", "measurements.rds")))
# Without --update git sees nothing new or changed; with it, the tracked
# report and plot changed, and nothing else.
check("without --update git sees nothing new or changed", identical(git_status(plain), character()))
check("with --update the tracked report and plot changed, and nothing else",
      identical(sort(git_status(update)), c(" M bench/results.md", " M bench/time-per-element.png")))

# The report is that run's: its machine, its date, a short run's, and the
# cores it was allowed.
measured <- readRDS(file.path(out, "measurements.rds"))
report <- readLines(file.path(out, "results.md"))
check("the report is that run's, a short one",
      isTRUE(measured$plan$quick) &&
        any(startsWith(report, sprintf("Run on %s: %s.", measured$run_date, measured$machine))) &&
        any(startsWith(report, "A short run (`--quick`)")))
check("the plot is a PNG", identical(readBin(file.path(out, "time-per-element.png"), "raw", 8),
                                     as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a))))
check("the updated report is a short run's",
      any(startsWith(readLines(file.path(update, "bench", "results.md")), "A short run (`--quick`)")))
if (length(fewer)) {
  check(sprintf("under %s the run takes %d cores of the machine's %d (%s, %s)",
                paste(fewer, collapse = " "), allowed, cores, measured$cores, measured$machine_cores),
        identical(measured$cores, allowed) && identical(measured$machine_cores, cores))
  check(sprintf("and runs no more than %d threads", allowed), max(measured$threads$threads) <= allowed)
  check("the report says both counts",
        sprintf(paste("The run could use %d of the machine's %d cores (its CPU affinity), and ran at",
                      "most %d threads; from a few threads on, both are bound by memory",
                      "bandwidth."), allowed, cores, allowed) %in% report &&
          grepl(sprintf(", %d cores, of which this run may use %d;", cores, allowed), measured$machine))
  whole <- readRDS(file.path(update_out, "measurements.rds"))
  said <- if (length(here) == cores) {
    sprintf("The machine has %d cores, and the run could use all of them; from a few threads on, both are bound by memory bandwidth.", cores)
  } else {
    sprintf(paste("The run could use %d of the machine's %d cores (its CPU affinity), and ran at",
                  "most %d threads; from a few threads on, both are bound by memory",
                  "bandwidth."), length(here), cores, max(whole$threads$threads))
  }
  check(sprintf("without taskset, the %d cores this test may use (%s)", length(here), whole$cores),
        identical(whole$cores, length(here)) && said %in% readLines(file.path(update, "bench", "results.md")))
} else {
  cat("not checked here: the cores of a run allowed fewer than the machine's, on one core\n")
}

# The report again from the saved measurements alone, measuring nothing,
# into a new directory and into one the benchmark made: the same text.
again <- file.path(work, "again")
for (time in 1:2) {
  r <- bench(plain, c("--report", file.path(out, "measurements.rds"), "--out", again))
  check(sprintf("--report into %s directory: the same text",
                if (time == 1) "a new" else "the benchmark's own"),
        identical(r$status, 0L) && identical(readLines(file.path(again, "results.md")), report) &&
          identical(everything(again), c(".quorvel-bench", "results.md", "time-per-element.png")))
}
check("git still sees nothing", identical(git_status(plain), character()))

# Measurements it cannot report are refused before anything is written,
# into a new directory or over an earlier report.
spoilt <- list(
  `a time of 0` = list(function(d) { d$by_regime$fresh$median[1] <- 0; d },
                       "a median of by_regime is 0 or less"),
  `an NA time` = list(function(d) { d$one_call_ns <- NA_real_; d }, "the one-call time is NA or infinite"),
  `a missing column` = list(function(d) { d$threads$memcpy <- NULL; d }, "threads lacks the column memcpy"),
  `a missing part` = list(function(d) { d$kernel_rounds <- NULL; d }, "they lack kernel_rounds"),
  `no rows` = list(function(d) { d$per_element <- d$per_element[0, ]; d }, "per_element has no rows"),
  `a kernel's time of 0` = list(function(d) { d$kernel_rounds$ns_per_element[2] <- 0; d },
                                "a kernel's time is 0 or less"))
earlier <- snapshot(again)
for (name in names(spoilt)) {
  file <- file.path(work, paste0(gsub(" ", "-", name), ".rds"))
  saveRDS(spoilt[[name]][[1]](measured), file)
  expected <- error_lines(sprintf("the measurements in '%s' cannot be reported: %s", file,
                                  spoilt[[name]][[2]]))
  fresh <- file.path(work, paste0("new-", gsub(" ", "-", name)))
  r <- bench(plain, c("--report", file, "--out", fresh))
  check(paste("measurements with", name, "are refused in one sentence, into a new directory"),
        identical(r$log, expected) && !identical(r$status, 0L) && !file.exists(fresh))
  r <- bench(plain, c("--report", file, "--out", again))
  check(paste("and over an earlier report, which stays as it was"),
        identical(r$log, expected) && !identical(r$status, 0L) && same_files(earlier, again))
}

# A file that is not measurements at all.
not_rds <- file.path(work, "not-measurements.rds")
writeLines("not measurements", not_rds)
r <- bench(plain, c("--report", not_rds, "--out", file.path(work, "unread")))
check("--report of a file that is not measurements is refused, naming it",
      length(r$log) >= 1 && startsWith(r$log[1], error_lines(sprintf("cannot read measurements from '%s': ", not_rds))[1]) &&
        !identical(r$status, 0L) && !file.exists(file.path(work, "unread")))

# report() on its own: a plot that fails half-way leaves the earlier files
# as they were, and no file under a temporary name; the axes' labels are
# plain numbers.
e <- new.env()
sys.source("bench/report.R", e)
e$lines <- function(...) stop("a plot that fails half-way")
failed <- tryCatch(e$report(measured, again), error = conditionMessage)
check("a report whose plot fails half-way leaves the earlier files whole, and nothing else",
      identical(failed, "a plot that fails half-way") && same_files(earlier, again))
recorded <- list()
e <- new.env()
sys.source("bench/report.R", e)
e$axis <- function(side, at, labels, ...) {
  recorded[[length(recorded) + 1]] <<- list(side = side, at = at, labels = labels)
  graphics::axis(side, at, labels, ...)
}
axes <- file.path(work, "axes")
dir.create(axes)
invisible(e$report(measured, axes))
sides <- vapply(recorded, `[[`, 0, "side")
texts <- unlist(lapply(recorded, `[[`, "labels"))
check(sprintf("both plots label both axes (sides %s)", paste(sides, collapse = " ")),
      identical(sort(sides), c(1, 1, 2, 2)))
check(sprintf("in plain numbers (%s)", paste(unique(texts), collapse = ", ")),
      length(texts) > 0 && !any(grepl("e[+-]", texts)) && all(grepl("^[0-9][0-9,]*([.][0-9]+)?$", texts)))
check("a label of 500 reads 500, one of 10000 reads 10,000",
      identical(e$plain_labels(c(500, 1e4, 0.5, 2e6)), c("500", "10,000", "0.5", "2,000,000")))
checks_end()
