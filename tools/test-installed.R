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
source(file.path(root, "tools", "suite.R"))
quit(status = run_test_suite(root, lib, filter))
