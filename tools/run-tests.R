# Installs what the package needs (from its DESCRIPTION), builds the package
# into a private library and runs the test suite. Prints "N passed, N failed"
# (test blocks) last and exits non-zero on any failure or error.
args <- commandArgs(trailingOnly = TRUE)
root <- normalizePath(if (length(args)) args[[1]] else ".")
source(file.path(root, "tools", "setup.R"))
lib <- vintor_setup(root)

suppressPackageStartupMessages(library(testthat))
library(vintor, lib.loc = lib)
options(testthat.progress.max_fails = 1e6)
results <- testthat::test_dir(file.path(root, "tests", "testthat"),
                              package = "vintor", load_package = "installed",
                              reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE, stop_on_warning = FALSE)
table <- as.data.frame(results)
failing <- table$failed > 0 | table$error
skipped <- table$skipped & !failing
cat(sprintf("%d passed, %d failed, %d skipped\n",
            sum(!failing & !skipped), sum(failing), sum(skipped)))
quit(status = if (any(failing)) 1L else 0L)
