# Robust standard errors, groups of environments tested together, factor
# environments and joint tests of a SNP's main effect and interactions:
# lm(), anova(), sandwich::vcovHC(), lmtest::coeftest() and
# lmtest::waldtest() are the oracles of every number.

skip_without_oracles <- function() {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("lmtest")
}

test_that("HC0 and HC3 p-values and standard errors are coeftest()'s with vcovHC()", {
  skip_without_oracles()
  # From a handful of residual df to many samples, with up to 20 covariates;
  # the seed of the smallest keeps every hat value below 0.82 (with fewer
  # samples per genotype and environment an observation can fix the
  # interaction alone, where HC3 is undefined).
  cases <- data.frame(n = c(10, 25, 60, 150, 500), K = c(0, 3, 20, 0, 5), q = c(2, 1, 2, 3, 2),
                      scan = c("x", "z", "x", "z", "x"), seed = c(13, 2, 3, 4, 5))
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    d <- model_data(case$n, p = 2, m = 3, numeric = case$q, K = case$K, seed = case$seed)
    for (se in c("HC0", "HC3")) {
      label <- sprintf("n = %d, K = %d, scan = %s, %s", case$n, case$K, case$scan, se)
      out <- scan_interactions(d$y, d$x, d$z, 1, covariates = d$covariates, statistics = TRUE,
                               scan = case$scan, se = se)
      # Only 1-df tests: no df column.
      expect_named(out, c("y", "x", "z", "pvalue", "beta", "se", "t"))
      expect_identical(nrow(out), as.integer(2 * 3 * case$q), label = label)
      expected <- lm_records_of(out, d, se)
      expect_relative(out$pvalue, expected$pvalue, 1e-10, label = paste(label, "pvalue"))
      expect_relative(out$se, expected$se, 1e-10, label = paste(label, "se"))
      expect_equal(out$beta, expected$beta, tolerance = 1e-10, label = paste(label, "beta"))
      expect_equal(out$t, expected$t, tolerance = 1e-10, label = paste(label, "t"))
    }
  }
})

test_that("a threshold keeps exactly the records whose robust or multi-df p-value is below it", {
  skip_without_oracles()
  d <- model_data(40, p = 4, m = 6, numeric = 2, levels = 3, K = 2, seed = 11)
  d$x[, 4] <- 1  # constant: combinations without a p-value
  numeric_z <- as.matrix(d$z[c("E1", "E2")])
  modes <- list(list(z = numeric_z, args = list(se = "HC3")),
                list(z = d$z, args = list(se = "HC3")),
                list(z = d$z, args = list(se = "HC0", test = "joint")),
                list(z = d$z, args = list(environments = "together")),
                list(z = d$z, args = list(se = "HC3", environments = "together")))
  for (mode in modes) {
    label <- paste(if (is.matrix(mode$z)) "numeric z," else "z with a factor,",
                   paste(names(mode$args), mode$args, sep = " = ", collapse = ", "))
    scan <- function(threshold, statistics = TRUE, ...) {
      suppressMessages(do.call(scan_interactions, c(
        list(d$y, d$x, mode$z, threshold, covariates = d$covariates, statistics = statistics),
        mode$args, list(...))))
    }
    all <- scan(1)
    expect_identical(scan(NA), all, label = label)
    tests <- as.double(sum(!is.nan(all$pvalue)))
    expect_identical(summary(all)$tests, tests, label = label)
    expect_true(all(is.nan(all$pvalue[all$x == "snp4"])), label = label)
    # The table's p-values are those of a scan without statistics, to the bit.
    expect_identical(keyed(scan(1, statistics = FALSE)), keyed(all[1:4]), label = label)
    expect_equal(scan(1, fdr = TRUE)$fdr, p.adjust(all$pvalue, "BH", n = tests), label = label)
    if (is.matrix(mode$z)) {
      chisq <- qchisq(all$pvalue[!is.nan(all$pvalue)], 1, lower.tail = FALSE)
      expect_equal(summary(all)$lambda, median(chisq) / qchisq(0.5, 1), tolerance = 1e-12,
                   label = label)
    }
    p <- sort(all$pvalue)
    for (at in p[c(1, 5, length(p) %/% 2, length(p))]) {
      near <- c(at, at * (1 - 1e-12), at * (1 + 1e-12), next_double(at, -1), next_double(at, 1))
      # (A threshold of 1 reports every combination, with or without a p-value.)
      for (threshold in near[near < 1]) {
        info <- paste(label, format(threshold, digits = 17))
        out <- scan(threshold)
        expect_identical(keyed(out), keyed(all[which(all$pvalue < threshold), ]), info = info)
        expect_identical(summary(out)$tests, tests, info = info)
      }
    }
  }
})

test_that("groups, factors and joint tests are anova()'s F tests, or waldtest()'s when robust", {
  skip_without_oracles()
  # numeric: environment columns E1, E2, ...; levels: a factor batch besides.
  cases <- data.frame(
    n = c(40, 16, 60, 30, 80, 50, 50, 40, 60, 45, 40, 500, 200),
    K = c(0, 2, 3, 0, 2, 1, 0, 2, 0, 0, 3, 5, 20),
    numeric = c(2, 3, 3, 0, 0, 1, 2, 2, 2, 0, 1, 2, 2),
    levels = c(0, 0, 0, 2, 6, 3, 4, 0, 3, 4, 2, 3, 0),
    environments = c("together", "together", "together", "each", "each", "together", "each",
                     "each", "together", "each", "each", "together", "together"),
    test = rep(c("interaction", "joint", "interaction", "joint"), c(7, 4, 1, 1)),
    se = c("classical", "classical", "HC3", "classical", "HC0", "classical", "HC3",
           "classical", "HC3", "HC0", "classical", "HC0", "HC3"))
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    label <- paste(c(case$n, case$K, case$numeric, case$levels, case$environments, case$test,
                     case$se), collapse = " ")
    d <- model_data(case$n, p = 2, m = 6, numeric = case$numeric, levels = case$levels,
                    K = case$K, seed = 20 + i)
    out <- scan_interactions(d$y, d$x, d$z, 1, covariates = d$covariates, statistics = TRUE,
                             environments = case$environments, test = case$test, se = case$se)
    expect_identical(names(out)[1:4], c("y", "x", "z", "pvalue"), label = label)
    expect_setequal(names(out)[-(1:4)], c("beta", "se", "t", "df"))
    # One record per response, SNP and environment (a group's names joined).
    groups <- colnames(d$z)
    if (case$environments == "together") groups <- paste(groups, collapse = "+")
    grid <- expand.grid(y = colnames(d$y), x = colnames(d$x), z = groups,
                        KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
    expect_identical(keyed(out)[1:3], keyed(grid), label = label)

    expected <- lm_records_of(out, d, case$se, case$test)
    expect_relative(out$pvalue, expected$pvalue, 1e-10, label = label)
    expect_equal(as.double(out$df), expected$df, label = label)
    multi <- expected$df > 1
    expect_true(all(is.na(out$beta[multi]) & is.na(out$se[multi]) & is.na(out$t[multi])),
                label = label)
    # The 1-df tests of numeric columns beside them are coeftest()'s.
    numeric <- out$z %in% colnames(d$z)[seq_len(case$numeric)] & !multi
    expect_relative(out$se[numeric], expected$se[numeric], 1e-10, label = label)
    expect_equal(out$beta[numeric], expected$beta[numeric], tolerance = 1e-10, label = label)
  }
})

test_that("the default standard errors, environments and test give today's records to the bit", {
  d <- model_data(30, p = 3, m = 6, numeric = 3, K = 2, seed = 61)
  frame <- as.data.frame(d$z)
  defaults <- list(list(se = "classical"), list(environments = "each"),
                   list(test = "interaction"),
                   list(se = "classical", environments = "each", test = "interaction"))
  for (scan in c("x", "z")) for (threshold in c(NA, 0.3)) for (statistics in c(FALSE, TRUE)) {
    info <- paste(scan, threshold, statistics)
    run <- function(z = d$z, ...) {
      scan_interactions(d$y, d$x, z, threshold, covariates = d$covariates,
                        statistics = statistics, scan = scan, ...)
    }
    today <- run()
    for (args in defaults) expect_identical(do.call(run, args), today, info = info)
    # Numeric environments in a data frame are the matrix's.
    expect_identical(run(frame), today, info = info)
  }
  # Beside a factor, each numeric environment keeps its 1-df records.
  mixed <- data.frame(frame, batch = factor(rep(c("u", "v", "w"), 10)))
  out <- scan_interactions(d$y, d$x, mixed, NA, covariates = d$covariates, statistics = TRUE,
                           scan = "x")
  numeric <- out[out$z != "batch", ]
  expect_true(all(numeric$df == 1))
  today <- scan_interactions(d$y, d$x, d$z, NA, covariates = d$covariates, statistics = TRUE,
                             scan = "x")
  expect_identical(keyed(numeric[names(today)]), keyed(today))
})

test_that("robust and multi-df records have the same bits on any threads and chunking", {
  d <- model_data(40, p = 3, m = 8, numeric = 2, levels = 3, K = 2, seed = 71)
  numeric_z <- as.matrix(d$z[c("E1", "E2")])
  cases <- list(list(z = numeric_z, args = list(se = "HC3")),
                list(z = d$z, args = list(se = "HC0", environments = "together")),
                list(z = d$z, args = list(test = "joint")),
                list(z = d$z, args = list(se = "HC3", test = "joint")))
  for (case in cases) for (threshold in c(NA, 0.3)) {
    label <- paste(paste(names(case$args), case$args, sep = " = ", collapse = ", "), threshold)
    scan <- function(...) {
      suppressMessages(do.call(scan_interactions, c(
        list(d$y, d$x, case$z, threshold, covariates = d$covariates, statistics = TRUE,
             scan = "x", progress = FALSE), case$args, list(...))))
    }
    one <- keyed(scan(threads = 1))
    expect_gt(nrow(one), 0)
    expect_identical(keyed(scan(threads = 3)), one, label = label)
    limit <- least_memory_limit(function(limit) scan(threads = 1, memory_limit = limit))
    for (threads in c(1, 3))
      expect_identical(keyed(scan(threads = threads, memory_limit = limit)), one,
                       label = paste(label, "limit", limit, "threads", threads))
  }
})

test_that("an explained interaction has no p-value, and its neighbours keep theirs", {
  skip_without_oracles()
  d <- model_data(40, p = 2, m = 3, numeric = 2, levels = 3, seed = 81)
  # x:E1 is x itself; snp3 is constant within each batch, so batch's
  # indicators span it and its products with them.
  d$x[, 2] <- d$z$E1
  d$x[, 3] <- c(a = 0, b = 2, c = 1)[as.character(d$z$batch)]
  for (args in list(list(), list(se = "HC3"), list(test = "joint"),
                    list(se = "HC0", test = "joint"))) {
    label <- paste(names(args), args, sep = " = ", collapse = ", ")
    out <- suppressMessages(do.call(scan_interactions,
                                    c(list(d$y, d$x, d$z, NA, scan = "x"), args)))
    expect_named(out, c("y", "x", "z", "pvalue"))
    aliased <- (out$x == "snp2" & out$z == "E1") | (out$x == "snp3" & out$z == "batch")
    expect_identical(sum(aliased), 4L, label = label)
    expect_true(all(is.nan(out$pvalue[aliased])), label = label)
    se <- if (is.null(args$se)) "classical" else args$se
    test <- if (is.null(args$test)) "interaction" else args$test
    expected <- lm_records_of(out[!aliased, ], d, se, test)
    expect_false(anyNA(expected$pvalue))
    expect_relative(out$pvalue[!aliased], expected$pvalue, 1e-10, label = label)
  }
})

test_that("bad choices, factors and groups without residual df are refused before any work", {
  d <- model_data(20, p = 2, m = 3, numeric = 2, seed = 91)
  path <- withr::local_tempfile(fileext = ".tsv")
  with_batch <- function(batch) data.frame(d$z, batch = batch)
  wide <- cbind(d$z, matrix(rnorm(20 * 5), 20, dimnames = list(NULL, paste0("W", 1:5))))
  covariates <- function(K) matrix(rnorm(20 * K), 20, dimnames = list(NULL, paste0("pc", 1:K)))
  # The model of a group of k columns has 2 + K + 2k coefficients.
  no_df <- "coefficients|degrees of freedom"
  cases <- list(
    list(args = list(se = "HC9"), error = "`se` must be one of"),
    list(args = list(se = c("HC0", "HC3")), error = "`se`"),
    list(args = list(environments = "both"), error = "`environments` must be one of"),
    list(args = list(test = "main"), error = "`test` must be one of"),
    list(args = list(z = with_batch(factor(rep(c("a", "b"), 10), levels = c("a", "b", "c")))),
         error = "batch"),
    list(args = list(z = with_batch(factor(rep("a", 20)))), error = "batch"),
    # 20 - 2 - 4 - 2 * 7 = 0 residual df.
    list(args = list(z = wide, covariates = covariates(4), environments = "together"),
         error = no_df),
    list(args = list(z = wide, covariates = covariates(4), environments = "together",
                     test = "joint", se = "HC3"), error = no_df),
    # A factor of 10 levels: 9 columns, 20 - 2 - 2 * 9 = 0.
    list(args = list(z = with_batch(factor(rep(letters[1:10], 2)))), error = no_df))
  for (case in cases) {
    info <- deparse(case$args[names(case$args) != "z"])[1]
    args <- list(y = d$y, x = d$x, z = d$z, file = path, scan = "x")
    args[names(case$args)] <- case$args
    expect_error(do.call(scan_interactions, args), case$error, class = "vintor_error",
                 info = info)
    expect_false(file.exists(path), info = info)
  }
  # One residual df left is enough.
  expect_no_error(scan_interactions(d$y, d$x, wide, NA, covariates = covariates(3),
                                    environments = "together", scan = "x"))
  nine_levels <- with_batch(factor(rep(letters[1:9], length.out = 20)))
  expect_no_error(scan_interactions(d$y, d$x, nine_levels, NA, scan = "x"))
})

test_that("near-exact fits keep lm()'s accuracy and exact fits give p = 0 with a warning", {
  set.seed(9)
  n <- 40
  x <- matrix(rbinom(n * 2, 2, 0.4), n, dimnames = list(NULL, c("s1", "s2")))
  z <- matrix(rnorm(n * 2), n, dimnames = list(NULL, c("E1", "E2")))
  fitted <- 1 + x[, 1] + z[, 1] + 2 * x[, 1] * z[, 1]
  y <- cbind(exact = fitted, near = fitted + 1e-6 * rnorm(n))
  for (se in c("classical", "HC3")) {
    expect_warning(out <- scan_interactions(y, x, z, 1, se = se, statistics = TRUE),
                   "essentially perfect fit")
    at <- function(gene) out[out$y == gene & out$x == "s1" & out$z == "E1", ]
    expect_identical(at("exact")$pvalue, 0)
    oracle <- lm_record(y[, "near"], x[, 1], z[, "E1", drop = FALSE], NULL, se)
    expect_lt(oracle[["pvalue"]], 1e-200)
    expect_equal(at("near")$pvalue, oracle[["pvalue"]], tolerance = 1e-9)
    expect_equal(at("near")$beta, oracle[["beta"]], tolerance = 1e-12)
  }
})
