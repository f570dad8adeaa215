# What a scan tells its user: constant and empty columns, a transposed
# matrix, and errors that name the function that raised them.

test_that("constant columns are named, also once imputed, and empty ones are not 'replaced'", {
  d <- api_data(n = 20, p = 2, m = 30, q = 2)
  d$x[, c(17, 25)] <- 1
  d$x[, 5] <- c(NA, NA, rep(2, 18))   # constant once imputed
  d$y[, 2] <- 3
  messages <- character()
  out <- withCallingHandlers(scan_interactions(d$y, d$x, d$z, NA),
                             message = function(m) {
                               messages <<- c(messages, conditionMessage(m))
                               invokeRestart("muffleMessage")
                             })
  expect_match(messages, "replaced missing values by the mean of their column \\(2 in x\\)",
               all = FALSE)
  expect_match(messages, paste("1 column of y is constant \\(gene2\\): their combinations",
                               "have no p-value"), all = FALSE)
  expect_match(messages, "3 columns of x are constant \\(snp5, snp17, snp25\\)", all = FALSE)
  expect_true(all(is.nan(out$pvalue[out$x %in% c("snp5", "snp17", "snp25") | out$y == "gene2"])))
  # Read in blocks without column names, the columns get made-up names by
  # their place in the whole input, not in their block.
  expect_message(scan_interactions(d$y, probe_matrix(unname(d$x)), d$z, NA,
                                   memory_limit = limit_for_width(d, 8), threads = 1),
                 "3 columns of x are constant \\(x5, x17, x25\\)")
  # Under "propagate" a column with gaps has no p-value for that reason, not as constant.
  expect_message(suppressWarnings(scan_interactions(d$y, d$x, d$z, NA, missing = "propagate")),
                 "2 columns of x are constant \\(snp17, snp25\\)")
  # Many constant columns: the first ten, then a count.
  d$x[, 1:20] <- 0
  expect_message(scan_interactions(d$y[, 1], d$x, d$z),
                 "21 columns of x are constant \\(snp1, .*, snp10 and 11 more\\)")

  # A column without any observed value is warned about, not counted as replaced.
  d <- api_data(n = 20, p = 2, m = 3, q = 2)
  d$z[, 2] <- NA
  expect_warning(
    expect_no_message(scan_interactions(d$y, d$x, d$z), message = "replaced"),
    "z has 1 column without any observed value \\(env2\\)")
})

test_that("a matrix that looks transposed is named in the row-count error", {
  d <- api_data(n = 12, p = 3, m = 5, q = 2)
  cases <- list(
    list(args = list(x = t(d$x)), error = "`x` has 5 rows but `y` has 12 \\(`x` has 12 columns: is it transposed"),
    list(args = list(z = t(d$z)), error = "`z` has 2 rows but `y` has 12 \\(`z` has 12 columns: is it transposed"),
    list(args = list(y = t(d$y)), error = "`x` has 12 rows but `y` has 3 \\(`y` has 12 columns: is it transposed"),
    list(args = list(x = d$x[-1, ]), error = "`x` has 11 rows but `y` has 12$"))
  for (case in cases) {
    args <- modifyList(list(y = d$y, x = d$x, z = d$z), case$args)
    expect_error(do.call(scan_interactions, args), case$error, class = "vintor_error")
  }
})

test_that("errors name the function that raised them", {
  d <- api_data(n = 12, p = 1, m = 2, q = 1)
  calls <- list(
    scan = quote(scan_interactions(d$y, d$x, d$z, threads = 0)),
    scan_deep = quote(scan_interactions(d$y, d$x[-1, ], d$z)),
    read = quote(read_scan(tempfile())),
    combine = quote(combine_scans("a")))
  for (name in names(calls)) {
    condition <- tryCatch(eval(calls[[name]]), vintor_error = function(e) e)
    expect_identical(condition$call[[1]], calls[[name]][[1]], info = name)
  }
  printed <- tryCatch(scan_interactions(d$y, d$x, d$z, threads = 0),
                      error = function(e) paste(format(conditionCall(e)), collapse = ""))
  expect_match(printed, "^scan_interactions\\(")
})

test_that("columns with infinite values are named, and their combinations have no p-value", {
  d <- api_data(n = 20, p = 2, m = 4, q = 3)
  d$y[3, 2] <- Inf
  d$x[1, 1] <- -Inf
  d$x[20, 3] <- Inf
  d$z[7, 3] <- Inf
  expected <- c("1 column of y holds infinite values \\(gene2\\)",
                "2 columns of x hold infinite values \\(snp1, snp3\\)",
                "1 column of z holds infinite values \\(env3\\)")
  # Whatever `missing` says, and read in blocks or in place.
  for (case in list(list(missing = "mean", x = d$x), list(missing = "error", x = d$x),
                    list(missing = "propagate", x = probe_matrix(d$x)))) {
    messages <- character()
    out <- withCallingHandlers(
      scan_interactions(d$y, case$x, d$z, NA, missing = case$missing, threads = 2,
                        memory_limit = limit_for_width(d, 2, threads = 2)),
      message = function(m) {
        messages <<- c(messages, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    for (pattern in expected) expect_match(messages, pattern, all = FALSE, info = case$missing)
    affected <- out$y == "gene2" | out$x %in% c("snp1", "snp3") | out$z == "env3"
    expect_identical(is.nan(out$pvalue), affected, info = case$missing)
  }
  expect_no_message(scan_interactions(d$y[, 1], d$x[, c(2, 4)], d$z[, 1:2]))
})

test_that("fdr without a returned table says where the fdr comes from", {
  d <- api_data(n = 12, p = 1, m = 2, q = 1)
  path <- withr::local_tempfile()
  expect_message(scan_interactions(d$y, d$x, d$z, file = path, return_table = FALSE, fdr = TRUE),
                 "`read_scan\\(file, fdr = TRUE\\)` reads the records with it")
  expect_no_message(scan_interactions(d$y, d$x, d$z, file = path, fdr = TRUE))
})

test_that("a table refused for the memory limit is counted with the working memory beside it", {
  # The table alone fits the limit, but not with the least the scan works in.
  d <- api_data(n = 30, p = 20, m = 200, q = 2)
  refused <- tryCatch(scan_interactions(d$y, d$x, d$z, NA, memory_limit = 1.2e6),
                      vintor_error = conditionMessage)
  expect_match(refused, "a table of all 8,000 records needs about 640 kB")
  figures <- as.numeric(regmatches(refused, regexec(
    "works in ([0-9.]+) kB at least .*: ([0-9.]+) MB in all, more than `memory_limit` \\(1.2 MB\\)",
    refused))[[1]][-1])
  expect_length(figures, 2)
  expect_equal(640 + figures[1], 1000 * figures[2], tolerance = 0.01)
  expect_gt(figures[2], 1.2)
})
