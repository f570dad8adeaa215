# scan_interactions() against lm(), across its ways of dividing the work.

test_that("every p-value is the x:z p-value of lm(y ~ x * z), however the work is cut", {
  d <- api_data(n = 40, p = 3, m = 5, q = 4)
  expected <- sorted_records(lm_table(d$y, d$x, d$z))
  # Storage for 3 responses and 2 scanned columns, one thread: two chunks
  # and a last one of a single column.
  swapped <- list(y = d$y, x = d$z, z = d$x)
  for (scan in c("x", "z")) for (width in c(Inf, 2, 1)) {
    for (progress in c(FALSE, TRUE)) {
      memory_limit <- if (is.finite(width))
        limit_for_width(if (scan == "x") d else swapped, width, progress = progress) else Inf
      out <- scan_interactions(d$y, d$x, d$z, pvalue_threshold = NA, scan = scan,
                               threads = 2, memory_limit = memory_limit, progress = progress)
      info <- paste(scan, width, progress)
      expect_identical(names(out), c("y", "x", "z", "pvalue"), info = info)
      expect_type(out$x, "character")
      expect_equal(sorted_records(out), expected, tolerance = 1e-9, info = info)
    }
  }
})

test_that("records come by fixed column, then scanned column, then response, per chunk", {
  d <- api_data(n = 20, p = 2, m = 3, q = 2)
  order_of <- function(out) paste(out$y, out$x, out$z)
  grid <- function(outer, middle, inner) {
    expand.grid(inner = inner, middle = middle, outer = outer, stringsAsFactors = FALSE)
  }
  by_z <- grid(colnames(d$z), colnames(d$x), colnames(d$y))
  expect_identical(order_of(scan_interactions(d$y, d$x, d$z, NA, scan = "x")),
                   paste(by_z$inner, by_z$middle, by_z$outer))
  by_x <- grid(colnames(d$x), colnames(d$z), colnames(d$y))
  expect_identical(order_of(scan_interactions(d$y, d$x, d$z, NA, scan = "z")),
                   paste(by_x$inner, by_x$outer, by_x$middle))
  # One scanned column per chunk: chunk by chunk, each ordered as above.
  chunked <- scan_interactions(d$y, d$x, d$z, NA, scan = "x",
                               memory_limit = limit_for_width(d, 1))
  per_chunk <- grid(colnames(d$x), colnames(d$z), colnames(d$y))
  expect_identical(order_of(chunked), paste(per_chunk$inner, per_chunk$outer, per_chunk$middle))
  # The progress bar's blocks of fixed columns keep the order.
  expect_identical(scan_interactions(d$y, d$x, d$z, NA, progress = TRUE),
                   scan_interactions(d$y, d$x, d$z, NA))
  # "auto" scans the predictor with more columns and still names x before z.
  expect_identical(scan_interactions(d$y, d$x, d$z, NA),
                   scan_interactions(d$y, d$x, d$z, NA, scan = "x"))
  expect_identical(scan_interactions(d$y, d$z, d$x, NA, names = c("y", "z", "x")),
                   scan_interactions(d$y, d$z, d$x, NA, scan = "z", names = c("y", "z", "x")))
})

test_that("without centring, user-centred data give the lm() p-values", {
  d <- api_data(n = 30, p = 2, m = 3, q = 2)
  centred <- lapply(d, function(m) sweep(m, 2, colMeans(m)))
  raw <- scan_interactions(d$y, d$x, d$z, NA)
  expect_equal(scan_interactions(centred$y, centred$x, centred$z, NA, center = FALSE), raw,
               tolerance = 1e-9)
  # Uncentred data without centring give other numbers.
  expect_false(isTRUE(all.equal(scan_interactions(d$y, d$x, d$z, NA, center = FALSE), raw)))
})

test_that("the threshold keeps exactly the p-values below it", {
  d <- api_data(n = 12, p = 4, m = 6, q = 3)
  all <- scan_interactions(d$y, d$x, d$z, pvalue_threshold = 1)
  expect_identical(scan_interactions(d$y, d$x, d$z, pvalue_threshold = NA), all)
  for (threshold in sort(all$pvalue)[c(1, 5, 20, 40, 72)]) {
    for (at in c(threshold, next_double(threshold, 1))) {
      out <- scan_interactions(d$y, d$x, d$z, pvalue_threshold = at)
      expect_identical(plain_table(out), plain_table(all[all$pvalue < at, ]),
                       ignore_attr = "row.names",
                       info = format(at, digits = 17))
    }
  }
})

test_that("the correlation cut-off sits between neighbouring doubles at the threshold", {
  cutoff <- internal("correlation_cutoff")
  for (df in c(1, 2, 46, 1e6)) for (threshold in c(1e-300, 1e-12, 1e-5, 0.05, 0.5, 1 - 1e-9)) {
    r <- cutoff(threshold, df)
    info <- paste(df, threshold)
    expect_true(cell_pvalue(r, df) >= threshold, info = info)
    expect_true(cell_pvalue(next_double(r), df) < threshold, info = info)
  }
  expect_identical(cutoff(1, 10), NA_real_)
  expect_identical(cutoff(NA_real_, 10), NA_real_)
})

test_that("combinations without a p-value are reported only without a threshold", {
  d <- api_data(n = 15, p = 2, m = 3, q = 1)
  d$x[, 2] <- 1
  all <- scan_interactions(d$y, d$x, d$z, NA)
  expect_true(all(is.nan(all$pvalue[all$x == "snp2"])))
  expect_false(any(scan_interactions(d$y, d$x, d$z, 0.99)$x == "snp2"))
})

test_that("data frames, vectors, integer and logical input are accepted", {
  d <- api_data(n = 25, p = 2, m = 2, q = 1)
  expected <- scan_interactions(d$y, d$x, d$z, NA)
  expect_identical(plain_table(scan_interactions(as.data.frame(d$y), as.data.frame(d$x),
                                                 d$z[, 1], NA, names = c("y", "x", "z"))),
                   transform(plain_table(expected), z = "z1"))
  logical_x <- d$x > 0
  expect_identical(scan_interactions(d$y, logical_x, d$z, NA),
                   scan_interactions(d$y, logical_x * 1, d$z, NA))
  # Unnamed columns are numbered; duplicated names are kept.
  unnamed <- scan_interactions(unname(d$y), d$x, d$z, NA)
  expect_identical(unique(unnamed$y), c("y1", "y2"))
  twice <- d$x
  colnames(twice) <- c("snp", "snp")
  expect_identical(scan_interactions(d$y, twice, d$z, NA)$x, rep("snp", 4))
  # Titles that are not syntactic names are kept as given.
  titled <- scan_interactions(d$y, d$x, d$z, NA, names = c("my gene", "snp id", "env-1"))
  expect_identical(names(titled), c("my gene", "snp id", "env-1", "pvalue"))
})

test_that("missing values are imputed by column means, propagated or refused", {
  d <- api_data(n = 30, p = 2, m = 3, q = 2)
  holes <- d
  holes$x[c(1, 5), 1] <- NA
  holes$x[3, 2] <- NA
  holes$z[7, 2] <- NaN
  imputed <- lapply(holes, function(m) {
    for (j in seq_len(ncol(m))) m[is.na(m[, j]), j] <- mean(m[, j], na.rm = TRUE)
    m
  })
  expect_message(out <- scan_interactions(holes$y, holes$x, holes$z, NA),
                 "replaced missing values by the mean of their column \\(3 in x, 1 in z\\)")
  expect_equal(sorted_records(out), sorted_records(lm_table(imputed$y, imputed$x, imputed$z)),
               tolerance = 1e-9)

  warnings <- character()
  out <- withCallingHandlers(
    scan_interactions(holes$y, holes$x, holes$z, 0.999, missing = "propagate"),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_length(warnings, 2)
  expect_match(warnings[1], "^x has 3 missing value")
  expect_match(warnings[2], "^z has 1 missing value")
  expect_false(any(out$x %in% c("snp1", "snp2") | out$z == "env2"))

  expect_error(scan_interactions(holes$y, holes$x, holes$z, missing = "error"),
               "found missing values \\(3 in x, 1 in z\\)", class = "vintor_error")

  holes$y[, 2] <- NA
  expect_warning(expect_message(scan_interactions(holes$y, holes$x, holes$z, NA)),
                 "y has 1 column without any observed value \\(gene2\\)")
})
