# Reads an R CMD check log and fails on any ERROR or WARNING, and on any NOTE
# but the one about native routines not being registered, which this package
# does on purpose (the interpreter finds its entry point by symbol name).
log <- readLines(commandArgs(TRUE)[1], warn = FALSE)
cat(log, sep = "\n")

starts <- grep("^\\* ", log)
sections <- Map(function(from, to) log[from:to], starts, c(starts[-1] - 1, length(log)))
status <- vapply(sections, function(s) sub(".*\\.\\.\\. *", "", s[1]), "")
bad <- which(grepl("ERROR|WARNING|NOTE", status))

registration_note <- function(s) {
  body <- trimws(s[-1])
  body <- body[nzchar(body)]
  allowed <- c("^File .*quorvel\\.so.:$",
               "^Found no calls to: .R_registerRoutines., .R_useDynamicSymbols.$",
               "^It is good practice to register native routines and to disable symbol$",
               "^search\\.$",
               "^See .Writing portable packages. in the .Writing R Extensions. manual\\.$")
  grepl("checking compiled code \\.\\.\\. NOTE$", s[1]) &&
    all(vapply(body, function(l) any(vapply(allowed, grepl, FALSE, l)), FALSE))
}

unexpected <- Filter(Negate(registration_note), sections[bad])
if (!any(grepl("^Status: ", log))) {
  cat("\nR CMD check did not finish\n")
  quit(status = 1)
}
if (length(unexpected)) {
  cat("\nUnexpected check findings:\n")
  for (s in unexpected) cat(s, sep = "\n")
  quit(status = 1)
}
cat("\nR CMD check: nothing but the expected registration note\n")
