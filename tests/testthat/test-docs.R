# What the README, the site's home page, the vignette and the help pages
# say, where this R can show it.

test_that("citation() gives the package's citation without a warning", {
  # citation() reads an installed package's files; pkgload::load_all() makes
  # none.
  if (!file.exists(file.path(find.package("quorvel"), "Meta", "package.rds"))) {
    skip("quorvel is loaded from a source tree: citation() reads an installed package")
  }
  warnings <- character()
  cit <- withCallingHandlers(
    citation("quorvel"),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_identical(warnings, character())
  text <- paste(format(cit, style = "text"), collapse = "\n")
  expect_match(text, "quorvel", fixed = TRUE)
  expect_match(text, paste("R package version", packageVersion("quorvel")), fixed = TRUE)
  expect_match(text, "\\((19|20)[0-9]{2}\\)")
  expect_false(grepl("????", text, fixed = TRUE))
})

test_that("base R's inverse link refuses what the docs say, and logit_linkinv() takes it all", {
  base <- binomial()$linkinv
  refused <- list(complex = 1i, raw = as.raw(1), `empty double` = double(), `empty integer` = integer())
  # Refused by R 4.2, taken by R 4.5 and later, as the docs say; of the
  # versions between they say nothing.
  by_version <- list(logical = TRUE, integer = 1L, `compact integer sequence` = 1:3)
  for (name in names(refused)) expect_error(base(refused[[name]]), info = name)
  for (name in names(by_version)) {
    if (getRversion() < "4.3.0") expect_error(base(by_version[[name]]), info = name)
    if (getRversion() >= "4.5.0") expect_error(base(by_version[[name]]), NA, info = name)
  }
  for (x in c(refused, by_version)) expect_error(suppressWarnings(logit_linkinv(x)), NA)
  expect_error(base(0.5), NA)
  expect_error(base(as.double(1:3)), NA)
})

# The lines of `file` from the first line matching `from` to the next that
# matches `to`, both included.
lines_between <- function(file, from, to) {
  lines <- readLines(file, warn = FALSE)
  start <- grep(from, lines)[1]
  end <- start + grep(to, lines[-seq_len(start)])[1]
  lines[start:end]
}

# Runs the R lines of an example block, one expression a line, and compares
# what each prints with the "#> " lines that follow it there.
expect_example_prints <- function(block, where) {
  env <- new.env(parent = globalenv())
  shown <- character()
  printed <- character()
  for (i in seq_along(block)) {
    line <- block[[i]]
    if (startsWith(line, "#> ")) {
      shown <- c(shown, line)
    } else {
      out <- capture.output(result <- withVisible(eval(parse(text = line), env)))
      if (result$visible) out <- c(out, capture.output(print(result$value)))
      if (length(out)) printed <- c(printed, paste("#>", out))
    }
  }
  expect_identical(printed, shown, label = paste("what", where, "shows"))
}

test_that("the README's and the site's examples print what this R prints", {
  root <- source_tree()
  skip_if(is.null(root), "the package's source tree is not at hand: the README is in it")
  readme <- lines_between(file.path(root, "README.md"), "^library\\(quorvel\\)$", "^```$")
  expect_example_prints(readme[-length(readme)], "the README")
  home <- lines_between(file.path(root, "pkgdown", "index.md"), "^library\\(quorvel\\)$", "^```$")
  expect_example_prints(home[-length(home)], "the site's home page")
})

# The code of a ```cpp block in the vignette that holds `marker`.
vignette_cpp <- function(root, marker) {
  lines <- readLines(file.path(root, "vignettes", "quorvel.Rmd"), warn = FALSE)
  opens <- which(lines == "```cpp")
  closes <- which(lines == "```")
  for (open in opens) {
    close <- closes[closes > open][1]
    block <- lines[(open + 1):(close - 1)]
    if (any(grepl(marker, block, fixed = TRUE))) return(block)
  }
  character()
}

test_that("the vignette's threaded example is the one the tests build and run", {
  root <- source_tree()
  skip_if(is.null(root), "the package's source tree is not at hand: the vignette is in it")
  example <- vignette_cpp(root, "probabilities_threaded")
  from <- grep("^Rcpp::NumericVector probabilities_threaded", example)
  expect_length(from, 1)
  fixture <- readLines(test_path("fixtures", "doubles.cpp"))
  start <- grep("^Rcpp::NumericVector probabilities_threaded", fixture)
  expect_identical(fixture[start:(start + length(example) - from)],
                   example[from:length(example)])
})

test_that("the vignette's package recipe is the package CI checks", {
  root <- source_tree()
  skip_if(is.null(root), "the package's source tree is not at hand: the vignette is in it")
  package <- file.path(root, "tools", "lib", "downstream")
  skip_if(!dir.exists(package), "tools/lib/downstream is not at hand")
  expect_identical(vignette_cpp(root, "return quorvel::logit_linkinv(eta);"),
                   readLines(file.path(package, "src", "probabilities.cpp")))
  vignette <- readLines(file.path(root, "vignettes", "quorvel.Rmd"), warn = FALSE)
  namespace <- readLines(file.path(package, "NAMESPACE"))
  expect_true(all(namespace %in% sub("yourpackage", "usequorvel", vignette)))
  description <- read.dcf(file.path(package, "DESCRIPTION"))
  expect_true(paste("Imports:", description[, "Imports"]) %in% vignette)
  expect_true(paste("LinkingTo:", description[, "LinkingTo"]) %in% vignette)
})

test_that("the check command's locale: without LANG a session is not UTF-8, with LC_ALL=C.UTF-8 it is", {
  skip_on_os(c("windows", "mac"))
  locales <- tryCatch(system2("locale", "-a", stdout = TRUE, stderr = FALSE),
                      error = function(e) character(), warning = function(w) character())
  skip_if(!any(tolower(locales) %in% c("c.utf-8", "c.utf8")), "this system has no C.UTF-8 locale")
  session <- function() {
    switched <- tryCatch({
      Sys.setlocale("LC_CTYPE", "en_US.UTF-8")
      "switched"
    }, warning = conditionMessage)
    list(utf8 = l10n_info()[["UTF-8"]], switched = switched)
  }
  # An empty variable counts as unset.
  without <- in_fresh_process(session, env = c(LANG = "", LC_ALL = "", LC_CTYPE = ""))
  expect_false(without$utf8)
  # What R CMD check meets where it switches to en_US.UTF-8 to read the R
  # files: the README's WARNING where that locale is missing.
  if (!any(tolower(locales) %in% c("en_us.utf-8", "en_us.utf8"))) {
    expect_match(without$switched, "OS reports request to set locale to \"en_US.UTF-8\" cannot be honored",
                 fixed = TRUE)
  }
  with <- in_fresh_process(session, env = c(LANG = "", LC_ALL = "C.UTF-8", LC_CTYPE = ""))
  expect_true(with$utf8)
})
