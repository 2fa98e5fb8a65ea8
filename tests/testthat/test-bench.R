# bench/run.R's short run (--quick), in copies of the repository made here:
# what it writes, where it says it wrote it, and what git then sees.

# A git repository in a new directory under `dir` holding the files of the
# checkout `root` as they are now (tracked ones, and new ones git does not
# ignore), committed. Returns its directory.
repository_copy <- function(root, dir) {
  git <- function(...) system2("git", c(...), stdout = TRUE, stderr = TRUE)
  files <- git("-C", shQuote(root), "ls-files", "--cached", "--others", "--exclude-standard")
  files <- files[file.exists(file.path(root, files))]
  copy <- tempfile("repository", tmpdir = dir)
  for (d in unique(dirname(files))) dir.create(file.path(copy, d), recursive = TRUE, showWarnings = FALSE)
  stopifnot(all(file.copy(file.path(root, files), file.path(copy, files), copy.date = TRUE)))
  git("-C", shQuote(copy), "init", "-q")
  git("-C", shQuote(copy), "add", "-A")
  log <- git("-C", shQuote(copy), "-c", "user.name=tests", "-c", "user.email=tests@example.org",
             "commit", "-q", "-m", "copy")
  if (!is.null(attr(log, "status"))) stop("the copy could not be committed:\n", paste(log, collapse = "\n"))
  copy
}

git_status <- function(copy) {
  system2("git", c("-C", shQuote(copy), "status", "--porcelain", "--untracked-files=all"),
          stdout = TRUE)
}

test_that("bench/run.R keeps its files where it says, leaving git's files alone unless --update, and reports from them alone", {
  root <- source_tree()
  skip_if(is.null(root), "the package's source tree is not at hand: bench/ is in it")
  skip_if(!nzchar(Sys.which("git")), "git is not installed")
  top <- suppressWarnings(system2("git", c("-C", shQuote(root), "rev-parse", "--show-toplevel"),
                                  stdout = TRUE, stderr = TRUE))
  skip_if(!is.null(attr(top, "status")) || !identical(normalizePath(top), root),
          "the source tree is not a git checkout of its own")
  skip_if_not_installed("bench")
  skip_if_not_installed("callr")

  work <- tempfile("bench-run")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  plain <- repository_copy(root, work)
  update <- repository_copy(root, work)
  # The quorvel under test, and this session's libraries, where bench is.
  libs <- c(quorvel_lib(), .libPaths())
  start <- function(copy, args) {
    callr::rscript_process$new(callr::rscript_process_options(
      script = "bench/run.R", cmdargs = args, wd = copy, libpath = libs,
      stdout = file.path(work, paste0(basename(copy), ".out")), stderr = "2>&1"))
  }
  # Both runs at once: each is mostly waiting on its children.
  runs <- list(plain = start(plain, "--quick"), update = start(update, c("--quick", "--update")))
  for (r in runs) r$wait()
  log <- lapply(c(plain = plain, update = update), function(copy) {
    readLines(file.path(work, paste0(basename(copy), ".out")))
  })
  for (name in names(runs)) {
    expect_identical(runs[[name]]$get_exit_status(), 0L,
                     label = paste(c(name, "run's exit status; the end of its log:", tail(log[[name]], 20)),
                                   collapse = "\n"))
  }

  # The last line names the three files, and they are there.
  named <- function(log) {
    pattern <- "^The run took [0-9.]+ minutes[.] The results: (.*) and (.*), from the measurements in (.*)[.]$"
    last <- log[length(log)]
    if (!grepl(pattern, last)) return(last)
    vapply(1:3, function(i) sub(pattern, paste0("\\", i), last), "")
  }
  out <- normalizePath(file.path(plain, "bench", "out"))
  expect_identical(named(log$plain),
                   file.path(out, c("results.md", "time-per-element.png", "measurements.rds")))
  expect_identical(named(log$update),
                   c(file.path(normalizePath(file.path(update, "bench")),
                               c("results.md", "time-per-element.png")),
                     file.path(normalizePath(file.path(update, "bench", "out")), "measurements.rds")))
  expect_setequal(list.files(out), c("results.md", "time-per-element.png", "measurements.rds"))

  # Without --update git sees nothing new or changed; with it, the tracked
  # report and plot changed, and nothing else.
  expect_identical(git_status(plain), character())
  expect_identical(sort(git_status(update)), c(" M bench/results.md", " M bench/time-per-element.png"))
  expect_identical(list.files(file.path(update, "bench", "out")), "measurements.rds")

  # The report is that run's: its machine, its date, a short run's.
  measured <- readRDS(file.path(out, "measurements.rds"))
  report <- readLines(file.path(out, "results.md"))
  expect_true(measured$plan$quick)
  expect_true(any(startsWith(report, sprintf("Run on %s: %s.", measured$run_date, measured$machine))))
  expect_true(any(startsWith(report, "A short run (`--quick`)")))
  expect_identical(readBin(file.path(out, "time-per-element.png"), "raw", 8),
                   as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
  updated <- readLines(file.path(update, "bench", "results.md"))
  expect_true(any(startsWith(updated, "A short run (`--quick`)")))

  # The report again from the saved measurements alone, measuring nothing,
  # elsewhere: the same text.
  again <- file.path(work, "again")
  r <- start(plain, c("--report", file.path(out, "measurements.rds"), "--out", again))
  r$wait()
  expect_identical(r$get_exit_status(), 0L)
  expect_identical(readLines(file.path(again, "results.md")), report)
  expect_setequal(list.files(again), c("results.md", "time-per-element.png"))
  expect_identical(git_status(plain), character())
})
