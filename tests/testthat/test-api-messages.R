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
