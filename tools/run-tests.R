# Installs what the package needs (from its DESCRIPTION), builds the package
# into a private library and runs the test suite. Prints "N passed, N failed"
# (test blocks) last and exits non-zero on any failure or error.
args <- commandArgs(trailingOnly = TRUE)
root <- normalizePath(if (length(args)) args[[1]] else ".")
source(file.path(root, "tools", "setup.R"))
source(file.path(root, "tools", "suite.R"))
quit(status = run_test_suite(root, vintor_setup(root)))
