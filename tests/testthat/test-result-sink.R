# The result sink of the package's own scans: the same bytes as the result
# file routines, or those bytes gzip-compressed; handle kinds kept apart.

# The file that one scan of `d` writes through a file handle and through a
# plain or compressed sink, as the bytes of the lines.
lines_through <- function(d, kind, threshold = NA_real_) {
  path <- withr::local_tempfile()
  storage <- local_storage(ncol(d$y) * ncol(d$x), nrow(d$y), 2)
  titles <- c("y", "x", "z")
  if (kind == "file") {
    handle <- call_routine("open_output_file", path)
    call_routine("write_header", handle, titles)
    call_routine("compute_and_save_results", d$y, d$x, d$z, threshold, titles, 2L, 1L, 0L,
                 storage, handle)
    call_routine("close_output_file", handle)
  } else {
    handle <- call_routine("open_result_sink", path, as.integer(kind == "gzip"))
    call_routine("write_sink_header", handle, c(titles, "pvalue"))
    # The p-value of |r| = threshold selects the cells of |r| above it.
    settings <- list(pvalue_threshold = cell_pvalue(threshold, nrow(d$y) - 4), threads = 2L,
                     file_only = 1L, swap = 0L, statistics = FALSE)
    scan <- call_routine("open_scan", d$y, d$z, settings, storage, handle)
    call_routine("scan_call", scan, d$x, list(df = nrow(d$y) - 4))
    call_routine("close_scan", scan)
    call_routine("close_result_sink", handle)
    expect_null(call_routine("close_result_sink", handle))
  }
  if (kind == "gzip") {
    expect_identical(readBin(path, "raw", 2), as.raw(c(0x1f, 0x8b)))
    connection <- gzfile(path, "rb")
    on.exit(close(connection))
    return(readBin(connection, "raw", 1e7))
  }
  readBin(path, "raw", file.size(path))
}

test_that("a sink writes the bytes of the result file, plainly or gzip-compressed", {
  d <- random_data(n = 11, p = 3, m = 4, q = 2)
  # Names too long for one line buffer, a tab and an empty name take the other path.
  colnames(d$x)[2] <- strrep("long", 200)
  colnames(d$y)[1] <- "with\ttab"
  colnames(d$z)[2] <- ""
  d$x[, 3] <- 0   # NaN p-values
  for (threshold in c(NA, 0.3)) {
    plain <- lines_through(d, "file", threshold)
    expect_identical(lines_through(d, "plain", threshold), plain)
    expect_identical(lines_through(d, "gzip", threshold), plain)
  }
})

test_that("sink handles and file handles are told apart; a null sink writes nothing", {
  path <- withr::local_tempfile()
  sink <- call_routine("open_result_sink", path, 0L)
  withr::defer(call_routine("close_result_sink", sink))
  expect_error(call_routine("write_header", sink, c("a", "b", "c")),
               "external pointer is not a result file handle")
  file <- call_routine("open_output_file", withr::local_tempfile())
  withr::defer(call_routine("close_output_file", file))
  expect_error(call_routine("write_sink_header", file, c("a", "b", "c", "pvalue")),
               "external pointer is not a result sink handle")
  expect_error(call_routine("close_result_sink", 1), "Expecting an external pointer")
  none <- call_routine("create_fake_pointer")
  expect_null(call_routine("write_sink_header", none, c("a", "b", "c", "pvalue")))
  expect_null(call_routine("close_result_sink", none))
  missing_dir <- file.path(tempdir(), "no-such-dir", "f.tsv.gz")
  expect_identical(call_routine("open_result_sink", missing_dir, 1L), none)
})

test_that("a scan writes a gzip file by its name and read_scan() reads it back exactly", {
  d <- api_data(n = 20, p = 3, m = 4, q = 2)
  plain <- withr::local_tempfile(fileext = ".tsv")
  packed <- withr::local_tempfile(fileext = ".tsv.GZ")
  out <- scan_interactions(d$y, d$x, d$z, NA, file = packed)
  scan_interactions(d$y, d$x, d$z, NA, file = plain)
  expect_identical(read_scan(packed), out)
  connection <- gzfile(packed)
  expect_identical(readLines(connection), readLines(plain))
  close(connection)
  # Read by its content, whatever its name.
  renamed <- withr::local_tempfile(fileext = ".tsv")
  file.copy(packed, renamed)
  file.copy(paste0(packed, ".summary"), paste0(renamed, ".summary"))
  expect_identical(read_scan(renamed), out)
})

test_that("read_scan() reads back every double the file format writes", {
  set.seed(3)
  values <- c(runif(2000)^30, 10^runif(2000, -323, 0), 5e-324, .Machine$double.xmin, 1, 0,
              1e-5, 0.05, 1 - .Machine$double.eps / 2, NaN)
  # "%.17g" with the format's three-digit exponents; NaN as "nan".
  text <- sprintf("%.17g", values)
  text <- sub("e([-+])([0-9]{2})$", "e\\10\\2", text)
  text[is.nan(values)] <- "nan"
  expect_true(any(grepl("e-0[0-9]{2}$", text)))
  lines <- c("y\tx\tz\tpvalue", paste("NA", "1e5", "", text, sep = "\t"))
  for (compress in c(FALSE, TRUE)) {
    path <- withr::local_tempfile()
    connection <- if (compress) gzfile(path, "wb") else file(path, "wb")
    writeLines(lines, connection)
    close(connection)
    expect_warning(back <- read_scan(path), "has no scan summary beside it")
    expect_identical(back$pvalue, values)
    expect_identical(unique(back$y), "NA")
    expect_identical(unique(back$x), "1e5")
    expect_identical(unique(back$z), "")
  }
})

test_that("a dropped sink or file handle is closed by the garbage collector, complete", {
  header <- c("y", "x", "z", "pvalue")
  bytes <- charToRaw(paste0(paste(header, collapse = "\t"), "\n"))
  for (kind in c("file", "plain", "gzip")) {
    path <- withr::local_tempfile()
    local({
      if (kind == "file") {
        handle <- call_routine("open_output_file", path)
        call_routine("write_header", handle, header[1:3])
      } else {
        handle <- call_routine("open_result_sink", path, as.integer(kind == "gzip"))
        call_routine("write_sink_header", handle, header)
      }
      # Still in the stream's buffer.
      expect_identical(file.size(path), 0)
    })
    gc()
    if (kind == "gzip") {
      packed <- readBin(path, "raw", file.size(path))
      # The trailer's length field: the stream was ended, not only flushed.
      expect_identical(readBin(tail(packed, 4), "integer", size = 4, endian = "little"),
                       length(bytes), label = kind)
      connection <- gzfile(path, "rb")
      expect_identical(readBin(connection, "raw", 1000), bytes, label = kind)
      close(connection)
    } else {
      expect_identical(readBin(path, "raw", 1000), bytes, label = kind)
    }
  }
  # Closed by their routine, then collected: closed once (the sanitizer
  # build sees a second close), and the file stays as the routine left it.
  path <- withr::local_tempfile()
  local({
    sink <- call_routine("open_result_sink", path, 1L)
    call_routine("write_sink_header", sink, header)
    call_routine("close_result_sink", sink)
    file <- call_routine("open_output_file", withr::local_tempfile())
    call_routine("close_output_file", file)
  })
  packed <- readBin(path, "raw", file.size(path))
  gc()
  expect_identical(readBin(path, "raw", file.size(path)), packed)
})
