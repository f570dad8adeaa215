# Result files: writing, reading back, bounded file-only scans, cleanup.

test_that("the file holds the table's records and reads back identically", {
  d <- api_data(n = 20, p = 3, m = 4, q = 2)
  path <- withr::local_tempfile(fileext = ".tsv")
  titles <- c("gene id", "NA", "env")
  colnames(d$x)[2] <- "NA"
  for (memory_limit in c(Inf, limit_for_width(d, 1, pvalue_threshold = 0.5))) {
    out <- scan_interactions(d$y, d$x, d$z, 0.5, file = path, names = titles,
                             memory_limit = memory_limit)
    expect_identical(readLines(path, n = 1), "gene id\tNA\tenv\tpvalue")
    back <- read_scan(path)
    expect_identical(back, out)
    expect_identical(vapply(back, typeof, ""), c(`gene id` = "character", `NA` = "character",
                                                 env = "character", pvalue = "double"))
  }
  expect_true("NA" %in% back[[2]])
  # No records: a header only, read back as an empty table.
  empty <- scan_interactions(d$y, d$x, d$z, 1e-300, file = path)
  expect_identical(readLines(path), "y\tx\tz\tpvalue")
  expect_identical(read_scan(path), empty)
  # Missing p-values read back as NaN.
  d$x[, 1] <- 0
  expect_identical(read_scan(path)[0, ], empty)
  out <- scan_interactions(d$y, d$x, d$z, NA, file = path)
  expect_identical(read_scan(path), out)
  expect_true(any(is.nan(read_scan(path)$pvalue)))
})

test_that("a file-only scan keeps no records and stays within the memory limit", {
  d <- api_data(n = 30, p = 4, m = 9, q = 3)
  path <- withr::local_tempfile(fileext = ".tsv")
  expected <- scan_interactions(d$y, d$x, d$z, NA)
  rows <- internal("kernel_scratch_rows")(30)
  limit <- limit_for_width(d, 2, threads = 2, return_table = FALSE)
  storages <- with_calls_recorded("native_create_storage", {
    opened <- with_calls_recorded("native_open_scan", {
      scans <- with_calls_recorded("native_scan_call", {
        value <- scan_interactions(d$y, d$x, d$z, NA, file = path, return_table = FALSE,
                                   threads = 2, memory_limit = limit)
      })
    })
  })
  expect_identical(opened$calls[[1]]$args[[3]]$file_only, 1L)
  expect_null(storages$error)
  expect_null(scans$error)
  expect_identical(value$file, path)
  for (call in storages$calls) {
    size <- 8 * (call$args[[1]] + 3 * call$args[[3]] * call$args[[2]])
    expect_lte(size, limit)
    expect_gte(call$args[[2]], rows)
  }
  expect_length(scans$calls, 5)   # nine columns in chunks of two
  for (call in scans$calls) {
    expect_identical(dim(call$value$table), c(0L, 0L))
  }
  expect_equal(sorted_records(read_scan(path)), sorted_records(expected), tolerance = 0)
})

test_that("an error during a scan leaves a complete, closed file and frees the storage", {
  d <- api_data(n = 20, p = 2, m = 3, q = 2)
  path <- withr::local_tempfile(fileext = ".tsv")
  deleted <- with_calls_recorded("native_delete_storage", {
    failed <- with_calls_recorded("native_scan_call", {
      scan_interactions(d$y, d$x, d$z, NA, file = path, scan = "x",
                        memory_limit = limit_for_width(d, 1))
    }, before = function(i) if (i == 2) stop("stopped on purpose"))
  })
  expect_match(conditionMessage(failed$error), "stopped on purpose")
  expect_length(deleted$calls, 1)
  expect_false(normalizePath(path) %in% open_paths())
  # The header and the lines of the first chunk (x1 against both z columns).
  lines <- readLines(path)
  expect_identical(length(lines), 1L + 2L * 2L)
  expect_true(all(grepl("^gene[12]\tsnp1\tenv[12]\t", lines[-1])))
})

test_that("a full disk is reported, and the file is closed all the same", {
  skip_if_not(file.exists("/dev/full"), "no /dev/full")
  d <- api_data(n = 20, p = 20, m = 20, q = 3)
  # Its summary, beside a device, goes where root may write it.
  withr::defer(unlink("/dev/full.summary"))
  expect_error(suppressMessages(scan_interactions(d$y, d$x, d$z, NA, file = "/dev/full")),
               "writing the result file failed")
  expect_false("/dev/full" %in% open_paths())
})

test_that("an interrupt leaves the file with the lines of the finished columns", {
  skip_on_os("windows")
  path <- withr::local_tempfile(fileext = ".tsv")
  lib <- dirname(find.package("vintor"))
  process <- callr::r_bg(function(lib, path) {
    library(vintor, lib.loc = lib)
    set.seed(1)
    n <- 50
    y <- matrix(rnorm(n * 300), n)
    x <- matrix(rnorm(n * 300), n)
    z <- matrix(rnorm(n * 1000), n)
    tryCatch(scan_interactions(y, x, z, NA, file = path, threads = 1, scan = "x",
                               return_table = FALSE),
             interrupt = function(e) "interrupted")
  }, args = list(lib = lib, path = path), libpath = c(lib, .libPaths()))
  on.exit(process$kill(), add = TRUE)
  deadline <- Sys.time() + 60
  while (process$is_alive() && (!file.exists(path) || file.size(path) < 1e5) &&
         Sys.time() < deadline) Sys.sleep(0.05)
  skip_if_not(process$is_alive(), "the scan ended before it could be interrupted")
  process$interrupt()
  process$wait(30000)
  expect_identical(process$get_result(), "interrupted")
  lines <- readLines(path)
  # Every finished x column wrote its 300 x 1000 lines, each of them whole, and
  # the summary counts them.
  expect_identical((length(lines) - 1L) %% 300000L, 0L)
  expect_lt(length(lines), 1L + 1000L * 90000L)
  expect_true(all(grepl("^y[0-9]+\tx[0-9]+\tz[0-9]+\t[0-9.e+-]+$", lines[-1])))
  summary <- internal("read_summary")(paste0(path, ".summary"))
  expect_false(summary$complete)
  expect_identical(summary$records, length(lines) - 1)
  expect_identical(summary$tests, length(lines) - 1)
})

test_that("read_scan() never returns a cut record, and warns of a missing or disagreeing summary", {
  d <- api_data(n = 20, p = 3, m = 4, q = 2)
  for (name in c("cut.tsv", "cut.tsv.gz")) {
    path <- file.path(withr::local_tempdir(), name)
    out <- scan_interactions(d$y, d$x, d$z, NA, file = path)
    lines <- readLines(path)
    last <- lines[length(lines)]
    # Cut 7 bytes short: the last p-value would still read as a number. Cut
    # in the first record, and just before the last line feed.
    for (kept in list(c(lines[-length(lines)], substr(last, 1, nchar(last) - 6)),
                      c(lines[1], substr(lines[2], 1, 4)),
                      lines)) {
      text <- paste(kept, collapse = "\n")
      connection <- if (grepl("gz$", name)) gzfile(path, "wb") else file(path, "wb")
      writeChar(text, connection, eos = NULL)
      close(connection)
      whole <- length(kept) - 2L
      warnings <- character()
      back <- withCallingHandlers(read_scan(path), warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
      expect_identical(plain_table(back), plain_table(out[seq_len(whole), ]), info = name)
      expect_length(warnings, 2)
      expect_match(warnings[1], "ends in a line cut short", fixed = TRUE)
      expect_match(warnings[2], paste0("holds ", whole, " records but its summary says 24"),
                   fixed = TRUE)
    }
  }
  file.remove(paste0(path, ".summary"))
  scan_interactions(d$y, d$x, d$z, NA, file = path, return_table = FALSE)
  file.remove(paste0(path, ".summary"))
  expect_warning(back <- read_scan(path), "has no scan summary beside it")
  expect_identical(back, plain_table(out))
})

test_that("names with a tab or a line feed are written but warned about", {
  d <- api_data(n = 12, p = 1, m = 2, q = 1)
  colnames(d$x)[1] <- "snp\t1"
  path <- withr::local_tempfile(fileext = ".tsv")
  expect_warning(scan_interactions(d$y, d$x, d$z, NA, file = path),
                 "column names of `x` contain a tab or a line feed")
  expect_error(read_scan(path), "cannot read `file` as a result file", class = "vintor_error")
  expect_warning(scan_interactions(d$y, d$x[, 2], d$z, NA, file = path,
                                   names = c("y", "x\nid", "z")),
                 "`names` contain a tab or a line feed")
  # Without a file nothing is ambiguous.
  expect_silent(scan_interactions(d$y, d$x, d$z, NA))
})

test_that("read_scan() refuses what is not a result file", {
  path <- withr::local_tempfile()
  expect_error(read_scan(path), "`file` does not exist")
  writeLines(character(), path)
  expect_error(read_scan(path), "is not a result file")
  writeLines(c("a\tb\tc\td", "1\t2\t3\t4"), path)
  expect_error(read_scan(path), "is not a result file")
  writeLines(c("y\tx\tz\tpvalue", "a\tb\tc\tsmall"), path)
  expect_error(read_scan(path), "not a number on line 2: small")
  expect_error(read_scan(c(path, path)), "`file` must be a single non-empty string")
})

test_that("combine_scans() merges the tables of several scans", {
  d <- api_data(n = 20, p = 3, m = 2, q = 2)
  whole <- scan_interactions(d$y, d$x, d$z, NA)
  parts <- lapply(1:2, function(j) scan_interactions(d$y, d$x, d$z[, j, drop = FALSE], NA))
  expect_identical(combine_scans(parts[[1]], parts[[2]]), whole)
  expect_identical(combine_scans(parts), whole)
  expect_identical(combine_scans(parts[[1]], NULL), parts[[1]])
  path <- withr::local_tempfile()
  scan_interactions(d$y, d$x, d$z[, 2, drop = FALSE], NA, file = path)
  expect_identical(combine_scans(parts[[1]], read_scan(path)), whole)

  # Scans that share a combination would count it twice, records and tests.
  overlapping <- scan_interactions(d$y[, 2:3], d$x, d$z, NA)
  expect_error(combine_scans(parts[[1]], parts[[2]], overlapping),
               "tables 1 and 3 both hold the combination gene2 / snp1 / env1",
               class = "vintor_error")
  expect_error(combine_scans(whole, plain_table(parts[[2]])), "tables 1 and 2 both hold")

  renamed <- parts[[2]]
  names(renamed)[1] <- "gene"
  expect_error(combine_scans(parts[[1]], renamed),
               "table 2 has the titles gene, x, z, pvalue; table 1 has y, x, z, pvalue: column 1 is gene in table 2 and y in table 1",
               fixed = TRUE)
  with_fdr <- scan_interactions(d$y, d$x, d$z[, 2, drop = FALSE], NA, fdr = TRUE)
  expect_error(combine_scans(parts[[1]], with_fdr), "table 1 has no column fdr$")
  expect_error(combine_scans(with_fdr, parts[[1]]), "table 2 has no column fdr$")
  expect_error(combine_scans(parts[[1]], parts[[2]][1:3]), "table 2 is not a result table")
  expect_error(combine_scans(parts[[1]], "a"), "table 2 is not a result table")
  expect_error(combine_scans(), "needs at least one result table", class = "vintor_error")
})
