# Gene-level results of cis scans: each gene's best combination over all its
# cis tests, kept natively, and what cis_genes() makes of it.

# Per gene of a report-all cis table its smallest p-value (the first row on
# a tie) and its count of tests.
gene_minima <- function(table) {
  sorted <- table[order(table$y, table$pvalue), ]
  best <- sorted[!duplicated(sorted$y), ]
  best$tests <- as.double(table(factor(table$y, best$y)))
  `rownames<-`(best, NULL)
}

test_that("each gene's best combination and test count are those of the full cis table", {
  f <- trans_fixture(n = 50, p = 14, m = 120, seed = 12)
  f$x[sample(length(f$x), 30)] <- NA
  # A gene on a chromosome without SNPs has no cis test.
  f$genes$chr[3] <- "5"
  cis <- suppressMessages(cis_window(f$genes, f$snps, 2e5))
  in_span <- cbind(c1 = rnorm(50), s = f$x[, 7])
  in_span[is.na(in_span)] <- 0
  cases <- list(
    list(threshold = 1e-3, covariates = NULL, threads = 1, statistics = TRUE),
    # The screen's team refits each gene's top as its last block is screened.
    list(threshold = 1e-3, covariates = NULL, threads = 4, statistics = TRUE),
    list(threshold = 0.05, covariates = in_span, threads = 3, statistics = FALSE),
    list(threshold = 1e-3, covariates = in_span, threads = 2, statistics = TRUE,
         trans_threshold = 1e-4),
    # A gene's tops in environments screened together: one far below
    # another's keeps its screened cells; a copied environment ties its tops
    # to the last bit, and the first of the two is the gene's best.
    list(threshold = 1e-3, covariates = NULL, threads = 3, statistics = TRUE,
         z = cbind(f$z, copy = f$z[, 2])))
  for (case in cases) {
    label <- paste(case$threshold, !is.null(case$covariates), case$threads)
    scan <- function(threshold, ...) {
      suppressMessages(scan_interactions(
        f$y, f$x, if (is.null(case$z)) f$z else case$z, threshold, cis = cis,
        covariates = case$covariates,
        statistics = case$statistics, threads = case$threads, progress = FALSE, ...))
    }
    expected <- gene_minima(scan(NA))
    genes <- cis_genes(scan(case$threshold, trans_threshold = case$trans_threshold,
                            eigenmt = TRUE))
    got <- genes[match(expected$y, genes$gene), ]
    expect_identical(got$pvalue, expected$pvalue, info = label)
    expect_identical(got$x, expected$x, info = label)
    expect_identical(got$z, expected$z, info = label)
    expect_identical(got$tests, expected$tests, info = label)
    if (case$statistics) {
      expect_identical(got$beta, expected$beta, info = label)
      expect_identical(got$se, expected$se, info = label)
    } else {
      expect_null(genes$beta)
    }
    # Genes without a cis SNP have a row without a combination.
    alone <- genes[!genes$gene %in% expected$y, ]
    expect_true(all(alone$tests == 0 & is.na(alone$tests_eff)), info = label)
    expect_identical(alone$gene, "gene3", info = label)
    expect_identical(alone$pvalue, rep(NA_real_, nrow(alone)), info = label)
    expect_identical(alone$x, rep(NA_character_, nrow(alone)), info = label)
    expect_equal(genes$qvalue, p.adjust(genes$pvalue_eigenmt, "BH"), info = label)
  }
})

test_that("the gene table survives the file, shards and combine_scans()", {
  f <- trans_fixture(p = 10, m = 80, seed = 14)
  cis <- suppressMessages(cis_window(f$genes, f$snps, 2e5))
  dir <- withr::local_tempdir()
  scan <- function(...) {
    suppressMessages(scan_interactions(f$y, f$x, f$z, 0.01, cis = cis, progress = FALSE,
                                       statistics = TRUE, eigenmt = TRUE, ...))
  }
  one <- cis_genes(scan())
  file <- file.path(dir, "cis.tsv")
  written <- scan(file = file, return_table = FALSE)
  expect_identical(cis_genes(written), one)
  expect_identical(cis_genes(read_scan(file)), one)
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  withr::defer(future::plan(old))
  expect_identical(cis_genes(scan(shards = 3, file = file.path(dir, "sharded.tsv"))), one)
  # Scans of disjoint genes merge into the genes of both.
  half <- function(columns) {
    window <- suppressMessages(cis_window(f$genes[columns, ], f$snps, 2e5))
    suppressMessages(scan_interactions(f$y[, columns], f$x, f$z, 0.01, cis = window,
                                       statistics = TRUE, eigenmt = TRUE, progress = FALSE))
  }
  merged <- cis_genes(combine_scans(half(1:6), half(7:10)))
  expect_identical(`rownames<-`(merged[match(one$gene, merged$gene), ], NULL), one)
})

test_that("a cis scan of both classes that stops keeps a readable summary of what it did", {
  f <- trans_fixture(p = 10, m = 80, seed = 15)
  cis <- suppressMessages(cis_window(f$genes, f$snps, 2e5))
  log <- new.env()
  x <- probe_matrix(f$x, log)
  scan <- function(file) {
    suppressMessages(scan_interactions(f$y, x, f$z, 0.2, cis = cis, trans_threshold = 0.05,
                                       file = file, memory_limit = limit_for_width(f, 9),
                                       progress = FALSE))
  }
  whole <- scan(withr::local_tempfile(fileext = ".tsv"))
  reads <- length(log$reads)
  # Fail at the last read: the summary holds the work before it.
  log$reads <- list()
  log$fail_after <- reads - 1L
  path <- withr::local_tempfile(fileext = ".tsv")
  expect_error(scan(path), "the disk went away")
  expect_warning(back <- read_scan(path), "holds an incomplete scan")
  part <- summary(back)
  expect_false(part$complete)
  expect_identical(names(part$classes), c("cis", "trans"))
  expect_lt(part$tests, summary(whole)$tests)
  expect_identical(part$classes$cis$tests + part$classes$trans$tests, part$tests)
  expect_identical(cis_genes(back)$gene, cis_genes(whole)$gene)
})

test_that("cis_genes() refuses results without gene-level summaries", {
  d <- api_data()
  full <- scan_interactions(d$y, d$x, d$z, 0.5, progress = FALSE)
  expect_error(cis_genes(full), "holds no per-gene results")
  expect_error(cis_genes(plain_table(full)), "carries no scan summary")
  expect_error(cis_genes(1:3), "carries no scan summary")
})
