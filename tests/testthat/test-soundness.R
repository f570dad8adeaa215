# Numbers in the corners: interactions the predictors explain, near-exact
# fits, the exact p-value threshold, extreme scales and missing p-values.

# x:z of lm() where it can be estimated; NaN where lm() drops a coefficient.
lm_interaction <- function(y, x, z) {
  fit <- summary(lm(y ~ x * z))$coefficients
  if (!"x:z" %in% rownames(fit) || nrow(fit) < 4) NaN else fit["x:z", "Pr(>|t|)"]
}

test_that("combinations whose interaction, environment or response the predictors explain have no p-value", {
  set.seed(3)
  n <- 60
  snp <- function(carriers, values = 1) { v <- numeric(n); v[carriers] <- values; v }
  x <- cbind(one_carrier = snp(7), one_homozygote = snp(19, 2), two_carriers = snp(c(4, 40)),
             common = rbinom(n, 2, 0.4), normal = rnorm(n))
  z <- cbind(env = rnorm(n), env_of_x = 3 * x[, "normal"] + 1, heavy = rt(n, 2))
  y <- cbind(gene1 = rnorm(n), gene2 = rcauchy(n),
             explained = 2 * x[, "normal"] - z[, "env"])
  out <- scan_interactions(y, x, z, pvalue_threshold = NA)
  explained <- out$x %in% c("one_carrier", "one_homozygote") |
    (out$x == "normal" & out$z == "env_of_x") |
    (out$y == "explained" & out$x == "normal" & out$z == "env")
  expect_true(all(is.nan(out$pvalue[explained])))
  expected <- mapply(function(k, i, j) lm_interaction(y[, k], x[, i], z[, j]),
                     out$y[!explained], out$x[!explained], out$z[!explained])
  expect_false(anyNA(expected))
  expect_equal(out$pvalue[!explained], unname(expected), tolerance = 1e-8)
  # Under a threshold the explained combinations are never reported.
  hits <- scan_interactions(y, x, z, pvalue_threshold = 0.5)
  expect_false(any(hits$x %in% c("one_carrier", "one_homozygote")))
})

test_that("near-exact fits get lm()'s p-values from the residual, exact fits p = 0 with a warning", {
  # The oracle is a well-conditioned refit: the response minus the planted
  # interaction, whose x:z t statistic is shifted back by its standard error.
  shifted_pvalue <- function(y, x, z, beta) {
    fit <- summary(lm(I(y - beta * x * z) ~ x * z))
    row <- fit$coefficients["x:z", ]
    t <- (row[["Estimate"]] + beta) / row[["Std. Error"]]
    2 * pt(abs(t), fit$df[2], lower.tail = FALSE)
  }
  # A residual of 1e-10 of the response leaves about five digits to any
  # method (lm() itself is 1e-5 off there).
  cases <- data.frame(n = c(5, 5, 5, 6, 10, 10, 50, 50),
                      noise = c(1e-4, 1e-8, 1e-10, 1e-6, 1e-8, 1e-9, 1e-2, 1e-4),
                      tolerance = c(1e-6, 1e-6, 1e-4, 1e-6, 1e-6, 1e-6, 1e-6, 1e-6))
  for (i in seq_len(nrow(cases))) {
    set.seed(10 + i)
    n <- cases$n[i]
    x <- cbind(snp = rnorm(n))
    z <- cbind(env = rnorm(n))
    y <- cbind(gene = 1 + x - z + 2 * x * z + cases$noise[i] * rnorm(n))
    expected <- shifted_pvalue(y[, 1], x[, 1], z[, 1], 2)
    label <- sprintf("n = %d, noise = %g (p = %.3g)", n, cases$noise[i], expected)
    out <- scan_interactions(y, x, z, pvalue_threshold = NA)
    expect_equal(out$pvalue, expected, tolerance = cases$tolerance[i], label = label)
    expect_equal(scan_interactions(y, x, z, pvalue_threshold = expected * 1.01)$pvalue,
                 out$pvalue, label = label)
  }
  set.seed(2)
  x <- cbind(snp = rnorm(10))
  z <- cbind(env = rnorm(10))
  y <- cbind(gene = 1 + x + z + x * z)
  expect_warning(out <- scan_interactions(y, x, z), "essentially perfect fit.*1 reported")
  expect_identical(out$pvalue, 0)
  # Exact fits as lm() has them: t infinite, se and p zero; their residual
  # is rounding, whatever the arithmetic leaves of it.
  fits <- list(list(x = c(1, 0, 0, 0, 1, 1), z = c(0, 0, 1, 0, 1, 0), beta = 1),
               list(x = c(0, 1, 2, 1, 0, 2, 1), z = c(0.5, 1, 3, -2, 1, 0.25, 1), beta = -0.3))
  for (fit in fits) {
    y <- cbind(gene = 2 + fit$x - fit$z + fit$beta * fit$x * fit$z)
    coefficients <- suppressWarnings(summary(lm(y ~ fit$x * fit$z)))$coefficients
    expect_warning(out <- scan_interactions(y, cbind(snp = fit$x), cbind(env = fit$z), NA,
                                            statistics = TRUE),
                   "essentially perfect fit")
    expect_equal(out$beta, fit$beta, tolerance = 1e-12)
    expect_identical(c(out$se, out$t, out$pvalue), c(0, sign(fit$beta) * Inf, 0))
    if (all(coefficients[, "Std. Error"] == 0))
      expect_identical(out$pvalue, coefficients[4, "Pr(>|t|)"])
  }
})

test_that("the residual route has the step-by-step kernel's bits in the registered scan too", {
  set.seed(4)
  n <- 8
  d <- list(y = centred(named_matrix(rnorm(n * 3), n, "y")),
            x = centred(named_matrix(rnorm(n * 4), n, "x")),
            z = centred(named_matrix(rnorm(n * 2), n, "z")))
  # Near-exact fits in two responses, one at rounding level.
  d$y[, 1] <- centred(cbind(d$x[, 2] * d$z[, 1] + 1e-7 * rnorm(n)))
  d$y[, 2] <- centred(cbind(d$x[, 3] * d$z[, 2]))
  expected <- reference_scan(d$y, d$x, d$z)
  expect_true(sum(1 - expected$r^2 < 1e-6) >= 2)
  expect_true(any(expected$perfect))
  for (threads in c(1L, 3L)) {
    out <- run_scan(d$y, d$x, d$z, threads = threads)
    expect_identical(out$pvalue, expected$pvalue)
  }
})

test_that("the threshold selects exactly the combinations whose p-value is below it", {
  d <- api_data(n = 12, p = 6, m = 15, q = 2, seed = 8)
  d$y[, 1] <- 3 * d$x[, 2] * d$z[, 1] + 1e-6 * rnorm(12)   # a residual-route cell
  path <- withr::local_tempfile(fileext = ".tsv")
  all <- scan_interactions(d$y, d$x, d$z, pvalue_threshold = NA)
  set.seed(1)
  reported <- sort(unique(all$pvalue[is.finite(all$pvalue) & all$pvalue > 0]))
  picks <- reported[unique(round(seq(1, length(reported), length.out = 25)))]
  thresholds <- unique(c(picks, vapply(picks, next_double, 0, 1),
                         vapply(picks, next_double, 0, -1)))
  thresholds <- thresholds[thresholds <= 1]
  for (threshold in thresholds) {
    expected <- all[!is.na(all$pvalue) & all$pvalue < threshold, ]
    rownames(expected) <- NULL
    out <- scan_interactions(d$y, d$x, d$z, pvalue_threshold = threshold, file = path)
    label <- sprintf("threshold %.17g", threshold)
    expect_identical(plain_table(out), plain_table(expected), label = label)
    expect_identical(plain_table(read_scan(path)), plain_table(expected), label = label)
  }
})

test_that("p-values do not depend on the scale of any column", {
  d <- api_data(n = 25, p = 3, m = 4, q = 2, seed = 9)
  base <- scan_interactions(d$y, d$x, d$z, pvalue_threshold = NA)$pvalue
  scaled <- function(factor_y, factor_x, factor_z) {
    scan_interactions(d$y * factor_y, d$x * factor_x, d$z * factor_z,
                      pvalue_threshold = NA)$pvalue
  }
  for (k in c(900, -900, 500, -1000)) {
    expect_identical(scaled(2^k, 1, 1), base, label = sprintf("y * 2^%d", k))
    expect_identical(scaled(1, 2^k, 2^-k), base, label = sprintf("x * 2^%d, z * 2^-%d", k, k))
  }
  for (factor in c(1e150, 1e-150, 1e300))
    expect_equal(scaled(factor, factor, 1 / factor), base, tolerance = 1e-12,
                 label = sprintf("factor %g", factor))
  # One column huge: the others keep their bits.
  x <- d$x
  x[, 2] <- x[, 2] * 1e154
  expect_equal(scan_interactions(d$y, x, d$z, pvalue_threshold = NA)$pvalue, base,
               tolerance = 1e-12)
})

test_that("imputed means scale with their column: p-values of x * 2^k are those of x to the bit", {
  d <- api_data(n = 20, p = 3, m = 3, q = 2, seed = 12)
  # Dosages stay exact at every k below; their means would not, unscaled.
  x <- d$x + 0
  x[4, 1] <- NA
  x[c(2, 17), 3] <- NA
  pvalues <- function(x) {
    suppressMessages(scan_interactions(d$y, x, d$z, pvalue_threshold = NA))$pvalue
  }
  base <- pvalues(x)
  expect_false(anyNA(base))
  for (k in c(-1070, -1060, -1030, -600, 600, 1000))
    expect_identical(pvalues(x * 2^k), base, label = sprintf("x * 2^%d", k))
})

test_that("missing p-values are NaN in the table as in the file", {
  d <- api_data(n = 20, p = 2, m = 3, q = 2)
  d$x[3, 2] <- NA
  path <- withr::local_tempfile(fileext = ".tsv")
  out <- suppressWarnings(scan_interactions(d$y, d$x, d$z, NA, file = path,
                                            missing = "propagate"))
  missing <- out$x == "snp2"
  expect_identical(out$pvalue[missing], rep(NaN, sum(missing)))
  expect_identical(read_scan(path), out)
})

test_that("exactly constant columns have no p-value, also after imputation", {
  d <- api_data(n = 30, p = 2, m = 3, q = 2)
  d$x[, 1] <- 0.1
  d$x[5, 1] <- NA
  d$z[, 2] <- 1e6 + 0.3
  out <- suppressMessages(scan_interactions(d$y, d$x, d$z, NA))
  constant <- out$x == "snp1" | out$z == "env2"
  expect_true(all(is.nan(out$pvalue[constant])))
  expect_false(anyNA(out$pvalue[!constant]))
})
