test_that("every p-value equals the x:z p-value of lm() on centred data", {
  shapes <- list(c(n = 5, p = 1, m = 1, q = 1), c(n = 6, p = 2, m = 3, q = 2),
                 c(n = 40, p = 3, m = 4, q = 3))
  for (shape in shapes) for (swap in 0:1) {
    d <- do.call(random_data, as.list(shape))
    out <- run_scan(d$y, d$x, d$z, swap = swap, threads = 2L)
    expect_identical(nrow(out), as.integer(prod(shape[-1])))
    expected <- mapply(function(a, b, c) lm_pvalue(d$y[, a], d$x[, b], d$z[, c]),
                       out$y, out$x, out$z)
    expect_lt(max(abs(out$pvalue - expected) / expected), 1e-8)
  }
})

test_that("cells match the literal kernel bit for bit for every team size", {
  d <- random_data(n = 23, p = 5, m = 7, q = 3, seed = 2)
  expected <- reference_scan(d$y, d$x, d$z)
  # 8 threads is more than there are scanned columns for the swapped scan.
  for (threads in c(1L, 2L, 3L, 8L)) for (swap in 0:1) {
    out <- run_scan(d$y, d$x, d$z, swap = swap, threads = threads)
    expected <- reference_scan(d$y, d$x, d$z, swap = swap)
    expect_identical(out$pvalue, expected$pvalue)
    expect_identical(out[1:3], expected[c("y", "x", "z")])
  }
  # A request above the Storage's thread sets, or below 1, still fits it.
  for (threads in c(0L, -4L, 64L)) {
    out <- run_scan(d$y, d$x, d$z, threads = threads, storage_threads = 2L)
    expect_identical(out$pvalue, reference_scan(d$y, d$x, d$z)$pvalue)
  }
})

test_that("records follow the cell order and carry names in y, x, z order", {
  d <- random_data(n = 12, p = 2, m = 3, q = 2)
  out <- run_scan(d$y, d$x, d$z)
  expect_identical(out$y, rep(c("y1", "y2"), 6))
  expect_identical(out$x, rep(rep(c("x1", "x2", "x3"), each = 2), 2))
  expect_identical(out$z, rep(c("z1", "z2"), each = 6))
  swapped <- run_scan(d$y, d$x, d$z, swap = 1L)
  # z is scanned: the loop runs over x, so records come grouped by x.
  expect_identical(swapped$x, rep(c("x1", "x2", "x3"), each = 4))
  expect_identical(swapped$z, rep(rep(c("z1", "z2"), each = 2), 3))
  key <- function(df) paste(df$y, df$x, df$z)
  matched <- swapped[match(key(out), key(swapped)), ]
  expect_equal(matched$pvalue, out$pvalue, tolerance = 1e-10)
})

test_that("the threshold filter keeps exactly the cells above the cut-off", {
  d <- random_data(n = 15, p = 3, m = 4, q = 1, seed = 3)
  d$x[, 2] <- 0  # a scanned column of zeros: its cells are NaN
  ref <- reference_scan(d$y, d$x, d$z)
  cut <- abs(ref$r[8])
  cases <- list(
    list(threshold = NA_real_, keep = rep(TRUE, 12)),
    list(threshold = NaN, keep = rep(TRUE, 12)),
    list(threshold = Inf, keep = rep(TRUE, 12)),
    list(threshold = -Inf, keep = rep(TRUE, 12)),
    list(threshold = cut, keep = !is.na(ref$r) & abs(ref$r) > cut),
    list(threshold = -1, keep = !is.na(ref$r)),
    list(threshold = 2, keep = rep(FALSE, 12))
  )
  for (case in cases) {
    out <- run_scan(d$y, d$x, d$z, threshold = case$threshold)
    expect_identical(out$pvalue, ref$pvalue[case$keep], info = format(case$threshold))
  }
  expect_false(8 %in% which(abs(ref$r) > cut))
})

test_that("NaN travels to exactly the cells it touches", {
  d <- random_data(n = 10, p = 3, m = 3, q = 2, seed = 4)
  d$x[, 2] <- 0
  d$y[4, 3] <- NA
  d$z[1, 2] <- NaN
  out <- run_scan(d$y, d$x, d$z)
  nan_expected <- out$x == "x2" | out$y == "y3" | out$z == "z2"
  expect_identical(is.na(out$pvalue), nan_expected)
  # Too few rows leave no degrees of freedom.
  small <- random_data(n = 4, p = 2, m = 2, q = 1)
  expect_true(all(is.nan(run_scan(small$y, small$x, small$z)$pvalue)))
  # No rows at all, with scratch arrays of no rows: every cell is 0 / 0.
  empty <- lapply(random_data(n = 6, p = 3, m = 5, q = 2), function(m) m[0, , drop = FALSE])
  for (threads in c(1L, 3L)) {
    out <- run_scan(empty$y, empty$x, empty$z, threads = threads)
    expect_identical(nrow(out), 30L)
    expect_true(all(is.nan(out$pvalue)))
  }
})

test_that("integer and logical predictors give the results of equal doubles", {
  d <- random_data(n = 20, p = 2, m = 3, q = 2)
  set.seed(5)
  xi <- matrix(sample(0:2, 60, TRUE), 20, dimnames = list(NULL, colnames(d$x)))
  zl <- matrix(sample(c(TRUE, FALSE), 40, TRUE), 20, dimnames = list(NULL, colnames(d$z)))
  expect_identical(run_scan(d$y, xi, zl), run_scan(d$y, xi + 0, zl + 0))
})

test_that("empty scans return the empty tables", {
  d <- random_data(n = 8, p = 2, m = 3, q = 1)
  no_fixed <- d$z[, 0, drop = FALSE]
  out <- run_scan(d$y, d$x, no_fixed)
  expect_identical(dim(out), c(0L, 4L))
  expect_identical(names(out), c("y", "x", "z", "pvalue"))
  expect_type(out$pvalue, "double")
  expect_identical(run_scan(d$y, d$x, no_fixed, file_only = 1L), data.frame())
  expect_identical(run_scan(d$y, d$x, d$z, file_only = 1L), data.frame())
  no_scanned <- run_scan(d$y, d$x[, 0, drop = FALSE], d$z)
  expect_identical(nrow(no_scanned), 0L)
})

test_that("titles come from the first three column names", {
  d <- random_data(n = 8, p = 1, m = 1, q = 1)
  out <- run_scan(d$y, d$x, d$z, titles = c("gene", "snp", "env", "ignored"))
  expect_identical(names(out), c("gene", "snp", "env", "pvalue"))
})
