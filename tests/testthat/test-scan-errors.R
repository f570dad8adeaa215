# Calls that would read or write outside an array are refused before the
# first column: the file then holds the header alone.
scan_refusal <- function(y, x, z, num_results = ncol(y) * ncol(x), num_rows = nrow(y),
                         storage_threads = 1L, titles = c("y", "x", "z"), swap = 0L,
                         storage = local_storage(num_results, num_rows, storage_threads),
                         file = NULL) {
  path <- withr::local_tempfile()
  handle <- call_routine("open_output_file", path)
  call_routine("write_header", handle, c("y", "x", "z"))
  condition <- condition_of(call_routine("compute_and_save_results", y, x, z, NA_real_, titles,
                                         1L, 0L, swap, storage,
                                         if (is.null(file)) handle else file))
  call_routine("close_output_file", handle)
  expect_identical(readLines(path), "y\tx\tz\tpvalue")
  expect_s3_class(condition, "error")
  conditionMessage(condition)
}

test_that("size contract violations are refused with clear messages", {
  d <- random_data(n = 10, p = 2, m = 3, q = 2)
  short <- d$x[1:9, ]
  bare <- unname(d$x)
  no_colnames <- d$x
  dimnames(no_colnames) <- list(paste0("r", 1:10), NULL)
  cases <- list(
    list(args = list(x = short), message = "matrix x has 9 rows, y has 10"),
    list(args = list(z = d$z[1:9, ]), message = "matrix z has 9 rows, y has 10"),
    list(args = list(num_results = 5), message = "the storage holds 5 result cells; this scan needs ncol(y) * ncol(x) = 6"),
    list(args = list(num_results = 7), message = "the storage holds 7 result cells; this scan needs ncol(y) * ncol(x) = 6"),
    list(args = list(num_rows = 9), message = "the storage's scratch arrays hold 9 rows; this scan needs 10"),
    list(args = list(storage_threads = 0L), message = "the storage has no scratch arrays for a worker thread"),
    list(args = list(x = bare), message = "matrix x has no column names"),
    list(args = list(y = unname(d$y)), message = "matrix y has no column names"),
    list(args = list(x = no_colnames), message = "Not compatible with STRSXP: [type=NULL]."),
    list(args = list(titles = c("y", "x")), message = "column_names must hold three titles"),
    list(args = list(file = 1L), message = "Expecting an external pointer for the result file: [type=integer].")
  )
  for (case in cases) {
    args <- modifyList(list(y = d$y, x = d$x, z = d$z), case$args)
    expect_identical(do.call(scan_refusal, args), case$message)
  }
})

test_that("bad handles are refused before anything is written", {
  d <- random_data(n = 10, p = 2, m = 3, q = 2)
  deleted <- call_routine("create_storage", 6L, 10L, 1L)
  call_routine("delete_storage", deleted)
  path <- withr::local_tempfile()
  file <- call_routine("open_output_file", path)
  withr::defer(call_routine("close_output_file", file))
  cases <- list(
    list(storage = NULL, message = "Expecting an external pointer: [type=NULL]."),
    list(storage = 1.5, message = "Expecting an external pointer: [type=double]."),
    list(storage = deleted, message = "external pointer is not valid"),
    list(storage = call_routine("create_fake_pointer"), message = "external pointer is not valid"),
    list(storage = file, message = "external pointer is not a storage handle")
  )
  for (case in cases) {
    expect_identical(scan_refusal(d$y, d$x, d$z, storage = case$storage), case$message)
  }
  storage <- local_storage(6L, 10L, 1L)
  expect_identical(scan_refusal(d$y, d$x, d$z, file = storage),
                   "external pointer is not a result file handle")
})

test_that("the scanned predictor is converted before the fixed one", {
  d <- random_data(n = 10, p = 2, m = 3, q = 2)
  text <- matrix("a", 10, 3, dimnames = list(NULL, letters[1:3]))
  listed <- list(1, 2)
  for (swap in 0:1) {
    expected <- if (swap) "list" else "character"
    message <- scan_refusal(d$y, text, listed, swap = swap)
    expect_identical(message, sprintf("Not compatible with requested type: [type=%s; target=double].", expected))
  }
  expect_identical(scan_refusal(d$y, as.numeric(1:10), d$z, num_results = 6), "Not a matrix.")
})
