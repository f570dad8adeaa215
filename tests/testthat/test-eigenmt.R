# eigenMT's effective number of tests, against a literal R reading of its
# definition: each window's columns centred and scaled (a column of equal
# values to zeros), scikit-learn's Ledoit-Wolf shrunk covariance, its
# eigenvalues and the count that reaches the share `variance` of them.

literal_standardise <- function(g) {
  apply(g, 2, function(v) {
    if (all(v == v[1])) return(rep(0, length(v)))
    centred <- v - mean(v)
    centred / sqrt(mean(centred^2))
  })
}

literal_ledoit_wolf <- function(X) {
  n <- nrow(X)
  p <- ncol(X)
  S <- crossprod(X) / n
  mu <- sum(diag(S)) / p
  delta_ <- sum(crossprod(X)^2) / n^2
  beta_ <- sum(crossprod(X^2))
  beta <- (beta_ / n - delta_) / (p * n)
  delta <- (delta_ - 2 * mu * sum(diag(S)) + p * mu^2) / p
  beta <- min(beta, delta)
  shrinkage <- if (beta == 0) 0 else beta / delta
  (1 - shrinkage) * S + shrinkage * mu * diag(p)
}

# A window's count, and how far the shares of its eigenvalues around the
# count lie from `variance`: a fixture whose margin is within rounding
# would compare rounding errors.
literal_window <- function(X, variance) {
  values <- eigen(literal_ledoit_wolf(X), symmetric = TRUE, only.values = TRUE)$values
  values <- pmax(values, 0)
  if (sum(values) == 0) return(c(count = 0, margin = Inf))
  share <- cumsum(values) / sum(values)
  count <- which(share >= variance)[1]
  before <- if (count > 1) variance - share[count - 1] else Inf
  c(count = count, margin = min(share[count] - variance, before))
}

literal_effective_tests <- function(g, window = 200, variance = 0.99) {
  if (ncol(g) == 0) return(c(count = 0, margin = Inf))
  windows <- sapply(seq(1, ncol(g), by = window), function(start) {
    columns <- start:min(start + window - 1, ncol(g))
    literal_window(literal_standardise(g[, columns, drop = FALSE]), variance)
  })
  c(count = max(1, sum(windows["count", ])), margin = min(windows["margin", ]))
}

# Genotypes 0/1/2 of n samples in LD blocks of the given sizes: each
# haplotype of a block thresholds normals that share one factor, with
# weight rho, at allele frequencies between 0.1 and 0.5.
ld_genotypes <- function(n, blocks, rho = 0.95) {
  do.call(cbind, lapply(blocks, function(size) {
    haplotype <- function() {
      shared <- rnorm(n)
      cuts <- qnorm(runif(size, 0.1, 0.5))
      sapply(cuts, function(cut) sqrt(rho) * shared + sqrt(1 - rho) * rnorm(n) < cut)
    }
    (haplotype() + haplotype()) * 1
  }))
}

effective_tests <- function(...) internal("gene_effective_tests")(...)

test_that("a gene's count is the literal count, across window cuts and degenerate columns", {
  set.seed(11)
  blocks <- ld_genotypes(150, c(20, 5, 40, 1, 14))
  independent <- matrix(rbinom(300 * 40, 2, 0.3), 300)
  duplicated <- ld_genotypes(100, c(6, 6))[, rep(1:12, each = 3)]
  # 0.1 has no exact mean over 70 values in double sums: the column must
  # still count as constant, not as unit-variance noise.
  constant <- cbind(ld_genotypes(70, c(10, 10)), 0, 2, 0.1)[, c(21, 1:7, 22, 8:20, 23)]
  dosages <- ld_genotypes(120, c(15, 25)) + matrix(runif(120 * 40, -0.2, 0.2), 120)
  cases <- list(
    list(name = "LD blocks", g = blocks),
    list(name = "independent SNPs", g = independent),
    list(name = "duplicated columns", g = duplicated),
    list(name = "constant columns", g = constant),
    list(name = "dosages", g = pmin(pmax(dosages, 0), 2)),
    list(name = "one SNP", g = blocks[, 3, drop = FALSE]),
    list(name = "only constant SNPs", g = matrix(1, 50, 7)),
    list(name = "p > n", g = ld_genotypes(30, c(40, 30, 30))),
    list(name = "m = 200", g = ld_genotypes(220, rep(25, 8))),
    list(name = "m = 201", g = ld_genotypes(220, c(rep(25, 8), 1))),
    list(name = "m = 450", g = ld_genotypes(260, c(rep(30, 14), 10))),
    # The first window all constant counts 0, the gene its second window.
    list(name = "a constant window", g = cbind(matrix(2, 40, 200), ld_genotypes(40, 12))),
    list(name = "window 16, variance 0.9", g = ld_genotypes(90, c(10, 30, 9)), window = 16L,
         variance = 0.9)
  )
  for (case in cases) {
    window <- if (is.null(case$window)) 200L else case$window
    variance <- if (is.null(case$variance)) 0.99 else case$variance
    literal <- literal_effective_tests(case$g, window, variance)
    expect_gt(literal[["margin"]], 1e-9, label = case$name)
    expect_identical(effective_tests(case$g, 1L, ncol(case$g), window, variance),
                     literal[["count"]], label = case$name)
  }
})

test_that("genes take their own runs of one matrix, on any team", {
  set.seed(12)
  g <- ld_genotypes(80, c(30, 12, 60, 8, 45, 20, 35))
  # Overlapping runs, a run of one column, empty runs (anywhere, even past
  # the last column) and the whole matrix.
  first <- c(1L, 20L, 35L, 100L, 31L, 211L, 150L, 1L, 90L)
  last <- c(40L, 60L, 35L, 99L, 210L, 210L, 140L, 210L, 200L)
  literal <- mapply(function(a, b) {
    columns <- if (a <= b) a:b else integer(0)
    literal_effective_tests(g[, columns, drop = FALSE])
  }, first, last)
  expect_true(all(literal["margin", ] > 1e-9))
  expect_identical(effective_tests(g, first, last), literal["count", ])
  # More genes than threads, of many sizes: the same counts on every team.
  starts <- rep(seq(1L, 200L, by = 7L), 2)
  ends <- pmin(starts + rep(c(3L, 120L), each = length(starts) / 2), ncol(g))
  counts <- effective_tests(g, starts, ends, threads = 1L)
  for (threads in c(2L, 4L))
    expect_identical(effective_tests(g, starts, ends, threads = threads), counts)
})

test_that("bad genotypes, runs, windows and shares are refused", {
  g <- matrix(c(0, 1, 2, 1, 0, 2, 2, 1), 4)
  refused <- function(..., message) {
    expect_error(effective_tests(...), message, fixed = TRUE)
  }
  missing <- "the genotypes must be finite: impute missing values first"
  for (bad in c(NA, NaN, Inf)) refused(replace(g, 6, bad), 1L, 2L, message = missing)
  refused(g, c(1L, 2L), c(2L, 3L), message = "gene 2's columns 2 .. 3 are not among the 2 columns")
  refused(g, 0L, 1L, message = "gene 1's columns 0 .. 1 are not among the 2 columns")
  refused(g, 1L, NA, message = "first and last must not be NA")
  refused(g, 1:2, 2L, message = "first and last must give one run of columns per gene")
  for (window in list(0L, -3L, NA))
    refused(g, 1L, 2L, window = window, message = "window must be at least 1")
  for (variance in list(0, -0.5, 1.01, NA, NaN))
    refused(g, 1L, 2L, variance = variance, message = "variance must be in (0, 1]")
  # The ends of the ranges are accepted.
  expect_identical(effective_tests(g, 1L, 2L, window = 1L, variance = 1), 2)
})

test_that("a cis scan counts each gene's cis SNPs in position order, however they are read", {
  set.seed(21)
  n <- 80
  x <- ld_genotypes(n, rep(c(30, 12, 60, 3), 6))
  m <- ncol(x)
  colnames(x) <- paste0("s", seq_len(m))
  x[sample(length(x), 40)] <- NA
  y <- matrix(rnorm(n * 6), n, dimnames = list(NULL, paste0("g", 1:6)))
  z <- cbind(e = rnorm(n))
  snps <- data.frame(id = colnames(x), chr = rep(c("1", "2"), length.out = m),
                     pos = round(runif(m, 1, 2e6)))
  genes <- data.frame(id = colnames(y), chr = c("1", "1", "2", "2", "2", "3"),
                      start = c(2e5, 1.2e6, 3e5, 3.5e5, 1.6e6, 1e5))
  genes$end <- genes$start + 1e4
  window <- 4e5
  imputed <- apply(x, 2, function(v) replace(v, is.na(v), mean(v, na.rm = TRUE)))
  expected <- vapply(seq_len(nrow(genes)), function(k) {
    cis <- which(snps$chr == genes$chr[k] &
                   pmax(genes$start[k] - snps$pos, snps$pos - genes$end[k], 0) <= window)
    if (!length(cis)) return(NA_real_)
    counted <- literal_effective_tests(imputed[, cis[order(snps$pos[cis])], drop = FALSE])
    expect_gt(counted[["margin"]], 1e-8)
    counted[["count"]]
  }, numeric(1))
  expect_true(all(table(snps$chr) > 200))
  cis <- suppressMessages(cis_window(genes, snps, window))
  scan <- function(...) {
    suppressMessages(scan_interactions(y, x, z, 1e-3, cis = cis, progress = FALSE, ...))
  }
  genes_table <- cis_genes(scan(threads = 3, eigenmt = TRUE))
  expect_identical(genes_table$tests_eff, expected[match(genes_table$gene, genes$id)])
  expect_identical(genes_table$pvalue_eigenmt,
                   pmin(1, genes_table$pvalue * genes_table$tests_eff))
  # Read in runs shorter than a window, and of a few windows.
  located <- internal("cis_columns")(cis, colnames(y), colnames(x))
  input <- internal("scan_input")(x, "x")
  for (width in c(70L, 450L))
    expect_identical(internal("cis_effective_tests")(input, seq_len(m), located, n, 2L, width),
                     expected[located$y_order], info = width)
  expect_message(without <- cis_genes(scan()), "run it with `eigenmt = TRUE`")
  expect_true(all(is.na(without$tests_eff) & is.na(without$qvalue)))
  # A gene's SNPs are those the allele filters leave tested.
  frequency <- colMeans(x, na.rm = TRUE) / 2
  maf <- pmin(frequency, 1 - frequency)
  floor <- sort(maf)[m %/% 3]
  kept <- maf >= floor
  expected_kept <- vapply(seq_len(nrow(genes)), function(k) {
    cis <- which(kept & snps$chr == genes$chr[k] &
                   pmax(genes$start[k] - snps$pos, snps$pos - genes$end[k], 0) <= window)
    if (!length(cis)) return(NA_real_)
    literal_effective_tests(imputed[, cis[order(snps$pos[cis])], drop = FALSE])[["count"]]
  }, numeric(1))
  filtered <- cis_genes(scan(threads = 2, eigenmt = TRUE, min_maf = floor))
  expect_identical(filtered$tests_eff, expected_kept[match(filtered$gene, genes$id)])
  expect_true(all(filtered$tests <= genes_table$tests))
  expect_lt(sum(filtered$tests), sum(genes_table$tests))
})
