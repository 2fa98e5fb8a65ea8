# The transform on plain doubles, as compiled code with buffers and threads
# of its own calls it (fixtures/doubles.cpp, fixtures/small_stack.c): base
# R's bits at every length and offset, in place and on buffers that overlap
# otherwise, from many threads at once, and the first calls on worker
# threads in fresh processes, also a
# first use that makes the choice of kernel on a thread with a small stack.
doubles <- compile_fixture(test_path("fixtures", "doubles.cpp"), threads = TRUE)
small_stack <- compile_fixture(test_path("fixtures", "small_stack.c"), threads = TRUE)
hard_inputs <- suite_hard_inputs()
base_linkinv <- binomial()$linkinv
# A quiet NaN with a payload of its own, in every element a call must leave
# alone.
untouched <- from_bits("7ff8dead0000beef")

slice <- function(x, offset, n, in_place = FALSE) {
  .Call(doubles$doubles_slice, x, offset, n, untouched, in_place)
}
threaded <- function(x, threads, in_place = FALSE) {
  .Call(doubles$doubles_threads, x, as.integer(threads), in_place)
}

# Every kind of lane (NaN payloads, saturated, inside the cutoffs, the
# choice's check inputs) in a fixed scramble, so that each kind meets each
# position of a group of four or eight.
pool <- local({
  kinds <- c(nan_payloads, -31, 31, -Inf, Inf, 36.7, -36.7, hard_inputs[1:17],
             .Call(quorvel_kernel_status)$check_inputs[1:9])
  kinds[order(seq_along(kinds) * 7 %% 41)]
})

test_that("the doubles form gives binomial()$linkinv's bits on the hard inputs, also in place", {
  expected <- base_linkinv(hard_inputs)
  expect_true(same_bits(expected, logit_linkinv(hard_inputs)))
  n <- length(hard_inputs)
  expect_true(same_bits(slice(hard_inputs, 0, n), expected))
  expect_true(same_bits(slice(hard_inputs, 0, n, in_place = TRUE), expected))
  expect_true(same_bits(threaded(hard_inputs, 1), expected))
})

test_that("every length from 0 to 33 at every offset writes those elements alone, in place or not", {
  pool_bits <- writeBin(pool, raw())
  wrong <- character()
  # Offsets 0 to 7 put the slice at each 8-byte place of a 64-byte line, so
  # that the eight-lane kernel's masked head takes 0 to 7 elements; lengths
  # up to 33 then reach its loop of two groups, its single group and its
  # masked tail.
  for (n in 0:33) {
    for (offset in 0:7) {
      for (in_place in c(FALSE, TRUE)) {
        expected <- if (in_place) pool else rep(untouched, length(pool))
        at <- offset + seq_len(n)
        if (n > 0) expected[at] <- base_linkinv(pool[at])
        if (!same_bits(slice(pool, offset, n, in_place), expected)) {
          wrong <- c(wrong, sprintf("n = %d, offset %d%s", n, offset, if (in_place) ", in place" else ""))
        }
      }
    }
  }
  expect_identical(wrong, character())
  # The input itself is only read.
  expect_identical(writeBin(pool, raw()), pool_bits)
})

# The cases in which overlapping buffers inside `pool` come out other than a
# call on a copy of x would, through the fixture `dll`: out from 8 elements
# before x to 8 after it (in place at 0), at every length from 0 to 17, as
# `same` compares bits. Made to run in a child as well, given the rule.
overlap_wrong <- function(dll, pool, same) {
  wrong <- character()
  for (n in 0:17) {
    for (shift in -8:8) {
      expected <- pool
      if (n > 0) expected[8 + shift + seq_len(n)] <- binomial()$linkinv(pool[8 + seq_len(n)])
      if (!same(.Call(dll$doubles_overlap, pool, 8, n, shift), expected)) {
        wrong <- c(wrong, sprintf("n = %d, out - x = %d", n, shift))
      }
    }
  }
  wrong
}
environment(overlap_wrong) <- globalenv()

test_that("x and out overlapping by -8 to 8 elements give a copy's bits at every length from 0 to 17", {
  expect_gte(length(pool), 8 + 17 + 8)
  expect_identical(overlap_wrong(doubles, pool, same_bits), character())
  # With each other kernel that QUORVEL_KERNEL can name here.
  others <- setdiff(kernels_passing_check(), logit_linkinv_kernel())
  overlaps <- function(fixture, check, pool, same) {
    dll <- dyn.load(fixture)
    list(kernel = quorvel::logit_linkinv_kernel(), wrong = check(dll, pool, same))
  }
  children <- in_fresh_processes(overlaps,
                                 lapply(others, function(kernel) {
                                   list(fixture = doubles[["path"]], check = overlap_wrong, pool = pool,
                                        same = same_bits)
                                 }),
                                 envs = lapply(others, function(kernel) c(QUORVEL_KERNEL = kernel)))
  for (i in seq_along(others)) {
    expect_identical(children[[i]]$output, list(kernel = others[[i]], wrong = character()),
                     label = others[[i]])
  }
})

test_that("an n of 0 or less writes nothing and reads nothing", {
  for (n in c(0, -1, -4, -2^62)) {
    expect_true(same_bits(slice(pool, 3, n), rep(untouched, length(pool))), label = n)
    expect_true(same_bits(slice(pool, 3, n, in_place = TRUE), pool), label = n)
    # No buffers at all, through both forms.
    expect_null(.Call(doubles$doubles_nothing, n))
  }
})

test_that("8 threads at once over slices of one buffer give the bits of one thread, also in place", {
  # Slices that end inside a group of four, so that the threads' tails meet.
  expect_true(any((length(hard_inputs) * 1:7) %/% 8 %% 4 != 0))
  one <- threaded(hard_inputs, 1)
  expect_true(same_bits(threaded(hard_inputs, 8), one))
  expect_true(same_bits(threaded(hard_inputs, 8, in_place = TRUE), one))
  # The documented example, as written.
  expect_true(same_bits(.Call(doubles$doubles_recipe, hard_inputs, 8L), one))
  cnd <- condition_of(.Call(doubles$doubles_recipe, hard_inputs, 0L))
  expect_identical(class(cnd), c("Rcpp::exception", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(cnd), "threads must be 1 or more")
})

child_x <- hard_inputs[seq(1, length(hard_inputs), by = 16)]

test_that("in a fresh process the first calls come from 8 worker threads at once", {
  # Nothing runs the kernel before the threads: the lookup on R's thread
  # loads the namespace, and loading it makes the choice.
  threads_first <- function(fixture, x) {
    dll <- dyn.load(fixture)
    before <- "quorvel" %in% loadedNamespaces()
    y <- .Call(dll$doubles_threads, x, 8L, FALSE)
    list(before = before, y = y, base = binomial()$linkinv(x), kernel = quorvel::logit_linkinv_kernel())
  }
  child <- in_fresh_process(threads_first, list(fixture = doubles[["path"]], x = child_x))
  expect_false(child$before)
  expect_true(same_bits(child$y, child$base))
  expect_identical(child$kernel, logit_linkinv_kernel())
})

test_that("without quorvel the lookup is the header's clear error; then a worker thread makes the first use", {
  # A library with Rcpp alone; site and user libraries, where quorvel may be
  # installed too, are pointed at a directory that does not exist.
  lib <- tempfile("rcpp-only")
  dir.create(lib)
  rcpp <- system.file(package = "Rcpp")
  if (!file.symlink(rcpp, file.path(lib, "Rcpp"))) file.copy(rcpp, lib, recursive = TRUE)
  nowhere <- tempfile("nowhere")
  without_then_with <- function(fixture, x, libs) {
    dll <- dyn.load(fixture)
    first <- tryCatch(.Call(dll$doubles_threads, x, 1L, FALSE), error = identity)
    one_step <- tryCatch(.Call(dll$doubles_nothing, 0), error = identity)
    .libPaths(c(libs, .libPaths()))
    y <- .Call(dll$doubles_threads, x, 1L, FALSE)
    list(first = first, one_step = one_step, y = y,
         base = binomial()$linkinv(x), kernel = quorvel::logit_linkinv_kernel())
  }
  child <- in_fresh_process(without_then_with,
                            list(fixture = doubles[["path"]], x = child_x,
                                 libs = c(quorvel_lib(), .libPaths())),
                            libs = lib, env = c(R_LIBS_USER = nowhere, R_LIBS_SITE = nowhere))
  for (cnd in list(child$first, child$one_step)) {
    expect_identical(class(cnd), c("std::runtime_error", "C++Error", "error", "condition"))
    expect_identical(conditionMessage(cnd),
                     "quorvel: the package is not installed or cannot be loaded")
  }
  expect_true(same_bits(child$y, child$base))
  expect_identical(child$kernel, logit_linkinv_kernel())
})

test_that("a first use on a thread with a 64 KB or a 16 KB stack makes the choice there", {
  # The shared object alone, found by its symbol: neither the namespace's
  # load nor the header's lookup makes the choice first.
  so <- quorvel_shared_object()
  small_stack_first <- function(fixture, x, stack, so) {
    quorvel_dll <- dyn.load(so)
    dll <- dyn.load(fixture)
    y <- .Call(dll$small_stack_linkinv, x, stack)
    status <- .Call(getNativeSymbolInfo("quorvel_kernel_status", quorvel_dll))
    list(y = y, base = binomial()$linkinv(x), choice = status$choice_seconds,
         kernel = .Call(getNativeSymbolInfo("quorvel_logit_linkinv_kernel", quorvel_dll)))
  }
  for (kb in c(64, 16)) {
    child <- in_fresh_process(small_stack_first, list(fixture = small_stack[["path"]], x = child_x,
                                                      stack = kb * 1024, so = so))
    if (is.integer(child$y)) {
      skip(sprintf("this process cannot start a thread with a %d KB stack (error %d)", kb, child$y))
    }
    expect_true(same_bits(child$y, child$base), label = paste(kb, "KB"))
    expect_identical(child$kernel, logit_linkinv_kernel(), label = paste(kb, "KB"))
    expect_gt(child$choice, 0, label = paste(kb, "KB"))
  }
})
