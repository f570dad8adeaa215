# cis and trans pairs in one scan: each class under its own threshold, with
# the records, counts and summaries the separate scans would give.

test_that("each class holds exactly the records of its separate scan, with its counts", {
  f <- trans_fixture()
  cis <- suppressMessages(cis_window(f$genes, f$snps, f$window))
  in_span <- cbind(c1 = rnorm(40), s = f$x[, 5])
  cases <- list(
    list(covariates = NULL, statistics = TRUE, threads = 1, memory_limit = 2^30),
    list(covariates = in_span, statistics = FALSE, threads = 3, memory_limit = 2^30),
    list(covariates = in_span, statistics = TRUE, threads = 2,
         memory_limit = limit_for_width(f, 7)))
  for (case in cases) {
    label <- paste(!is.null(case$covariates), case$statistics, case$threads)
    scan <- function(threshold, ...) {
      suppressMessages(scan_interactions(
        f$y, f$x, f$z, threshold, covariates = case$covariates, statistics = case$statistics,
        threads = case$threads, memory_limit = case$memory_limit, progress = FALSE, ...))
    }
    both <- scan(0.3, cis = cis, trans_threshold = 0.05)
    cis_only <- scan(0.3, cis = cis)
    full <- scan(0.05)
    all_pairs <- scan(NA)
    pairs_cis <- cis_oracle(f$genes, f$snps, f$window, full$y, full$x)
    expected_trans <- full[!pairs_cis, ]
    if (case$statistics) expected_trans$distance <- NA_real_
    expect_true(is.logical(both$cis), info = label)
    expect_identical(keyed(both[both$cis, setdiff(names(both), "cis")]), keyed(cis_only),
                     info = label)
    expect_identical(keyed(both[!both$cis, setdiff(names(both), "cis")]), keyed(expected_trans),
                     info = label)
    # Counts per class: the cis scan's, and the rest of the full scan's.
    classes <- summary(both)$classes
    cis_counts <- summary(cis_only)$counts
    expect_identical(classes$cis$counts, cis_counts, info = label)
    expect_identical(classes$trans$counts, summary(all_pairs)$counts - cis_counts, info = label)
    expect_identical(summary(both)$tests, summary(all_pairs)$tests, info = label)
    expect_identical(summary(both)$records, as.double(nrow(both)), info = label)
    expect_identical(classes$trans$records, as.double(sum(!both$cis)), info = label)
  }
})

test_that("fdr, lambda, the file, read_scan(), shards and combine_scans() keep the classes", {
  f <- trans_fixture(p = 10, m = 50, seed = 8)
  cis <- suppressMessages(cis_window(f$genes, f$snps, f$window))
  dir <- withr::local_tempdir()
  file <- file.path(dir, "both.tsv.gz")
  scan <- function(..., threshold = 0.4) {
    suppressMessages(scan_interactions(f$y, f$x, f$z, threshold, cis = cis,
                                       trans_threshold = 0.1, statistics = TRUE,
                                       progress = FALSE, ...))
  }
  both <- scan(fdr = TRUE, file = file)
  classes <- summary(both)$classes
  for (class in c(TRUE, FALSE)) {
    rows <- both$cis == class
    tests <- classes[[if (class) "cis" else "trans"]]$tests
    expect_equal(both$fdr[rows], p.adjust(both$pvalue[rows], "BH", n = tests))
  }
  # A class whose every p-value is a record has its exact lambda.
  every_cis <- scan(threshold = 1)
  cis_p <- every_cis$pvalue[every_cis$cis]
  expect_equal(summary(every_cis)$classes$cis$lambda,
               median(qchisq(cis_p, 1, lower.tail = FALSE)) / qchisq(0.5, 1))

  # Both plots draw both classes; a table read back has no positions.
  withr::with_png(withr::local_tempfile(fileext = ".png"), width = 900, height = 900, {
    expect_identical(plot(both), both)
    expect_identical(plot(summary(both)), summary(both))
    expect_identical(plot(both, what = "genome"), both)
    expect_error(plot(read_scan(file), what = "genome"), "needs the positions")
    expect_identical(plot(read_scan(file), what = "genome", y_positions = f$genes,
                          x_positions = f$snps)$pvalue, both$pvalue)
  })

  read <- read_scan(file, fdr = TRUE)
  expect_identical(plain_table(read), plain_table(both))
  expect_identical(summary(read)$classes, summary(both)$classes)
  expect_true(all(is.na(read$distance[!read$cis])))
  expect_true(all(!is.na(read$distance[read$cis])))

  # Two halves of the genes, merged.
  half <- function(columns) {
    window <- suppressMessages(cis_window(f$genes[columns, ], f$snps, f$window))
    suppressMessages(scan_interactions(f$y[, columns], f$x, f$z, 0.4, cis = window,
                                       trans_threshold = 0.1, statistics = TRUE,
                                       progress = FALSE))
  }
  merged <- combine_scans(half(1:4), half(5:10))
  expect_identical(keyed(merged), keyed(both[setdiff(names(both), "fdr")]))
  expect_identical(summary(merged)$classes$trans$counts, classes$trans$counts)

  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  withr::defer(future::plan(old))
  sharded <- scan(shards = 3, file = file.path(dir, "sharded.tsv"))
  expect_identical(keyed(sharded), keyed(both[setdiff(names(both), "fdr")]))
  expect_identical(summary(sharded)$classes, classes)
})

test_that("trans_threshold is refused where it cannot apply", {
  f <- trans_fixture(p = 4, m = 10)
  cis <- suppressMessages(cis_window(f$genes, f$snps, f$window))
  scan <- function(...) scan_interactions(f$y, f$x, f$z, progress = FALSE, ...)
  cases <- list(
    list(args = list(trans_threshold = 1e-8), error = "`trans_threshold` needs `cis`"),
    list(args = list(cis = cis, trans_threshold = 0), error = "must be a number in \\(0, 1\\]"),
    list(args = list(cis = cis, trans_threshold = NA), error = "must be a number in \\(0, 1\\]"),
    list(args = list(cis = cis, trans_threshold = c(1e-8, 1e-9)),
         error = "must be a number in \\(0, 1\\]"),
    list(args = list(cis = cis, pvalue_threshold = 1e-8, trans_threshold = 1e-5),
         error = "is above `pvalue_threshold`.*Swap them"))
  for (case in cases)
    expect_error(do.call(scan, case$args), case$error, info = case$error)
})
