# Scans with covariates and effect sizes: lm(y ~ C + x * z) is the oracle of
# every number, the literal kernel of every bit.

# The x:z row of summary(lm(y[, k] ~ C + x[, i] * z[, j])) for each record,
# as columns pvalue, beta, se and t.
lm_records <- function(out, y, x, z, covariates) {
  design <- if (is.null(covariates)) NULL else if (is.data.frame(covariates))
    model.matrix(~ ., covariates)[, -1, drop = FALSE] else as.matrix(covariates)
  rows <- t(mapply(function(k, i, j) {
    xi <- x[, i]
    zj <- z[, j]
    fit <- if (is.null(design)) lm(y[, k] ~ xi * zj) else lm(y[, k] ~ design + xi * zj)
    coefficients <- summary(fit)$coefficients
    # lm() drops an aliased interaction (a SNP with one carrier); the scan
    # has no p-value for it.
    if (!"xi:zj" %in% rownames(coefficients)) return(rep(NaN, 4))
    row <- coefficients["xi:zj", ]
    c(row[["Pr(>|t|)"]], row[["Estimate"]], row[["Std. Error"]], row[["t value"]])
  }, out[[1]], out[[2]], out[[3]]))
  data.frame(pvalue = rows[, 1], beta = rows[, 2], se = rows[, 3], t = rows[, 4])
}

covariate_data <- function(n, p, m, q, K, seed, factor = FALSE) {
  d <- api_data(n = n, p = p, m = m, q = q, seed = seed)
  covariates <- matrix(rnorm(n * K, sd = 3), n, dimnames = list(NULL, paste0("pc", seq_len(K))))
  if (factor) {
    covariates <- data.frame(covariates,
                             batch = factor(sample(c("a", "b", "c"), n, replace = TRUE)),
                             site = sample(c("north", "south"), n, replace = TRUE))
  }
  # Responses that depend on the covariates, as real ones do.
  first <- if (is.data.frame(covariates)) covariates[[1]] else covariates[, 1]
  d$y <- d$y + 2 * first
  d$covariates <- covariates
  d
}

test_that("p-values, beta, se and t equal lm() with numeric and factor covariates", {
  cases <- data.frame(n = c(10, 40, 120, 500), p = c(2, 3, 2, 2), m = c(3, 4, 3, 2),
                      q = c(2, 2, 3, 1), K = c(1, 5, 20, 3), factor = c(FALSE, TRUE, FALSE, TRUE))
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    d <- covariate_data(case$n, case$p, case$m, case$q, case$K, seed = i, factor = case$factor)
    for (scan in c("x", "z")) {
      out <- scan_interactions(d$y, d$x, d$z, NA, covariates = d$covariates,
                               statistics = TRUE, scan = scan)
      expected <- lm_records(out, d$y, d$x, d$z, d$covariates)
      label <- sprintf("case %d, scan = %s", i, scan)
      for (column in c("pvalue", "beta", "se", "t"))
        expect_equal(out[[column]], expected[[column]], tolerance = 1e-8,
                     label = paste(label, column))
    }
  }
})

test_that("effect sizes without covariates are lm()'s, in the data's units", {
  d <- api_data(n = 30, p = 2, m = 3, q = 2, seed = 5)
  d$y <- d$y * 1e5
  d$z <- d$z * 2^-40
  out <- scan_interactions(d$y, d$x, d$z, NA, statistics = TRUE)
  expect_named(out, c("y", "x", "z", "pvalue", "beta", "se", "t"))
  expected <- lm_records(out, d$y, d$x, d$z, NULL)
  for (column in c("pvalue", "beta", "se", "t"))
    expect_equal(out[[column]], expected[[column]], tolerance = 1e-8, label = column)
  # The p-values are those of the scan without statistics, to the bit.
  expect_identical(out$pvalue, scan_interactions(d$y, d$x, d$z, NA)$pvalue)
})

test_that("an environment among the covariates is tested as lm() tests it", {
  d <- covariate_data(60, 2, 3, 1, 2, seed = 7)
  sex <- rbinom(60, 1, 0.5)
  d$covariates <- cbind(d$covariates, sex = sex)
  d$z <- cbind(sex = sex, d$z)
  expect_message(out <- scan_interactions(d$y, d$x, d$z, NA, covariates = d$covariates,
                                          statistics = TRUE),
                 "1 column\\(s\\) of z lie in the span of the covariates.*n - 3 - K = 54")
  expected <- lm_records(out, d$y, d$x, d$z, d$covariates)
  for (column in c("pvalue", "beta", "se", "t"))
    expect_equal(out[[column]], expected[[column]], tolerance = 1e-8, label = column)
  # Scanned instead of fixed, and under a threshold, the same.
  swapped <- suppressMessages(scan_interactions(d$y, d$x, d$z, NA, covariates = d$covariates,
                                                scan = "z"))
  expect_equal(sorted_records(swapped)$pvalue, sorted_records(out)$pvalue, tolerance = 1e-12)
  threshold <- sort(out$pvalue)[3] * 1.0001
  hits <- suppressMessages(scan_interactions(d$y, d$x, d$z, threshold,
                                             covariates = d$covariates))
  expect_identical(sorted_records(hits), sorted_records(out[out$pvalue < threshold, 1:4]))
})

test_that("the covariate path has the literal kernel's bits for any threads and chunking", {
  d <- covariate_data(50, 9, 11, 3, 4, seed = 3)
  # One scanned column in the covariates' span.
  d$x[, 5] <- round(d$covariates[, 2] * 10)
  d$covariates[, 2] <- d$x[, 5]
  scan_inputs <- function() {
    basis <- internal("covariate_basis")(d$covariates, 50, "mean")
    # The columns the scan works on: centred, and cleared of the basis (to
    # zeros in its span) as the R code defines the clearing.
    prepare <- function(m) {
      prepared <- internal("prepare_for_model")(m, TRUE, TRUE, basis)
      prepared$cleared <- clear_of_basis_literal(prepared$centred, basis)
      prepared$cleared[, prepared$in_span] <- 0
      prepared
    }
    y <- internal("prepare_columns")(d$y, TRUE, TRUE)
    list(basis = basis, y = clear_of_basis_literal(y, basis), x = prepare(d$x),
         z = prepare(d$z))
  }
  prepared <- scan_inputs()
  expect_identical(unname(prepared$x$in_span), seq_len(11) == 5)
  # The literal reference, run by runs of the in-span flag as the scan runs.
  expected <- do.call(rbind, lapply(list(1:4, 5, 6:11), function(run) {
    model <- list(basis = prepared$basis, scanned_centred = prepared$x$centred[, run, drop = FALSE],
                  fixed_centred = prepared$z$centred, scanned_in_span = 5 %in% run,
                  fixed_in_span = FALSE)
    do.call(rbind, lapply(1:3, function(j) {
      model$fixed_centred <- prepared$z$centred[, j, drop = FALSE]
      reference_scan(prepared$y, prepared$x$cleared[, run, drop = FALSE],
                     prepared$z$cleared[, j, drop = FALSE], model = model,
                     df = 50 - 4 - 4 + (5 %in% run))
    }))
  }))
  out <- suppressMessages(scan_interactions(d$y, d$x, d$z, NA, covariates = d$covariates,
                                            threads = 1))
  expected <- expected[c("y", "x", "z", "pvalue")]
  expect_identical(sorted_records(out)$pvalue, sorted_records(expected)$pvalue)
  for (threads in c(2, 5)) for (limit in c(2^30, 8 * (9 * 2 + 3 * 2 * 32768)))
    expect_identical(
      sorted_records(suppressMessages(scan_interactions(d$y, d$x, d$z, NA,
                                                        covariates = d$covariates,
                                                        threads = threads,
                                                        memory_limit = limit))),
      sorted_records(out), label = sprintf("threads %d, limit %g", threads, limit))
})

test_that("columns at any distance from the covariates' span are flagged as clearing decides", {
  d <- covariate_data(60, 3, 2, 2, 3, seed = 4)
  basis <- internal("covariate_basis")(d$covariates, 60, "mean")
  noise <- qr.resid(qr(basis), rnorm(60))
  # Residuals off the span from none to the whole column, around lm()'s
  # tolerance and the margin below which the flag is decided by clearing.
  distances <- c(0, 1e-12, 9e-8, 1.1e-7, 1e-5, 9e-4, 1.1e-3, 0.1, 1)
  inside <- basis %*% c(1, -2, 0.5)
  m <- sapply(distances, function(e) inside + e * sqrt(sum(inside^2) / sum(noise^2)) * noise)
  m <- cbind(m, 0, NA)
  cleared <- clear_of_basis_literal(m, basis)
  # The native clearing has the literal clearing's bits, on any team.
  for (threads in c(1L, 3L))
    expect_identical(internal("native_clear_of_basis")(m, basis, threads), cleared)
  flags <- internal("in_span_of_basis")(m, basis)
  expect_identical(flags, internal("explained_by_basis")(m, cleared, basis))
  expect_identical(flags, c(TRUE, TRUE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE,
                            FALSE))
  # A response the covariates explain has no p-value, whatever the scan.
  d$y[, 2] <- d$covariates[, 1] - d$covariates[, 3]
  out <- suppressMessages(scan_interactions(d$y, d$x, d$z, NA, covariates = d$covariates))
  expect_true(all(is.nan(out$pvalue[out$y == colnames(d$y)[2]])))
  expect_false(anyNA(out$pvalue[out$y != colnames(d$y)[2]]))
})

test_that("a file with statistics holds the table's records and reads back", {
  d <- covariate_data(40, 3, 4, 2, 2, seed = 2)
  path <- withr::local_tempfile(fileext = ".tsv")
  out <- scan_interactions(d$y, d$x, d$z, 0.2, covariates = d$covariates, statistics = TRUE,
                           file = path, names = c("gene", "snp", "env"))
  expect_identical(strsplit(readLines(path, n = 1), "\t")[[1]],
                   c("gene", "snp", "env", "pvalue", "beta", "se", "t"))
  expect_identical(read_scan(path), out)
  halves <- list(out[1:3, ], out[-(1:3), ])
  expect_identical(plain_table(combine_scans(halves)), plain_table(out),
                   ignore_attr = "row.names")
})

test_that("bad covariates are refused with clear messages", {
  d <- covariate_data(20, 2, 2, 1, 2, seed = 1)
  scan <- function(covariates, ...) scan_interactions(d$y, d$x, d$z, covariates = covariates, ...)
  with_gap <- d$covariates
  with_gap[3, 1] <- NA
  cases <- list(
    list(covariates = d$covariates[-1, ], message = "`covariates` has 19 rows but `y` has 20"),
    list(covariates = with_gap, missing = "error", message = "`covariates` have missing values: pc1 \\(1\\)"),
    list(covariates = with_gap, missing = "propagate", message = "`covariates` have missing values"),
    list(covariates = matrix(rnorm(20 * 16), 20), message = "the model has 20 coefficients"),
    list(covariates = data.frame(a = factor(rep("x", 20))), message = "a factor with a single level"),
    list(covariates = data.frame(a = factor(c(NA, rep("x", 19)))), message = "a factor's missing level"),
    list(covariates = replace(d$covariates, 2, Inf), message = "infinite values in pc1"),
    list(covariates = data.frame(when = Sys.Date() + 1:20), message = "`when` must be numeric"),
    list(covariates = "a", message = "must be a numeric matrix")
  )
  for (case in cases) {
    missing <- if (is.null(case$missing)) "mean" else case$missing
    expect_error(scan(case$covariates, missing = missing), case$message, class = "vintor_error",
                 label = case$message)
  }
  # Imputed, constant, duplicated and collinear columns are no error.
  expect_message(scan(with_gap), "replaced missing covariate values")
  redundant <- cbind(d$covariates, one = 1, twice = 2 * d$covariates[, 1],
                     sum = d$covariates[, 1] + d$covariates[, 2])
  expect_message(out <- scan(redundant, pvalue_threshold = NA), "one, twice, sum|one.*twice.*sum")
  expect_equal(out$pvalue, scan(d$covariates, pvalue_threshold = NA)$pvalue, tolerance = 1e-10)
})

test_that("covariates with sample IDs are matched to the other inputs' samples", {
  d <- covariate_data(30, 2, 3, 1, 2, seed = 8)
  ids <- paste0("S", 1:30)
  rownames(d$y) <- ids
  frame <- data.frame(d$covariates, sex = rep(c("f", "m"), 15), row.names = ids)
  named <- `rownames<-`(d$covariates, ids)
  scan <- function(covariates, y = d$y) {
    scan_interactions(y, d$x, d$z, NA, covariates = covariates)
  }
  shuffled <- c(2:30, 1)
  cases <- list(
    list(covariates = frame[shuffled, ], error = "row 1 is \"S2\" in `covariates` but \"S1\" in `y` \\(they hold the same IDs in another order\\)"),
    list(covariates = named[shuffled, ], error = "row 1 is \"S2\" in `covariates` but \"S1\" in `y`"),
    list(covariates = `rownames<-`(named, replace(ids, 7, "S70")), error = "row 7 is \"S70\" in `covariates`"),
    # Without IDs in y, the covariates are compared with x's.
    list(covariates = named[shuffled, ], y = unname(d$y), x_ids = ids, error = "rows of `covariates` and `x`"))
  for (case in cases) {
    y <- if (is.null(case$y)) d$y else case$y
    x <- if (is.null(case$x_ids)) d$x else `rownames<-`(d$x, case$x_ids)
    expect_error(scan_interactions(y, x, d$z, NA, covariates = case$covariates), case$error,
                 class = "vintor_error", info = case$error)
  }
  # Matching IDs, automatic row names (1, 2, ...), the row numbers a subset
  # keeps and no row names all give the records of the covariates taken in
  # order.
  expect_identical(scan(frame), scan(`rownames<-`(frame, NULL)))
  subset <- `rownames<-`(frame, NULL)
  attr(subset, "row.names") <- 101:130
  expect_identical(scan(frame), scan(subset))
  expect_identical(scan(named), scan(unname(d$covariates)))
  expect_identical(scan(frame[shuffled, ][order(shuffled), ]), scan(frame))
  # PLINK's FID_IID matches the IID, as for the other inputs.
  forget_iid_matches()
  expect_message(out <- scan(`rownames<-`(named, paste0("F", 1:30, "_", ids))), "match on their IID part")
  expect_identical(out, scan(named))
})

test_that("a column of sample IDs among the covariates is refused by its name", {
  d <- covariate_data(400, 1, 2, 1, 2, seed = 9)
  ids <- sprintf("S%03d", 1:400)
  batch <- rep(paste0("B", 1:40), each = 10)
  scan <- function(covariates) {
    scan_interactions(d$y, d$x, d$z, NA, covariates = covariates)
  }
  # One level per sample, or nearly one (replicates), as text or a factor.
  for (case in list(list(id = ids, levels = 400), list(id = factor(replace(ids, 1:30, ids[31:60])), levels = 370))) {
    covariates <- data.frame(sample = case$id, d$covariates, batch = batch)
    expect_error(scan(covariates), sprintf("covariate `sample` has %d different values", case$levels),
                 class = "vintor_error")
  }
  expect_error(scan(data.frame(d$covariates, iid = ids)),
               "`iid` has 400 different values among 400 samples: it looks like a column of sample IDs",
               class = "vintor_error")
  # A factor of many levels that the model can hold is a covariate.
  many <- data.frame(d$covariates, batch = batch)
  expect_identical(nrow(scan(many)), 2L)
  expect_equal(scan(many)$pvalue, lm_records(scan(many), d$y, d$x, d$z, many)$pvalue,
               tolerance = 1e-8)
  # In a small study the bound is the model's degrees of freedom: n - 3
  # levels leave none.
  small <- covariate_data(20, 1, 2, 1, 1, seed = 2)
  expect_error(scan_interactions(small$y, small$x, small$z,
                                 covariates = data.frame(g = factor(c(1:17, 1:3)))),
               "covariate `g` has 17 different values among 20 samples", class = "vintor_error")
  expect_no_error(scan_interactions(small$y, small$x, small$z,
                                    covariates = data.frame(g = factor(c(1:16, 1:4)))))
})
