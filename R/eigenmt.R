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
gene_effective_tests <- function(genotypes, first, last, window = 200L, variance = 0.99,
                                 threads = 1L) {
  native_effective_tests(genotypes, first, last, window, variance, threads)
}
