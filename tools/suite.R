# Runs tests/testthat against the vintor installed in `lib` and returns the
# exit status: non-zero on any failure or error. Prints "N passed, N failed,
# N skipped" (test blocks) last.
run_test_suite <- function(root, lib, filter = NULL) {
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
  if (any(failing)) 1L else 0L
}
