# The look of a whole scan: test counts, the histogram of every p-value, the
# genomic inflation factor, FDR, summary files, plots.

# The counts of p-values in the summary's bins (as the native scan bins
# them, by their -log10), the bin of p = 0 last.
counts_of <- function(p) {
  p <- p[!is.na(p)]
  edges <- internal("log_pvalue_edges")()
  tabulate(findInterval(-log10(p), edges) + 1L, length(edges) + 1L)
}

test_that("every combination's p-value is counted, whatever the threshold and wherever the records go", {
  d <- api_data(n = 30, p = 6, m = 40, q = 3, seed = 7)
  d$x[, 5] <- 1               # constant: NaN combinations
  d$y[1:10, 2] <- d$y[1:10, 2] + 3 * d$x[1:10, 3] * d$z[1:10, 1]
  all <- suppressMessages(scan_interactions(d$y, d$x, d$z, NA))
  nan <- sum(is.nan(all$pvalue))
  expect_identical(nan, 6L * 3L)
  expect_identical(attr(all, "tests"), as.double(nrow(all) - nan))
  s <- summary(all)
  expect_s3_class(all, c("vintor_scan", "data.frame"))
  expect_identical(c(s$tests, s$nan, s$records), as.double(c(nrow(all) - nan, nan, nrow(all))))
  expect_identical(s$smallest_pvalue, min(all$pvalue, na.rm = TRUE))
  expect_identical(s$df, 26)
  # Cells on a bin's edge may round either way: counts agree to a cell or two.
  expect_lte(sum(abs(s$counts - counts_of(all$pvalue))), 2)

  path <- withr::local_tempfile(fileext = ".tsv.gz")
  for (threshold in c(1e-3, 0.2)) {
    out <- suppressMessages(scan_interactions(d$y, d$x, d$z, threshold, threads = 3))
    file_only <- suppressMessages(scan_interactions(d$y, d$x, d$z, threshold, file = path,
                                                    return_table = FALSE))
    for (other in list(summary(out), file_only)) {
      expect_identical(other$tests, s$tests)
      expect_identical(other$nan, s$nan)
      expect_identical(other$smallest_pvalue, s$smallest_pvalue)
      expect_lte(sum(abs(other$counts - s$counts)), 2)
      expect_identical(other$records, as.double(sum(all$pvalue < threshold, na.rm = TRUE)))
    }
    expect_identical(file_only$file, path)
  }
})

test_that("lambda is the median chi-square over its null median, exact from a table of every p-value", {
  lambda_of <- function(p) median(qchisq(p, 1, lower.tail = FALSE)) / qchisq(0.5, 1)
  from_histogram <- function(p) {
    internal("inflation_from_histogram")(counts_of(p), length(p))
  }
  # Middle p-values far apart: the even count's median is the mean of the two
  # middle chi-squares; each is placed within its 0.01-wide bin.
  for (p in list(c(0.9, 0.6, 0.05, 0.01), c(0.9, 0.6, 0.05), c(0.7, 0.2), 0.3,
                 c(0.51, 0.5, 0.49, 0.48, 0.3, 0.2))) {
    expect_equal(from_histogram(p), lambda_of(p), tolerance = 0.05, label = toString(p))
  }
  set.seed(5)
  for (tests in c(180, 1200)) {
    errors <- replicate(50, {
      p <- runif(tests)^0.8
      from_histogram(p) / lambda_of(p) - 1
    })
    expect_lt(mean(abs(errors)), 0.012)
  }
  # A table that holds every p-value gives the exact lambda, also from its file
  # and once combined; a thresholded one the histogram's.
  d <- api_data(n = 12, p = 4, m = 1, q = 1, seed = 9)
  path <- withr::local_tempfile(fileext = ".tsv")
  all <- scan_interactions(d$y, d$x, d$z, NA, file = path)
  expect_identical(summary(all)$lambda, lambda_of(all$pvalue))
  expect_identical(summary(read_scan(path))$lambda, lambda_of(all$pvalue))
  halves <- lapply(list(1:2, 3:4), function(k) scan_interactions(d$y[, k], d$x, d$z, NA))
  expect_identical(summary(combine_scans(halves))$lambda, lambda_of(all$pvalue))
  hits <- scan_interactions(d$y, d$x, d$z, 1e-9)
  expect_identical(summary(hits)$lambda, from_histogram(all$pvalue))
  expect_equal(summary(hits)$lambda, lambda_of(all$pvalue), tolerance = 0.05)
})

test_that("lambda from the histogram is within 1 % of lambda from all p-values", {
  set.seed(11)
  n <- 60
  y <- matrix(rnorm(n * 120), n, dimnames = list(NULL, paste0("g", 1:120)))
  x <- matrix(rbinom(n * 300, 2, 0.3), n, dimnames = list(NULL, paste0("s", 1:300)))
  z <- matrix(rnorm(n * 2), n, dimnames = list(NULL, c("e1", "e2")))
  # Null data, then an inflated scan: a shared factor in y that interacts.
  inflated <- y + outer(x[, 1] * z[, 1], rep(0.4, 120)) + outer(rnorm(n), rep(1, 120))
  x_inflated <- x + rbinom(n * 300, 1, 0.5) * x[, 1]
  for (case in list(list(y, x), list(inflated, x_inflated))) {
    all <- scan_interactions(case[[1]], case[[2]], z, NA)
    from_p <- internal("inflation_factor")(all$pvalue)
    expect_lt(abs(summary(all)$lambda / from_p - 1), 0.01)
    hits <- scan_interactions(case[[1]], case[[2]], z, 1e-4)
    expect_lt(abs(summary(hits)$lambda / from_p - 1), 0.01)
    expect_identical(summary(all)$lambda, from_p)
  }
})

test_that("fdr is p.adjust()'s BH value against the scan's test count, also after combining", {
  d <- api_data(n = 40, p = 8, m = 30, q = 2, seed = 3)
  d$y[, 1] <- d$y[, 1] + 2 * d$x[, 2] * d$z[, 1]
  all <- scan_interactions(d$y, d$x, d$z, NA)
  out <- scan_interactions(d$y, d$x, d$z, 0.05, fdr = TRUE, statistics = TRUE)
  expect_identical(names(out), c("y", "x", "z", "pvalue", "beta", "se", "t", "fdr"))
  expect_identical(out$fdr, p.adjust(out$pvalue, "BH", n = attr(all, "tests")))
  # Conservative: at least the BH value over all p-values.
  full_bh <- p.adjust(all$pvalue, "BH")
  keys <- paste(all$y, all$x, all$z)
  expect_true(all(out$fdr >= full_bh[match(paste(out$y, out$x, out$z), keys)]))

  # Two scans of the SNPs' halves merge their summaries and recompute fdr.
  halves <- list(scan_interactions(d$y, d$x[, 1:12], d$z, 0.05, fdr = TRUE, statistics = TRUE),
                 scan_interactions(d$y, d$x[, 13:30], d$z, 0.05, fdr = TRUE, statistics = TRUE))
  combined <- combine_scans(halves)
  expect_identical(attr(combined, "tests"), attr(all, "tests"))
  expect_identical(summary(combined)$counts, summary(all)$counts)
  expect_identical(sort(combined$fdr),
                   sort(p.adjust(combined$pvalue, "BH", n = attr(all, "tests"))))
  expect_identical(sort(combined$pvalue), sort(out$pvalue))
  # Without summaries there is no count to adjust against.
  expect_error(combine_scans(halves[[1]], plain_table(halves[[2]])), "summary",
               class = "vintor_error")
})

test_that("a file's summary lies beside it, and read_scan() restores it", {
  d <- api_data(n = 30, p = 4, m = 10, q = 2, seed = 5)
  for (name in c("scan.tsv", "scan.tsv.gz")) {
    path <- file.path(withr::local_tempdir(), name)
    out <- scan_interactions(d$y, d$x, d$z, 0.1, file = path, fdr = TRUE)
    expect_true(file.exists(paste0(path, ".summary")))
    back <- read_scan(path, fdr = TRUE)
    expect_identical(back, out)
    expect_identical(read_scan(path)$fdr, NULL)
    expect_identical(summary(read_scan(path)), summary(out))
    # The summary of a file-only scan is the one written.
    only <- scan_interactions(d$y, d$x, d$z, 0.1, file = path, return_table = FALSE)
    expect_identical(only[setdiff(names(only), "file")], unclass(summary(out)))
    file.remove(paste0(path, ".summary"))
    expect_warning(back <- read_scan(path), "no scan summary beside it")
    expect_identical(back, plain_table(out[1:4]))
    expect_error(read_scan(path, fdr = TRUE), "needs the scan's summary", class = "vintor_error")
  }
  path <- withr::local_tempfile(fileext = ".tsv")
  scan_interactions(d$y, d$x, d$z, 0.1, file = path, return_table = FALSE)
  # A scan refused before any work leaves the file and its summary alone.
  expect_error(scan_interactions(d$y, d$x, d$z, 0.1, file = path, memory_limit = 1))
  expect_true(file.exists(paste0(path, ".summary")))
  # A scan that stops early leaves the summary of what it finished, marked
  # incomplete, never an earlier scan's; a summary without the mark is complete.
  expect_message(
    with_calls_recorded("native_scan_call",
                        scan_interactions(d$y, d$x, d$z, 0.1, file = path,
                                          memory_limit = limit_for_width(d, 1, pvalue_threshold = 0.1)),
                        before = function(i) if (i == 3) stop("stopped")),
    "keeps the [0-9]+ records of the first 16 combinations tested, and its summary says")
  lines <- readLines(paste0(path, ".summary"))
  expect_identical(lines[7], "complete\tfalse")
  expect_warning(stopped <- read_scan(path), "holds an incomplete scan")
  expect_false(summary(stopped)$complete)
  expect_identical(summary(stopped)$tests, 16)
  expect_output(print(summary(stopped)), "complete:         no, the scan stopped early")
  writeLines(lines[-7], paste0(path, ".summary"))
  expect_true(summary(expect_silent(read_scan(path)))$complete)
  writeLines(replace(lines, 7, "complete\tno"), paste0(path, ".summary"))
  expect_error(read_scan(path), "is not a scan summary", class = "vintor_error")
  writeLines(c("vintor scan summary 1", "tests\t3"), paste0(path, ".summary"))
  expect_error(read_scan(path), "is not a scan summary", class = "vintor_error")
})

test_that("summaries count only the cis pairs, and by degrees of freedom with covariates in span", {
  layout <- list(genes = data.frame(id = c("g1", "g2"), chr = "1", start = c(100, 5000),
                                    end = c(200, 5100)),
                 snps = data.frame(id = paste0("s", 1:6), chr = "1",
                                   pos = c(50, 150, 900, 4900, 5050, 9000)))
  d <- api_data(n = 25, p = 2, m = 6, q = 2, seed = 2)
  colnames(d$y) <- layout$genes$id
  colnames(d$x) <- layout$snps$id
  cis <- cis_window(layout$genes, layout$snps, 100)
  out <- scan_interactions(d$y, d$x, d$z, NA, cis = cis)
  expect_identical(attr(out, "tests"), as.double(nrow(out)))
  expect_identical(attr(out, "tests"), 2 * 2 + 2 * 2)

  # A column of x in the covariates' span is tested on one more df.
  covariates <- cbind(c1 = rnorm(25), snp = d$x[, 3])
  both <- suppressMessages(scan_interactions(d$y, d$x, d$z, NA, covariates = covariates))
  expect_identical(summary(both)$df, c(25 - 4 - 2, 25 - 4 - 2 + 1))
  expect_identical(attr(both, "tests"), 2 * 6 * 2)
})

test_that("plot() draws the QQ plot and the histogram of a scan or of a file's summary", {
  d <- api_data(n = 30, p = 5, m = 20, q = 2, seed = 8)
  out <- scan_interactions(d$y, d$x, d$z, 0.01)
  path <- withr::local_tempfile(fileext = ".png")
  png(path)
  expect_identical(plot(out), out)
  only <- scan_interactions(d$y, d$x, d$z, 0.01, file = withr::local_tempfile(),
                            return_table = FALSE)
  expect_identical(plot(only), only)
  dev.off()
  expect_gt(file.size(path), 1000)
  # Values in one column, no line ending in a space.
  printed <- capture.output(print(only))
  expect_identical(unique(regexpr("[^ ]", substring(printed[-1], 21))), 1L)
  expect_identical(grep(" $", printed), integer())
  expect_identical(substring(printed[5], 1, 20), "  no p-value (NaN): ")
  expect_error(summary(structure(plain_table(out), class = c("vintor_scan", "data.frame"))),
               "no scan summary", class = "vintor_error")
})
