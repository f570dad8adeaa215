# Thresholded scans screen their cells with a matrix product and hand every
# cell that may be reported to the kernel: their records must be those of the
# kernel run on every cell, bit for bit.

# The records of one scan with the screen and with the kernel on every cell.
# Their messages and warnings, the same on both paths, are not the subject.
both_paths <- function(y, x, z, ...) {
  scan <- function() suppressMessages(suppressWarnings(
    scan_interactions(y, x, z, progress = FALSE, ...)))
  screened <- scan()
  old <- options(vintor.exact_kernel = TRUE)
  on.exit(options(old))
  list(screened = screened, exact = scan())
}

expect_same_records <- function(y, x, z, ..., label = "") {
  paths <- both_paths(y, x, z, ...)
  expect_identical(paths$screened, paths$exact, label = label)
  invisible(paths$exact)
}

named <- function(m, prefix) {
  colnames(m) <- paste0(prefix, seq_len(ncol(m)))
  m
}

# `columns` centred normal columns of n rows, named prefix1, prefix2, ...
normal_draws <- function(n, columns, prefix) centred(named(matrix(rnorm(n * columns), n), prefix))

test_that("cells within 1e-12 of the cut-off, on either side, are reported as the kernel has them", {
  set.seed(41)
  n <- 80
  x <- named(matrix(rnorm(n * 30), n), "x")
  z <- named(matrix(rnorm(n * 2), n), "z")
  y <- named(matrix(rnorm(n * 40), n), "y")
  y[, 1:4] <- y[, 1:4] + 0.6 * x[, 1:4] * z[, 1]
  all <- scan_interactions(y, x, z, pvalue_threshold = NA, progress = FALSE)
  df <- n - 4
  # The strongest cells and some in the bulk: thresholds at their p-values,
  # a neighbouring double away, and at the p-values of r 1e-12 either side.
  picks <- order(all$pvalue)[c(1:6, 50, 400, 1500)]
  for (pick in picks) {
    p <- all$pvalue[pick]
    r <- abs(qt(p / 2, df) / sqrt(df + qt(p / 2, df)^2))
    thresholds <- c(p, next_double(p), next_double(p, -1), p * (1 + 1e-12), p * (1 - 1e-12),
                    cell_pvalue(r + 1e-12, df), cell_pvalue(r - 1e-12, df))
    for (threshold in thresholds) {
      records <- expect_same_records(y, x, z, pvalue_threshold = threshold,
                                     label = sprintf("threshold %.17g", threshold))
      expect_identical(sum(all$pvalue < threshold), nrow(records))
    }
  }
})

test_that("ill-conditioned cells take the kernel's path and keep its records", {
  set.seed(7)
  n <- 60
  carriers <- function(which, value = 1) { v <- numeric(n); v[which] <- value; v }
  normal <- rnorm(n)
  x <- cbind(one = carriers(9), homozygote = carriers(30, 2), two = carriers(c(3, 44)),
             common = rbinom(n, 2, 0.3), normal = normal, heavy = rcauchy(n),
             near_z = NA, huge = 1e150 * rnorm(n), tiny = 1e-150 * rnorm(n))
  z <- cbind(env = rnorm(n), heavy = rt(n, 1.5), of_x = 2 * normal - 1)
  x[, "near_z"] <- z[, "env"] + 1e-9 * rnorm(n)
  base <- 0.4 * x[, "normal"] * z[, "env"]
  y <- cbind(plain = rnorm(n), cauchy = rcauchy(n), explained = 3 * normal - z[, "env"],
             nearly = 3 * normal - z[, "env"] + 1e-7 * rnorm(n),
             fit = 1 + normal + z[, "env"] + 2 * normal * z[, "env"] + 1e-9 * rnorm(n),
             signal = base + rnorm(n), big_mean = 1e8 + rnorm(n),
             huge = 1e200 * rnorm(n), tiny = 1e-200 * rnorm(n))
  for (threshold in c(1e-8, 1e-3, 0.05, 0.5, 0.999))
    for (center in c(TRUE, FALSE))
      expect_same_records(y, x, z, pvalue_threshold = threshold, center = center,
                          statistics = TRUE,
                          label = sprintf("threshold %g, center %s", threshold, center))
})

test_that("tiny n, missing values and covariates keep the kernel's records", {
  set.seed(11)
  for (n in 5:8) {
    y <- named(matrix(rnorm(n * 6), n), "y")
    x <- named(matrix(rnorm(n * 5), n), "x")
    z <- named(matrix(rnorm(n * 2), n), "z")
    for (threshold in c(0.01, 0.3, 0.9))
      expect_same_records(y, x, z, pvalue_threshold = threshold, statistics = TRUE,
                          label = sprintf("n = %d, threshold %g", n, threshold))
  }
  n <- 50
  y <- named(matrix(rnorm(n * 20), n), "y")
  x <- named(matrix(rbinom(n * 15, 2, 0.3), n), "x")
  z <- named(matrix(rnorm(n * 3), n), "z")
  y[sample(length(y), 30)] <- NA
  x[sample(length(x), 30)] <- NA
  z[3, 2] <- NA
  for (missing in c("mean", "propagate"))
    expect_same_records(y, x, z, pvalue_threshold = 0.1, missing = missing,
                        label = sprintf("missing = %s", missing))
  covariates <- cbind(age = rnorm(n), sex = rbinom(n, 1, 0.5), of_x = NA)
  covariates[, "of_x"] <- 2 * x[, 1] + 1
  covariates[is.na(covariates)] <- 0
  y <- y + covariates[, 1:2] %*% matrix(rnorm(2 * ncol(y)), 2)
  for (threshold in c(1e-3, 0.2))
    expect_same_records(y, x, z, pvalue_threshold = threshold, covariates = covariates,
                        statistics = TRUE, label = sprintf("covariates, threshold %g", threshold))
})

test_that("long random runs give the kernel's records, whatever the shape, scale and threads", {
  for (seed in 1:40) {
    set.seed(100 + seed)
    n <- sample(c(5:12, 30, 101, 400), 1)
    p <- sample(1:70, 1)
    m <- sample(1:40, 1)
    q <- sample(1:3, 1)
    draw <- function(count, kind) switch(kind,
      normal = rnorm(count), cauchy = rcauchy(count), snp = rbinom(count, 2, runif(1, 0.01, 0.5)),
      scaled = rnorm(count) * 10^runif(1, -100, 100))
    kinds <- c("normal", "cauchy", "snp", "scaled")
    y <- named(matrix(draw(n * p, sample(kinds, 1)), n), "y")
    x <- named(matrix(draw(n * m, sample(kinds, 1)), n), "x")
    z <- named(matrix(draw(n * q, sample(kinds, 1)), n), "z")
    signal <- sample(p, min(p, 3))
    y[, signal] <- y[, signal] + sd(y) * scale(x[, 1] * z[, 1])[, 1]
    threshold <- 10^-runif(1, 0, 8)
    expect_same_records(y, x, z, pvalue_threshold = threshold, threads = sample(1:3, 1),
                        center = seed %% 5 != 0,
                        label = sprintf("seed %d (n %d, %d x %d x %d, p < %g)", seed, n, p, m,
                                        q, threshold))
  }
})

# One native scan call of centred data, with its table and the tally of the
# closed scan.
native_scan <- function(y, x, z, exact, threshold = 0.999, threads = 2L, ranges = NULL,
                        edges = NULL, screened = 1L) {
  settings <- list(pvalue_threshold = threshold, threads = threads,
                   file_only = 0L, swap = 0L, statistics = FALSE, exact_kernel = exact,
                   histogram_edges = edges, screened_columns = screened)
  storage <- local_storage(ncol(y) * ncol(x), internal("kernel_scratch_rows")(nrow(y)), threads)
  scan <- internal("native_open_scan")(y, z, settings, storage,
                                       call_routine("create_fake_pointer"))
  table <- internal("native_scan_call")(scan, x, list(df = nrow(y) - 4, scanned_ranges = ranges))$table
  c(list(table = table), internal("native_close_scan")(scan))
}

test_that("cut-offs a few ulps from a cell's |r| select the cells the kernel selects", {
  set.seed(5)
  n <- 70
  df <- n - 4
  y <- normal_draws(n, 30, "y")
  x <- normal_draws(n, 25, "x")
  z <- normal_draws(n, 2, "z")
  y[, 1:3] <- y[, 1:3] + 0.5 * x[, 1:3] * z[, 1]
  r <- abs(reference_scan(y, x, z)$r)
  for (cell in order(r, decreasing = TRUE)[c(1:8, 40, 300)]) {
    for (steps in -8:3) {
      # The threshold whose cut-off, with the scan's margin, lies within a few
      # ulps of |r| = target.
      target <- r[cell] * (1 + steps * 2^-53)
      threshold <- cell_pvalue(target, df) / (1 + 1e-9)
      screened <- native_scan(y, x, z, FALSE, threshold)
      expect_identical(screened$table, native_scan(y, x, z, TRUE, threshold)$table)
      expect_identical(nrow(screened$table), sum(cell_pvalue(r, df) < threshold))
    }
  }
})

test_that("the screened scan's counts of cells by bin and its smallest p-value are the kernel's", {
  set.seed(3)
  n <- 120
  y <- normal_draws(n, 90, "y")
  x <- normal_draws(n, 45, "x")
  z <- normal_draws(n, 2, "z")
  y[, 2] <- y[, 2] + 0.5 * x[, 3] * z[, 1]
  scan <- function(exact, threads, ranges) {
    native_scan(y, x, z, exact, threshold = 1e-4, threads = threads, ranges = ranges,
                edges = as.double(1:12))
  }
  # Windows of scanned columns per response that leave out the strongest cell.
  ranges <- cbind(first = rep(c(0L, 5L), length.out = ncol(y)),
                  last = rep(c(2L, 44L), length.out = ncol(y)))
  for (threads in c(1L, 3L)) {
    for (windows in list(NULL, ranges)) {
      screened <- scan(FALSE, threads = threads, ranges = windows)
      exact <- scan(TRUE, threads = threads, ranges = windows)
      expect_identical(screened$table, exact$table)
      expect_identical(screened$smallest_pvalue, exact$smallest_pvalue)
      expect_identical(screened$counts, exact$counts)
      cells <- if (is.null(windows)) ncol(y) * ncol(x) else sum(windows[, 2] - windows[, 1] + 1)
      expect_identical(sum(screened$counts), as.double(cells * ncol(z)))
    }
  }
})

test_that("fixed columns screened together give each the records and counts of the kernel", {
  set.seed(31)
  n <- 90
  y <- normal_draws(n, 70, "y")
  x <- normal_draws(n, 37, "x")
  z <- normal_draws(n, 5, "z")
  z[, 4] <- z[, 2]
  z[, 5] <- NA
  y[, 2] <- y[, 2] + 0.6 * x[, 3] * z[, 1]
  y[, 7] <- y[, 7] + 0.6 * x[, 30] * z[, 3]
  # Windows of many columns, of one and of none (first > last); both planted
  # pairs lie in theirs.
  ranges <- cbind(first = rep(c(0L, 0L, 20L, 7L, 5L), length.out = ncol(y)),
                  last = rep(c(18L, 36L, 20L, 36L, 4L), length.out = ncol(y)))
  scan <- function(exact, screened, threads, windows)
    native_scan(y, x, z, exact, threshold = 1e-3, threads = threads, ranges = windows,
                edges = as.double(1:12), screened = screened)
  for (windows in list(NULL, ranges)) {
    exact <- scan(TRUE, 1L, 2L, windows)
    expect_gt(nrow(exact$table), 2)
    # 4 takes the columns as 4 and 1; 16 all at once.
    for (screened in c(1L, 2L, 4L, 16L)) for (threads in c(1L, 3L)) {
      label <- sprintf("%d together on %d threads%s", screened, threads,
                       if (is.null(windows)) "" else ", in windows")
      together <- scan(FALSE, screened, threads, windows)
      expect_identical(together$table, exact$table, label = label)
      expect_identical(together$counts, exact$counts, label = label)
      expect_identical(together$smallest_pvalue, exact$smallest_pvalue, label = label)
    }
  }
  expect_error(scan(FALSE, 17L, 1L, NULL), "`screened_columns` must lie in 1 .. 16")
})

test_that("a cis scan screens only to the kernel's records of the cis pairs", {
  genes <- data.frame(id = paste0("gene", 1:6), chr = rep(1:2, each = 3),
                      start = rep(c(1000, 5000, 9000), 2), end = rep(c(1500, 5500, 9500), 2))
  snps <- data.frame(id = paste0("snp", 1:12), chr = rep(1:2, each = 6),
                     pos = rep(seq(500, 10500, by = 2000), 2))
  d <- api_data(n = 30, p = 6, m = 12, q = 3)
  colnames(d$y) <- genes$id
  colnames(d$x) <- snps$id
  cis <- cis_window(genes, snps, 2500)
  for (threshold in c(1e-3, 0.3))
    expect_same_records(d$y, d$x, d$z, pvalue_threshold = threshold, cis = cis,
                        label = sprintf("cis, threshold %g", threshold))
})

test_that("a storage that serves one scan after another keeps no cells from the last", {
  set.seed(9)
  n <- 60
  z <- normal_draws(n, 3, "z")
  settings <- list(pvalue_threshold = 0.3, threads = 2L,
                   file_only = 0L, swap = 0L, statistics = FALSE, screened_columns = 3L)
  storage <- local_storage(20 * 15, internal("kernel_scratch_rows")(n), 2L)
  scan <- function(y, x, exact) {
    handle <- internal("native_open_scan")(y, z, c(settings, exact_kernel = exact), storage,
                                           call_routine("create_fake_pointer"))
    on.exit(internal("native_close_scan")(handle))
    internal("native_scan_call")(handle, x, list(df = n - 4))$table
  }
  # Each round's screened scan follows the last round's in the same storage.
  for (round in 1:3) {
    y <- normal_draws(n, 20, "y")
    x <- normal_draws(n, 15, "x")
    expect_identical(scan(y, x, FALSE), scan(y, x, TRUE), label = sprintf("round %d", round))
  }
})
