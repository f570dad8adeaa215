test_that("the eight routines, then the package's own, are registered with their argument counts", {
  routines <- getDLLRegisteredRoutines("vintor")
  calls <- routines$.Call
  expect_identical(
    vapply(calls, function(r) r$name, ""),
    c("_vintor_compute_and_save_results", "_vintor_write_header",
      "_vintor_open_output_file", "_vintor_close_output_file",
      "_vintor_create_fake_pointer", "_vintor_combine_results",
      "_vintor_create_storage", "_vintor_delete_storage", "_vintor_open_scan",
      "_vintor_scan_call", "_vintor_close_scan", "_vintor_open_result_sink",
      "_vintor_write_sink_header", "_vintor_close_result_sink", "_vintor_prepare_columns",
      "_vintor_correlation_cutoff", "_vintor_clear_of_basis", "_vintor_block_columns",
      "_vintor_probe_columns",
      "_vintor_release_freed_memory", "_vintor_prepare_bed_columns", "_vintor_effective_tests",
      "_vintor_allowed_cpus"),
    ignore_attr = TRUE)
  expect_identical(vapply(calls, function(r) r$numParameters, 0L),
                   c(10L, 2L, 1L, 1L, 0L, 1L, 3L, 1L, 5L, 3L, 1L, 2L, 2L, 1L, 3L, 2L, 3L, 2L, 4L, 0L, 4L, 6L, 0L),
                   ignore_attr = TRUE)
  for (kind in c(".C", ".Fortran", ".External")) expect_length(routines[[kind]], 0)
})

test_that("R refuses a wrong argument count and unregistered names", {
  expect_error(.Call(native("_vintor_create_storage"), 1L, 1L), "expecting 3")
  expect_error(.Call(native("_vintor_create_fake_pointer"), 1L), "expecting 0")
  expect_error(.Call("Storage", PACKAGE = "vintor"), "not available")
  expect_error(.Call("create_storage", 1L, 1L, 1L, PACKAGE = "vintor"), "not available")
  expect_false(is.loaded("create_storage", PACKAGE = "vintor"))
})

test_that("count arguments are converted as single integers", {
  cases <- list(
    list(value = "a", message = "Not compatible with requested type: [type=character; target=integer]."),
    list(value = c(1L, 2L), message = "Expecting a single value: [extent=2]."),
    list(value = NULL, message = "Expecting a single value: [extent=0]."),
    list(value = list(1), message = "Not compatible with requested type: [type=list; target=integer].")
  )
  for (case in cases) {
    condition <- condition_of(call_routine("create_storage", 1L, 1L, case$value))
    expect_identical(conditionMessage(condition), case$message)
    expect_identical(class(condition),
                     c("Rcpp::not_compatible", "C++Error", "error", "condition"))
  }
})

test_that("a double count is truncated toward zero and logicals are accepted", {
  storage <- local_storage(2.9, 5, TRUE)
  # A storage of 2 cells serves a scan of 1 response x 2 scanned columns.
  y <- matrix(c(1, 2, 3, 4, 6), dimnames = list(NULL, "y1"))
  x <- matrix(rnorm(10), 5, dimnames = list(NULL, c("a", "b")))
  z <- matrix(rnorm(5), 5, dimnames = list(NULL, "e"))
  out <- call_routine("compute_and_save_results", y, x, z, NA_real_, c("y", "x", "z"),
                      1L, 0L, 0L, storage, call_routine("create_fake_pointer"))
  expect_identical(nrow(out), 2L)
})

test_that("arguments are converted from the last to the first", {
  condition <- condition_of(call_routine("create_storage", "bad", 1L, c(1L, 2L)))
  expect_identical(conditionMessage(condition), "Expecting a single value: [extent=2].")
  condition <- condition_of(call_routine("create_storage", "bad", 1L, 1L))
  expect_match(conditionMessage(condition), "type=character")
  # scan: swap (8) is converted before threshold (4) and y (1).
  condition <- condition_of(call_routine("compute_and_save_results", 1:3, NULL, NULL, "t",
                                         "a", 1L, 0L, "s", NULL, NULL))
  expect_identical(conditionMessage(condition),
                   "Not compatible with requested type: [type=character; target=integer].")
  condition <- condition_of(call_routine("compute_and_save_results", 1:3, NULL, NULL, "t",
                                         "a", 1L, 0L, 0L, NULL, NULL))
  expect_identical(conditionMessage(condition),
                   "Not compatible with requested type: [type=character; target=double].")
})

test_that("matrix, character and list conversions give Rcpp's messages", {
  storage <- local_storage(0, 0, 0)
  fake <- call_routine("create_fake_pointer")
  scan <- function(y) condition_of(call_routine("compute_and_save_results", y, NULL, NULL, 0.5,
                                                "a", 1L, 0L, 0L, storage, fake))
  expect_identical(conditionMessage(scan(c(1, 2, 3))), "Not a matrix.")
  expect_s3_class(scan(c(1, 2, 3)), "Rcpp::not_a_matrix")
  expect_identical(conditionMessage(scan(data.frame(a = 1))),
                   "Not compatible with requested type: [type=list; target=double].")
  # An integer y is accepted (on a double copy); the next failure is x's.
  expect_identical(conditionMessage(scan(matrix(1:4, 2))),
                   "Not compatible with requested type: [type=NULL; target=double].")

  # Numbers given for names are turned into strings by as.character.
  path <- withr::local_tempfile()
  file <- call_routine("open_output_file", path)
  call_routine("write_header", file, c(7, 8, 9))
  call_routine("close_output_file", file)
  expect_identical(readLines(path), "7\t8\t9\tpvalue")
  condition <- condition_of(call_routine("open_output_file", list(1)))
  expect_identical(conditionMessage(condition), "Not compatible with STRSXP: [type=list].")
  registerS3method("as.list", "vintor_unlistable", function(x, ...) stop("no list"),
                   envir = globalenv())
  condition <- condition_of(call_routine("combine_results", structure(1, class = "vintor_unlistable")))
  expect_identical(conditionMessage(condition), "Could not convert using R function: as.list.")
})

test_that("a routine whose inner function returns nothing returns NULL", {
  expect_null(call_routine("write_header", call_routine("create_fake_pointer"), c("a", "b", "c")))
  expect_null(call_routine("close_output_file", call_routine("create_fake_pointer")))
  expect_null(call_routine("delete_storage", call_routine("create_storage", 1L, 1L, 1L)))
})
