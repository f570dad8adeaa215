# Allele filters: min_maf over all samples, maf_interaction within each
# stratum of the environment (a factor's levels, a binary column's values,
# else the halves at the median), against a plain R computation.

minor_frequency <- function(values) {
  frequency <- mean(values, na.rm = TRUE) / 2
  min(frequency, 1 - frequency)
}

filter_data <- function(seed = 7, n = 160) {
  set.seed(seed)
  frequencies <- c(0.01, 0.03, 0.08, 0.2, 0.35, 0.45)
  x <- sapply(rep(frequencies, 3), function(f) rbinom(n, 2, f)) + 0
  x[sample(length(x), 25)] <- NA
  colnames(x) <- paste0("s", seq_len(ncol(x)))
  # A SNP whose minor allele sits in one stratum of `smoke` only.
  smoke <- rep(0:1, length.out = n)
  x[, 1] <- ifelse(smoke == 1, rbinom(n, 2, 0.3), 0)
  z <- data.frame(E = rnorm(n), smoke = smoke,
                  site = factor(sample(c("a", "b", "c"), n, TRUE)))
  y <- matrix(rnorm(n * 3), n, dimnames = list(NULL, paste0("g", 1:3)))
  list(y = y, x = x, z = z)
}

# Whether each SNP is tested with each environment under the filters.
oracle_kept <- function(x, z, min_maf, maf_interaction, together = FALSE) {
  strata <- list(E = z$E >= stats::median(z$E), smoke = z$smoke, site = z$site)
  passes <- function(s, environments) {
    minor_frequency(x[, s]) >= min_maf &&
      all(vapply(environments, function(e) {
        all(tapply(x[, s], strata[[e]], minor_frequency) >= maf_interaction)
      }, logical(1)))
  }
  groups <- if (together) list("E+smoke+site" = names(strata)) else
    stats::setNames(as.list(names(strata)), names(strata))
  outer(colnames(x), names(groups), Vectorize(function(s, g) passes(s, groups[[g]])))
}

test_that("the filters leave out exactly the pairs below the frequencies, counted apart", {
  d <- filter_data()
  cases <- list(list(min_maf = 0.05, maf_interaction = 0, together = FALSE),
                list(min_maf = 0, maf_interaction = 0.05, together = FALSE),
                list(min_maf = 0.02, maf_interaction = 0.1, together = TRUE))
  for (case in cases) {
    label <- paste(unlist(case), collapse = " ")
    out <- suppressMessages(scan_interactions(
      d$y, d$x, d$z, 1, statistics = TRUE, min_maf = case$min_maf,
      maf_interaction = case$maf_interaction, threads = 2,
      environments = if (case$together) "together" else "each"))
    kept <- oracle_kept(d$x, d$z, case$min_maf, case$maf_interaction, case$together)
    groups <- if (case$together) "E+smoke+site" else c("E", "smoke", "site")
    tested <- table(factor(paste(out$x, out$z), levels = outer(colnames(d$x), groups, paste)))
    expect_identical(as.vector(tested > 0), as.vector(kept), label = label)
    expect_true(all(tested[tested > 0] == ncol(d$y)), label = label)
    expect_equal(out$maf, vapply(out$x, function(s) minor_frequency(d$x[, s]), 0),
                 ignore_attr = TRUE, label = label)
    summary <- summary(out)
    expect_equal(summary$filtered, sum(!kept) * ncol(d$y), label = label)
    # s1 is aliased with its interaction with smoke (it is 0 where smoke is):
    # NaN, not filtered.
    expect_equal(summary$tests, sum(!is.na(out$pvalue)), label = label)
    expect_equal(summary$nan, sum(is.na(out$pvalue)), label = label)
  }
  # A kept pair has the p-value of the unfiltered scan (of lm()'s accuracy).
  all <- suppressMessages(scan_interactions(d$y, d$x, d$z, 1, threads = 2))
  some <- suppressMessages(scan_interactions(d$y, d$x, d$z, 1, min_maf = 0.05, threads = 2))
  both <- merge(as.data.frame(all), as.data.frame(some), by = c("y", "x", "z"))
  expect_gt(nrow(both), 0)
  expect_equal(both$pvalue.y, both$pvalue.x, tolerance = 1e-12)
})

test_that("filtered scans keep their counts in files and summaries, on any team", {
  d <- filter_data(seed = 3)
  dir <- withr::local_tempdir()
  file <- file.path(dir, "out.tsv")
  one <- suppressMessages(scan_interactions(d$y, d$x, d$z, 0.5, statistics = TRUE,
                                            maf_interaction = 0.05, file = file, threads = 1))
  three <- suppressMessages(scan_interactions(d$y, d$x, d$z, 0.5, statistics = TRUE,
                                              maf_interaction = 0.05, threads = 3))
  expect_identical(as.data.frame(one), as.data.frame(three))
  back <- read_scan(file)
  expect_identical(names(back), c("y", "x", "z", "pvalue", "beta", "se", "t", "df", "maf"))
  expect_identical(back$maf, one$maf)
  expect_identical(summary(back)$filtered, summary(one)$filtered)
  expect_gt(summary(one)$filtered, 0)
  expect_output(print(summary(back)), "filtered: +[0-9]+ \\(allele frequency\\)")
})

test_that("allele filters refuse frequencies outside [0, 0.5] and x outside [0, 2]", {
  d <- filter_data()
  for (bad in list(-0.1, 0.6, NA, "0.1", c(0.1, 0.2)))
    expect_error(scan_interactions(d$y, d$x, d$z, min_maf = bad), "`min_maf` must be",
                 class = "vintor_error")
  expect_error(scan_interactions(d$y, d$x, d$z, maf_interaction = 0.7),
               "`maf_interaction` must be", class = "vintor_error")
  scaled <- d$x
  scaled[, 4] <- scaled[, 4] * 1.5
  expect_error(suppressMessages(scan_interactions(d$y, scaled, d$z, maf_interaction = 0.05)),
               "dosages in \\[0, 2\\], and column s4", class = "vintor_error")
})
