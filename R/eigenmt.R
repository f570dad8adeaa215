# eigenMT's effective number of tests of each gene's cis SNPs (Davis et al.,
# "An efficient multiple-testing adjustment for eQTL studies that accounts
# for linkage disequilibrium between variants", AJHG 2016), as tensorQTL
# computes it: gene k's SNPs are the columns first[k] .. last[k] of
# `genotypes` (samples x SNPs in order of position, imputed; none when
# first[k] > last[k]). They are cut into consecutive windows of `window`
# SNPs, the last one possibly shorter. In each window every column is
# centred and scaled to unit variance (divided by n; a column whose values
# are all equal stays zeros), the window's Ledoit-Wolf shrunk covariance is
# taken as scikit-learn's ledoit_wolf() takes it, and the window counts the
# fewest of its largest eigenvalues (negative ones as 0) whose sum reaches
# `variance` of their total, 0 when the total is 0. A gene's count is the
# sum over its windows, at least 1 when it has a SNP, so that eigenMT's
# gene p-value min(1, p * tests) is never 0; 0 for a gene without SNPs.
gene_effective_tests <- function(genotypes, first, last, window = eigenmt_window,
                                 variance = eigenmt_variance, threads = 1L) {
  tests <- native_effective_tests(genotypes, first, last, window, variance, threads)
  ifelse(last >= first, pmax(tests, 1), 0)
}

# Per gene of a cis scan (`cis` as cis_columns() makes it, its genes in
# their order along the genome), eigenMT's effective number of tests of its
# cis SNPs among the columns `columns` of the scanned predictor `scanned`:
# the gene's cis SNPs in order of position, cut into windows of
# eigenmt_window from its first, each counted by the native routine, summed
# and at least 1; NA for a gene without cis SNPs. The SNPs that lie in some
# window are read once more, in runs of `width` of them along the genome
# (about cis_read_bytes), each with the SNPs of the run before that its
# windows begin in, prepared with missing values imputed.
cis_effective_tests <- function(scanned, columns, cis, n, threads,
                                width = max(4L * eigenmt_window, floor(cis_read_bytes / (8 * n)))) {
  order <- integer()
  gene_first <- gene_last <- rep(NA_integer_, length(cis$genes$start))
  for (runs in chromosome_runs(cis, columns)) {
    meets <- runs$hi >= runs$lo
    gene_first[runs$genes[meets]] <- length(order) + runs$lo[meets]
    gene_last[runs$genes[meets]] <- length(order) + runs$hi[meets]
    order <- c(order, runs$snps)
  }
  genes <- which(!is.na(gene_first))
  tests <- rep(NA_real_, length(gene_first))
  if (!length(genes)) return(tests)
  # Only the SNPs in some window are read: each gene's SNPs stay a run.
  starts <- gene_first[genes]
  ends <- gene_last[genes]
  coverage <- cumsum(tabulate(starts, length(order) + 1L) - tabulate(ends + 1L, length(order) + 1L))
  covered <- coverage[seq_along(order)] > 0
  rank <- cumsum(covered)
  order <- order[covered]
  starts <- rank[starts]
  ends <- rank[ends]
  # The windows: per gene, runs of eigenmt_window of its SNPs.
  counts <- ceiling((ends - starts + 1) / eigenmt_window)
  owner <- rep(genes, counts)
  window_first <- rep(starts, counts) + eigenmt_window * (sequence(counts) - 1L)
  window_last <- pmin(window_first + eigenmt_window - 1L, rep(ends, counts))
  counted <- numeric(length(owner))
  for (a in seq.int(1L, length(order), by = width)) {
    b <- min(a + width - 1L, length(order))
    windows <- which(window_last >= a & window_last <= b)
    if (!length(windows)) next
    from <- min(window_first[windows])
    read <- prepare_for_model(scanned, TRUE, TRUE, NULL, columns[order[from:b]], threads,
                              names = FALSE)$centred
    counted[windows] <- native_effective_tests(read[, seq_len(b - from + 1L), drop = FALSE],
                                               window_first[windows] - from + 1L,
                                               window_last[windows] - from + 1L,
                                               eigenmt_window, eigenmt_variance, threads)
  }
  tests[genes] <- pmax(1, as.double(tapply(counted, factor(owner, genes), sum)))
  tests
}

# eigenMT's windows of SNPs and the share of the variance their eigenvalues
# explain, as tensorQTL takes them.
eigenmt_window <- 200L
eigenmt_variance <- 0.99
