# The suite's own guard: on CI a package the tests need is never silently
# skipped, and the setup says why an install failed.

test_that("a missing package fails a test on CI and skips it elsewhere", {
  skip_if_not_installed("callr")
  dir <- withr::local_tempdir()
  file.copy(testthat::test_path("helper-packages.R"), dir)
  writeLines('test_that("needs it", { skip_if_not_installed("vintorNoSuchPackage"); succeed() })',
             file.path(dir, "test-needs.R"))
  outcome <- function(ci) callr::r(function(dir) {
    results <- as.data.frame(testthat::test_dir(dir, reporter = "silent",
                                                stop_on_failure = FALSE))
    c(failed = results$failed, skipped = results$skipped)
  }, list(dir), env = c(callr::rcmd_safe_env(), CI = ci))
  expect_equal(outcome("true"), c(failed = 1, skipped = 1))
  expect_equal(outcome("false"), c(failed = 0, skipped = 1))
})

test_that("the setup names a package that did not install, with its log's end", {
  setup <- normalizePath(file.path(testthat::test_path(), "..", "..", "tools", "setup.R"),
                         mustWork = FALSE)
  if (!file.exists(setup)) skip("the package's source tree is not available")
  tools <- new.env()
  sys.source(setup, tools)
  outputs <- withr::local_tempdir()
  writeLines(c("* installing *source* package 'vintorNoSuchPackage' ...",
               "fatal error: zlib.h: No such file or directory",
               "ERROR: compilation failed for package 'vintorNoSuchPackage'"),
             file.path(outputs, "vintorNoSuchPackage.out"))
  failures <- file.path(outputs, "failures.dcf")
  said <- "installation of package 'vintorNoSuchPackage' had non-zero exit status"
  expect_message(tools$report_failed_installs(c("stats", "vintorNoSuchPackage"), outputs, said,
                                              failures),
                 "could not install vintorNoSuchPackage.*non-zero exit status.*zlib[.]h")
  recorded <- as.data.frame(read.dcf(failures))
  expect_equal(recorded$package, "vintorNoSuchPackage")
  expect_match(recorded$reason, "compilation failed")
  expect_silent(tools$report_failed_installs("stats", outputs, character(), failures))
})
