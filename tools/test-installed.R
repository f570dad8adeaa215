# Runs the test suite against a vintor already installed in a library (a
# sanitizer or valgrind build), without installing anything. Usage:
#   Rscript tools/test-installed.R LIB [TEST_FILE_PATTERN]
# Prints "N passed, N failed, N skipped" (test blocks) last and exits
# non-zero on any failure or error.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[[1]])
filter <- if (length(args) > 1) args[[2]] else NULL
# This script's own path, whether run by Rscript (--file=) or by R -f.
all_args <- commandArgs()
script <- sub("^--file=", "", grep("^--file=", all_args, value = TRUE))
if (!length(script)) script <- all_args[which(all_args == "-f")[1] + 1L]
root <- normalizePath(file.path(dirname(script), ".."))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))
library(vintor, lib.loc = lib)
options(testthat.progress.max_fails = 1e6)
results <- testthat::test_dir(file.path(root, "tests", "testthat"), filter = filter,
                              package = "vintor", load_package = "installed",
                              reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE, stop_on_warning = FALSE)
table <- as.data.frame(results)
failing <- table$failed > 0 | table$error
skipped <- table$skipped & !failing
cat(sprintf("%d passed, %d failed, %d skipped\n",
            sum(!failing & !skipped), sum(failing), sum(skipped)))
quit(status = if (any(failing)) 1L else 0L)
