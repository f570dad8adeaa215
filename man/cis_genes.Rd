\name{cis_genes}
\alias{cis_genes}
\title{Gene-level results of a cis scan, with eigenMT}
\description{
Which genes have a significant cis interaction, corrected for the many
correlated SNPs each gene is tested against: one row per gene with its best
combination over all its cis SNPs and environments, its number of cis tests,
eigenMT's effective number of tests, the eigenMT p-value and its
Benjamini-Hochberg q-value across genes, as tensorQTL reports them for
interactions.
}
\usage{
cis_genes(result)
}
\arguments{
\item{result}{What a cis scan (\code{\link{scan_interactions}()} with
  \code{cis}) returns: its table, its summary (\code{return_table = FALSE}),
  a file read back with \code{\link{read_scan}()} (the per-gene results are in
  the file's summary), or \code{\link{combine_scans}()} of such tables.}
}
\details{
The scan keeps, per gene, the combination of its smallest p-value over all
its cis tests, also those not reported under the threshold (tracked natively
as the cells are computed, with the same p-value bit for bit as a scan that
reports every combination; the first in the scan's order on a tie), and its
number of tests (its cis combinations with a p-value).

eigenMT (Davis et al., An efficient multiple-testing adjustment for eQTL
studies that accounts for linkage disequilibrium between variants,
\emph{American Journal of Human Genetics} 98, 2016) estimates the number of
independent tests among a gene's cis SNPs, as tensorQTL computes it: the
gene's cis SNPs in order of position (missing genotypes imputed with the
SNP's mean) are cut into consecutive windows of 200 SNPs from its first; in
each window every SNP is centred and scaled to unit variance (a SNP without
variation to zeros), the window's Ledoit-Wolf shrunk covariance is taken
(the standard estimator of the shrinkage, as scikit-learn's
\code{ledoit_wolf()}), and the window counts the fewest of its largest
eigenvalues that together reach 99\% of their sum. The gene's
\code{tests_eff} is the sum over its windows, at least 1. It is computed once
per gene (not per environment), natively and on the scan's threads, after the
scan, reading the SNPs that lie in some window once more, when the scan is
run with \code{scan_interactions(..., eigenmt = TRUE)}; without it
\code{tests_eff}, \code{pvalue_eigenmt} and \code{qvalue} are \code{NA}, and
\code{cis_genes()} says so.

\code{tests_eff} counts SNPs: with several environments, the gene's best
p-value is the best over its environments too, which eigenMT's p-value does
not correct for (as tensorQTL's, which tests one interaction).

\code{combine_scans()} of scans of disjoint genes keeps each gene's values;
for scans that split a gene's SNPs it takes the gene's best combination of all
and adds the test counts and effective tests of its parts (eigenMT's windows
then restart in each part).
}
\value{
A data frame with one row per gene of the scan: \code{gene}; the SNP and the
environment of its best combination (titled as the table's second and third
columns, \code{x} and \code{z} by default); \code{pvalue}; with
\code{statistics = TRUE}, \code{beta} and \code{se} of that combination;
\code{tests}; \code{tests_eff}; \code{pvalue_eigenmt}, \code{min(1, pvalue *
tests_eff)}; and \code{qvalue}, \code{p.adjust(pvalue_eigenmt, "BH")} across
the genes with a p-value. A gene without any cis test has \code{tests = 0} and
\code{NA} elsewhere.
}
\seealso{\code{\link{cis_window}}, \code{\link{scan_interactions}} (cis scans)}
\examples{
set.seed(1)
y <- matrix(rnorm(50 * 20), 50, dimnames = list(NULL, paste0("g", 1:20)))
x <- matrix(rbinom(50 * 300, 2, 0.3), 50, dimnames = list(NULL, paste0("s", 1:300)))
z <- cbind(env = rnorm(50))
genes <- data.frame(id = colnames(y), chr = 1, start = 1:20 * 5e4)
genes$end <- genes$start + 1e4
snps <- data.frame(id = colnames(x), chr = 1, pos = sort(sample(1e6, 300)))
hits <- scan_interactions(y, x, z, 1e-3, cis = cis_window(genes, snps, 1e5),
                          eigenmt = TRUE, threads = 1)
head(cis_genes(hits))
}
