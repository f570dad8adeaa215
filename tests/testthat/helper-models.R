# Fixtures and lm() oracles for scans with robust standard errors, groups of
# environments and joint tests.

# Data as users have them: genotype-like x; environments E1 (binary), E2, ...
# (continuous, uncentred) and, with `levels`, a factor `batch` of that many
# levels, every level held by about n / levels samples; K covariate columns.
# The responses' noise is three times larger in one group of samples (E1 = 1,
# or batch "a" without numeric environments), they depend on the covariates,
# and the first carries an interaction of snp1. z is a matrix without a
# factor, else a data frame.
model_data <- function(n, p = 2, m = 3, numeric = 2, levels = 0, K = 0, seed = 1) {
  set.seed(seed)
  x <- matrix(rbinom(n * m, 2, 0.4), n, dimnames = list(NULL, paste0("snp", seq_len(m))))
  columns <- list()
  if (numeric > 0) columns$E1 <- rbinom(n, 1, 0.5)
  for (j in seq_len(numeric)[-1]) columns[[paste0("E", j)]] <- rnorm(n, mean = 2)
  if (levels > 0)
    columns$batch <- factor(sample(rep(letters[seq_len(levels)], length.out = n)))
  group <- if (numeric > 0) columns$E1 else as.numeric(columns$batch == "a")
  y <- matrix(rnorm(n * p, mean = 5), n, dimnames = list(NULL, paste0("gene", seq_len(p))))
  y <- y * (1 + 2 * group)
  y[, 1] <- y[, 1] + 2.5 * x[, 1] * group
  covariates <- NULL
  if (K > 0) {
    covariates <- matrix(rnorm(n * K, sd = 3), n, dimnames = list(NULL, paste0("pc", seq_len(K))))
    y <- y + 2 * covariates[, 1]
  }
  z <- if (levels > 0) as.data.frame(columns) else do.call(cbind, columns)
  list(y = y, x = x, z = z, covariates = covariates)
}

# The environment columns of a record's z name ("E1", "batch", "E1+E2+batch")
# as lm() codes them: numeric columns as they are, a factor as indicators of
# its levels after the first.
group_columns <- function(z, name) {
  frame <- as.data.frame(z)[strsplit(name, "+", fixed = TRUE)[[1]]]
  model.matrix(~ ., frame)[, -1, drop = FALSE]
}

# What lm() gives for response yk, SNP xi and environment columns G with
# covariates C (a matrix or NULL): the test of x:G, or with test = "joint" of
# x and x:G together, classical (anova()'s F) or robust (waldtest()'s F with
# vcovHC() of type `se`), as its p-value and numerator df; and for a
# one-column interaction the x:G row of summary() or of coeftest() with
# vcovHC(), as beta, se and t (NA otherwise). An aliased model has none.
lm_record <- function(yk, xi, G, C, se = "classical", test = "interaction") {
  model <- function(rhs) {
    stats::lm(stats::as.formula(paste("yk ~", if (!is.null(C)) "C +", rhs)))
  }
  big <- model("xi * G")
  if (anyNA(stats::coef(big))) return(c(pvalue = NaN, df = NA, beta = NaN, se = NaN, t = NaN))
  robust <- function(fit) sandwich::vcovHC(fit, type = se)
  if (test == "interaction" && ncol(G) == 1) {
    rows <- if (se == "classical") summary(big)$coefficients else
      lmtest::coeftest(big, vcov. = robust(big))
    row <- rows[nrow(rows), ]
    return(c(pvalue = row[[4]], df = 1, beta = row[[1]], se = row[[2]], t = row[[3]]))
  }
  small <- model(if (test == "joint") "G" else "xi + G")
  compared <- if (se == "classical") stats::anova(small, big) else
    lmtest::waldtest(small, big, vcov = robust)
  c(pvalue = compared$`Pr(>F)`[2], df = abs(compared$Df[2]), beta = NA, se = NA, t = NA)
}

# lm_record() of every record of `out`, a scan of `d` (see model_data()), as
# a data frame in the records' order.
lm_records_of <- function(out, d, se = "classical", test = "interaction") {
  rows <- mapply(function(k, i, name) {
    lm_record(d$y[, k], d$x[, i], group_columns(d$z, name), d$covariates, se, test)
  }, out[[1]], out[[2]], out[[3]], USE.NAMES = FALSE)
  as.data.frame(t(rows))
}

# `actual` within `tolerance` of `expected` relative to each value, and NaN
# exactly where `expected` is: all.equal()'s mean relative difference would
# let the small p-values, the ones that matter, go unchecked.
expect_relative <- function(actual, expected, tolerance, label) {
  expect_identical(is.nan(actual), is.nan(expected), label = paste(label, "NaN"))
  known <- !is.na(expected)
  expect_lte(max(abs(actual[known] / expected[known] - 1), 0), tolerance, label = label)
}

# The least memory_limit, to 2%, that `run(limit)` (a scan) is not refused
# under: a scan under it reads as few scanned columns at a time as it can.
least_memory_limit <- function(run, low = 1e3, high = 2^30) {
  refused <- function(limit) {
    tryCatch({
      run(limit)
      FALSE
    }, vintor_error = function(e) {
      if (!grepl("memory_limit", conditionMessage(e))) stop(e)
      TRUE
    })
  }
  while (high / low > 1.02) {
    middle <- sqrt(low * high)
    if (refused(middle)) low <- middle else high <- middle
  }
  high
}
