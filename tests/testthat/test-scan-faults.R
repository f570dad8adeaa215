test_that("a full disk stops the scan with an error and close reports it", {
  skip_if_not(file.exists("/dev/full"), "no /dev/full")
  d <- random_data(n = 12, p = 20, m = 20, q = 3)
  storage <- local_storage(400, 12, 1)
  file <- call_routine("open_output_file", "/dev/full")
  call_routine("write_header", file, c("y", "x", "z"))
  scan <- condition_of(call_routine("compute_and_save_results", d$y, d$x, d$z, NA_real_,
                                    c("y", "x", "z"), 1L, 0L, 0L, storage, file))
  expect_identical(conditionMessage(scan),
                   "writing the result file failed (disk full or I/O error); the scan stopped")
  close <- condition_of(call_routine("close_output_file", file))
  expect_match(conditionMessage(close), "^writing the result file failed .*; the file is incomplete$")
  # The handle was closed and cleared all the same.
  expect_null(call_routine("close_output_file", file))

  # Output that never left the buffer fails at close.
  file <- call_routine("open_output_file", "/dev/full")
  call_routine("write_header", file, c("y", "x", "z"))
  expect_error(call_routine("close_output_file", file), "No space left on device")
})

test_that("a file-size limit keeps the lines written before it", {
  skip_on_os("windows")
  bash <- Sys.which("bash")
  skip_if(!nzchar(bash), "no bash")
  path <- withr::local_tempfile()
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(
    sprintf("source(%s); source(%s)", deparse(test_path("helper-native.R")),
            deparse(test_path("helper-scan.R"))),
    "library(vintor)",
    "d <- random_data(n = 12, p = 20, m = 20, q = 20)",
    "out <- tryCatch(run_scan(d$y, d$x, d$z, path = commandArgs(TRUE)[1]),",
    "                error = function(e) conditionMessage(e))",
    "cat(if (is.character(out)) out else 'no error', '\\n')"), script)
  command <- sprintf("ulimit -f 16; trap '' XFSZ; exec %s --vanilla %s %s",
                     shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script), shQuote(path))
  output <- withr::with_envvar(c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)),
                               system2(bash, c("-c", shQuote(command)), stdout = TRUE, stderr = TRUE))
  expect_match(paste(output, collapse = "\n"), "writing the result file failed")

  d <- random_data(n = 12, p = 20, m = 20, q = 20)
  full <- withr::local_tempfile()
  run_scan(d$y, d$x, d$z, path = full)
  written <- readBin(path, "raw", file.size(path))
  expected <- readBin(full, "raw", file.size(full))
  expect_gt(length(written), 0)
  expect_lt(length(written), length(expected))
  expect_identical(written, expected[seq_along(written)])
})

test_that("an interrupt ends the scan with the lines of the finished columns", {
  skip_on_os("windows")
  path <- withr::local_tempfile()
  child <- callr::r_bg(function(path, helpers) {
    for (helper in helpers) source(helper)
    library(vintor)
    d <- random_data(n = 2000, p = 40, m = 40, q = 400)
    tryCatch(run_scan(d$y, d$x, d$z, path = path, threads = 1L),
             interrupt = function(e) "interrupted")
  }, args = list(path = path, helpers = c(test_path("helper-native.R"), test_path("helper-scan.R"))))
  withr::defer(child$kill())
  deadline <- Sys.time() + 60
  while (child$is_alive() && (!file.exists(path) || file.size(path) < 50000) && Sys.time() < deadline)
    Sys.sleep(0.05)
  tools::pskill(child$get_pid(), tools::SIGINT)
  child$wait(30000)
  expect_identical(child$get_result(), "interrupted")
  lines <- readLines(path)[-1]
  cells <- 40L * 40L
  expect_gt(length(lines), 0)
  expect_identical(length(lines) %% cells, 0L)
  expect_lt(length(lines), cells * 400)
  fixed <- sub(".*\t(z[0-9]+)\t.*", "\\1", lines)
  expect_identical(fixed, rep(paste0("z", seq_len(length(lines) / cells)), each = cells))
})
