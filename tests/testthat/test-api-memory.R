# memory_limit: what a scan holds at once, refusals before any work, and a
# table that outgrows the limit during the scan.

test_that("a report-all table larger than the limit is refused before any work", {
  d <- api_data(n = 30, p = 20, m = 1000, q = 2)
  path <- withr::local_tempfile(fileext = ".tsv")
  storages <- with_calls_recorded("native_create_storage", {
    refused <- with_calls_recorded("native_scan_call", {
      scan_interactions(d$y, d$x, d$z, NA, file = path, memory_limit = 2e6)
    })
  })
  expect_s3_class(refused$error, "vintor_error")
  expect_match(conditionMessage(refused$error),
               "a table of all 40,000 records needs about 3.2 MB.*`memory_limit` \\(2 MB\\)")
  expect_match(conditionMessage(refused$error),
               "`file =` and `return_table = FALSE`, or report fewer with a lower `pvalue_threshold`")
  expect_length(storages$calls, 0)
  expect_length(refused$calls, 0)
  expect_false(file.exists(path))
  # The same scan into the file alone fits, and so does the table of a threshold.
  expect_identical(scan_interactions(d$y, d$x, d$z, NA, file = path, return_table = FALSE,
                                     memory_limit = 2e6)$file, path)
  expect_identical(nrow(read_scan(path)), 40000L)
  expect_no_error(scan_interactions(d$y, d$x, d$z, 1e-3, memory_limit = 2e6))
})

test_that("a limit below what one column needs is refused, naming both figures", {
  d <- api_data(n = 30, p = 20, m = 10, q = 2)
  least <- limit_for_width(d, 1, pvalue_threshold = 1e-5)
  expect_error(scan_interactions(d$y, d$x, d$z, memory_limit = least / 2 - 1),
               "`memory_limit` \\(.*\\) is below the .* this scan needs at least",
               class = "vintor_error")
  expect_no_error(scan_interactions(d$y, d$x, d$z, memory_limit = least))
})

test_that("every native scan's storage, inputs and records fit the limit", {
  d <- api_data(n = 30, p = 20, m = 50, q = 3)
  plan_of <- internal("plan_scan")
  for (case in list(list(threshold = NA, table = TRUE), list(threshold = NA, table = FALSE),
                    list(threshold = 0.01, table = TRUE))) {
    limit <- limit_for_width(d, 7, threads = 2, pvalue_threshold = case$threshold,
                             return_table = case$table)
    path <- withr::local_tempfile(fileext = ".tsv")
    storages <- with_calls_recorded("native_create_storage", {
      scan_interactions(d$y, d$x, d$z, case$threshold, file = path,
                        return_table = case$table, threads = 2, memory_limit = limit)
    })
    plan <- plan_of(30, 20, 50, 3, 2, limit, is.na(case$threshold), case$table, FALSE)
    info <- paste(case, collapse = " ")
    expect_identical(plan$width, 7L, info = info)
    expect_identical(plan$threads, 2L, info = info)
    for (call in storages$calls) {
      storage <- 8 * (call$args[[1]] + 3 * call$args[[3]] * call$args[[2]])
      expect_lte(storage + plan$inputs + plan$table, limit)
    }
  }
})

test_that("a table that outgrows the limit under a threshold stops the scan; the file keeps its lines", {
  d <- api_data(n = 30, p = 20, m = 1000, q = 2)
  path <- withr::local_tempfile(fileext = ".tsv")
  limit <- limit_for_width(d, 50, pvalue_threshold = 0.999)
  scans <- with_calls_recorded("native_scan_call", {
    scan_interactions(d$y, d$x, d$z, 0.999, file = path, memory_limit = limit)
  })
  expect_s3_class(scans$error, "vintor_error")
  expect_match(conditionMessage(scans$error),
               paste0("the table passed `memory_limit` .* with [0-9,]+ records held .*; ", path,
                      " holds the lines written so far: write them to a file"))
  expect_gt(length(scans$calls), 1)
  expect_false(normalizePath(path) %in% open_paths())
  expect_warning(written <- read_scan(path), "holds an incomplete scan")
  held <- do.call(rbind, lapply(scans$calls, function(call) call$value$table))
  expect_identical(nrow(written), nrow(held))
  expect_identical(written$pvalue, held$pvalue)
  expect_lte(80 * nrow(written), limit)
})
