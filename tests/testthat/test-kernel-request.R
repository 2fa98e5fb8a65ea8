# QUORVEL_KERNEL not followed is said, once, when quorvel is attached:
# what was asked for, why it was not followed, and the kernel that runs
# instead. A name that is followed, none, loading the namespace alone and the
# shared object loaded on its own say nothing. Each case in a fresh R, with
# the variable set before quorvel loads; what the child would print goes to
# its log, which must hold nothing else.

# Every kernel the package knows, on one platform or another, from its own
# table (test-kernels.R holds the table to ?logit_linkinv_kernel).
known_kernels <- .Call(quorvel_kernel_status)$kernels$name

# What a child does with quorvel, by `input$mode`, recording each message and
# warning on the way (muffled, so that only what escapes reaches the log).
request_child <- function(input) {
  conditions <- list()
  record <- function(expr) withCallingHandlers(expr,
    message = function(m) { conditions[[length(conditions) + 1]] <<- m; invokeRestart("muffleMessage") },
    warning = function(w) { conditions[[length(conditions) + 1]] <<- w; invokeRestart("muffleWarning") })
  quiet_before <- NA
  switch(input$mode,
    catch = record(library(quorvel)),
    plain = library(quorvel),
    suppressed = suppressPackageStartupMessages(library(quorvel)),
    namespace = {
      record(requireNamespace("quorvel", quietly = TRUE))
      quiet_before <- length(conditions) == 0
      record(library(quorvel))
    },
    shared_object = {
      dll <- dyn.load(input$so)
      record(.Call(getNativeSymbolInfo("quorvel_logit_linkinv_kernel", dll)))
      quiet_before <- length(conditions) == 0
      if (!is.null(input$then)) Sys.setenv(QUORVEL_KERNEL = input$then)
      record(library(quorvel))
    })
  list(kernel = logit_linkinv_kernel(), quiet_before = quiet_before,
       conditions = lapply(conditions, function(c) list(class = class(c), message = conditionMessage(c))))
}

# The one sentence for `value`, not followed for the reason `why`.
request_note <- function(value, why, used) {
  sprintf("QUORVEL_KERNEL is %s, %s: logit_linkinv() uses \"%s\" instead.",
          encodeString(value, quote = '"'), why, used)
}
quoted_names <- function(x) {
  x <- paste0('"', x, '"')
  if (length(x) < 2) x else paste(paste(x[-length(x)], collapse = ", "), "and", x[length(x)])
}

# Runs each case, a list of `env` (the child's extra environment) and
# `input`, and returns the children's results.
run_requests <- function(cases) {
  in_fresh_processes(request_child, lapply(cases, function(case) list(input = case$input)),
                     envs = lapply(cases, `[[`, "env"))
}
# What a child printed.
printed <- function(child) child$log
as_env <- function(value) c(QUORVEL_KERNEL = value)
startup_message_class <- c("packageStartupMessage", "simpleMessage", "message", "condition")

test_that("a QUORVEL_KERNEL not followed is said in one startup message: what was asked, why not, what runs", {
  passing <- kernels_passing_check()
  automatic <- passing[1]
  runnable <- .Call(quorvel_kernel_status)$runnable
  unknown <- sprintf("which names no kernel (the kernels are %s)", quoted_names(known_kernels))
  cannot_run <- sprintf("a kernel this process cannot run (it can run %s)", quoted_names(runnable))
  failed <- "a kernel that failed its check here (it did not give the plain loop's bits with this process's exp())"
  cases <- list()
  add <- function(value, why) {
    cases[[length(cases) + 1]] <<- list(value = value, env = as_env(value), input = list(mode = "catch"),
                                        expected = request_note(value, why, automatic))
  }
  # Mistyped: a space, another case, no kernel at all.
  for (value in c(" scalar", "Scalar", "nonsense")) add(value, unknown)
  # A kernel of another CPU: neon on x86-64, say, and avx512 where it lacks AVX-512.
  for (value in setdiff(known_kernels, runnable)) add(value, cannot_run)
  # Runnable, but not giving this exp()'s bits: avx where glibc runs its FMA exp.
  for (value in setdiff(runnable, passing)) add(value, failed)
  expect_gte(length(cases), 4)
  children <- run_requests(cases)
  for (i in seq_along(cases)) {
    child <- children[[i]]
    label <- encodeString(cases[[i]]$value, quote = '"')
    expect_identical(child$status, 0L, label = label)
    expect_identical(printed(child), character(), label = label)
    expect_identical(child$output$kernel, automatic, label = label)
    expect_identical(child$output$conditions,
                     list(list(class = startup_message_class, message = paste0(cases[[i]]$expected, "\n"))),
                     label = label)
  }
})

test_that("a followed name, an empty one and none say nothing", {
  passing <- kernels_passing_check()
  values <- c(passing, "")
  cases <- lapply(values, function(value) list(env = as_env(value), input = list(mode = "catch")))
  if (is.na(Sys.getenv("QUORVEL_KERNEL", unset = NA))) {
    values <- c(values, "(unset)")
    cases[[length(cases) + 1]] <- list(env = character(), input = list(mode = "catch"))
  }
  children <- run_requests(cases)
  for (i in seq_along(cases)) {
    child <- children[[i]]
    label <- encodeString(values[i], quote = '"')
    expect_identical(child$status, 0L, label = label)
    expect_identical(printed(child), character(), label = label)
    expect_identical(child$output$conditions, list(), label = label)
    expect_identical(child$output$kernel, if (values[i] %in% passing) values[i] else passing[1], label = label)
  }
})

test_that("the message reaches the console, only on attach, and suppressPackageStartupMessages() silences it", {
  automatic <- kernels_passing_check()[1]
  expected <- request_note("Scalar", sprintf("which names no kernel (the kernels are %s)",
                                             quoted_names(known_kernels)), automatic)
  so <- quorvel_shared_object()
  cases <- list(
    plain = list(env = as_env("Scalar"), input = list(mode = "plain")),
    suppressed = list(env = as_env("Scalar"), input = list(mode = "suppressed")),
    # The namespace loaded alone (as by a package that imports quorvel, or
    # by quorvel.h) says nothing; attached afterwards, it says what its load found.
    namespace = list(env = as_env("Scalar"), input = list(mode = "namespace")),
    # The shared object loaded and used on its own says nothing either.
    shared_object = list(env = as_env("Scalar"), input = list(mode = "shared_object", so = so)))
  children <- run_requests(cases)
  names(children) <- names(cases)
  expect_identical(printed(children$plain), expected)
  expect_identical(printed(children$suppressed), character())
  for (name in c("namespace", "shared_object")) {
    child <- children[[name]]
    expect_identical(printed(child), character(), label = name)
    expect_true(child$output$quiet_before, label = name)
  }
  expect_identical(children$namespace$output$conditions,
                   list(list(class = startup_message_class, message = paste0(expected, "\n"))))
})

test_that("a name set after the shared object made its choice is said to come too late", {
  passing <- kernels_passing_check()
  if (length(passing) < 2) skip("only the scalar loop passes the check here")
  # The choice made on the shared object's first use, with no name; the
  # kernel named afterwards passes the check, but the choice is kept.
  child <- run_requests(list(list(
    env = as_env(""),
    input = list(mode = "shared_object", so = quorvel_shared_object(), then = "scalar"))))[[1]]
  expected <- request_note("scalar", "but this process chose its kernel before quorvel's namespace was loaded",
                           passing[1])
  expect_identical(printed(child), character())
  expect_true(child$output$quiet_before)
  expect_identical(child$output$kernel, passing[1])
  expect_identical(child$output$conditions,
                   list(list(class = startup_message_class, message = paste0(expected, "\n"))))
})
