#ifndef VINTOR_EIGENMT_H
#define VINTOR_EIGENMT_H

#include <cstddef>

// eigenMT's effective number of tests of a gene (Davis et al., "An
// efficient multiple-testing adjustment for eQTL studies that accounts for
// linkage disequilibrium between variants", AJHG 2016), as tensorQTL
// computes it. The gene's cis SNPs, in order of position, are cut into
// consecutive windows of `window` SNPs (the last one may be shorter). In
// each window every column is centred and scaled to unit variance (the
// variance divided by n; a column whose values are all equal stays all
// zeros); the window's n x p matrix X gives the Ledoit-Wolf shrunk
// covariance of scikit-learn's ledoit_wolf() (see eigenmt.cpp); and the
// window counts the fewest of that matrix's largest eigenvalues (negative
// ones taken as 0) whose sum reaches `variance` of the sum of all of them,
// or 0 when that sum is 0. The gene's count is the sum over its windows
// (callers that cut a gene's SNPs into runs of whole windows themselves add
// the counts of its runs, and take at least 1 for a gene with a SNP).
namespace vintor {

// The doubles of scratch effective_tests() needs for n samples and windows
// of at most `window` SNPs; growing with either.
std::size_t effective_tests_scratch(std::size_t n, std::size_t window);

// The count of the gene whose m SNPs are the columns of `genotypes`
// (column-major, n x m, finite), with `scratch` of at least
// effective_tests_scratch(n, min(window, m)) doubles. window >= 1 and
// 0 < variance <= 1. NaN when LAPACK fails on a window's eigenvalues.
double effective_tests(const double* genotypes, std::size_t n, std::size_t m,
                       std::size_t window, double variance, double* scratch);

// tests[k] = effective_tests() of the columns first[k] .. last[k]
// (0-based, inclusive; none when first[k] > last[k], giving 0) of the
// column-major `genotypes` with n rows, for each of `genes` genes. Genes go
// one at a time to whichever of up to `threads` threads (see team_size())
// is free; a gene's count does not depend on the team. Throws
// std::runtime_error when LAPACK fails on a window.
void effective_tests_of_genes(const double* genotypes, std::size_t n,
                              const std::ptrdiff_t* first, const std::ptrdiff_t* last,
                              std::size_t genes, std::size_t window, double variance,
                              int threads, double* tests);

}  // namespace vintor

#endif
