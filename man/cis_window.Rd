\name{cis_window}
\alias{cis_window}
\title{A cis window: the gene and SNP pairs near each other}
\description{
Describes which pairs of a response column (a gene) and a column of \code{x}
(a SNP) a cis scan tests: those on the same chromosome whose distance is at
most \code{window} base pairs, as MatrixEQTL's \code{cisDist} counts it. Pass
the result as \code{cis} to \code{\link{scan_interactions}()}.
}
\usage{
cis_window(y_positions, x_positions, window = 1e6)
}
\arguments{
\item{y_positions}{A data frame whose first four columns are, in this order,
  the ids of the genes (the column names of \code{y}), their chromosomes, and
  their start and end positions (MatrixEQTL's \code{genepos}). A gene with
  start = end is a point.}
\item{x_positions}{A data frame whose first three columns are the ids of the
  SNPs (the column names of \code{x}), their chromosomes and positions
  (MatrixEQTL's \code{snpspos}), or a \code{\link{pgen_matrix}}, whose
  \code{.pvar} gives them (see \code{\link{pgen_positions}}).}
\item{window}{The largest distance in base pairs, at least 0; \code{Inf} pairs
  every gene with every SNP of its chromosome.}
}
\details{
A SNP at position \code{p} is at distance 0 from a gene that spans
\code{[start, end]} when \code{start <= p <= end}, and otherwise at the distance
to the nearer end; it is cis when that distance is at most \code{window}
(inclusive). Chromosome names are compared without a leading \code{"chr"} (in
any case), so \code{"chr1"} and \code{1} are one chromosome, and PLINK's
numbers are the names they stand for: \code{23} is \code{X}, \code{24} is
\code{Y} and \code{26} is \code{MT} (as is \code{M}), in any case.
\code{25} (\code{XY}), PLINK's pseudo-autosomal part of X, whose positions are
X's, is \code{X}, so that genes of that part on \code{"chrX"} meet its SNPs.

Ids must be unique and every field present; positions must be finite numbers
(a factor or text column is refused: convert it first). Tables that share no
chromosome at all are refused, as they would silently give no cis pair; when
only some chromosomes of the genes have no SNP (or of the SNPs no gene), a
message names them. Rows
for ids that are not columns of the scanned data are ignored; the scan refuses
columns of \code{y} or \code{x} without a row, with their count. Column names
of a \code{BEDMatrix} carry the counted allele (\code{rs1_A}); a column name
that matches no id also matches the id before its last \code{_}.
}
\value{
An object of class \code{vintor_cis_window}: a list of the two tables
(\code{genes}, \code{snps}, chromosomes named as they are compared) and the
\code{window}. A scan checks a window again where it uses it, so an object
edited by hand is refused as its tables would be.
}
\seealso{
\code{\link{scan_interactions}}, whose section cis scans says how the scan
uses it and how to run trans scans.
}
\examples{
set.seed(1)
n <- 60
genes <- data.frame(id = c("gene1", "gene2"), chr = "chr1",
                    start = c(10000, 500000), end = c(12000, 520000))
snps <- data.frame(id = paste0("snp", 1:6), chr = 1,
                   pos = c(1000, 11000, 300000, 900000, 1400000, 2000000))
y <- matrix(rnorm(n * 2), n, dimnames = list(NULL, genes$id))
x <- matrix(rbinom(n * 6, 2, 0.3), n, dimnames = list(NULL, snps$id))
z <- cbind(age = rnorm(n, 50, 10))
window <- cis_window(genes, snps, window = 5e5)
window
# gene1 against snp1 to snp3, gene2 against snp1 to snp4:
scan_interactions(y, x, z, pvalue_threshold = NA, cis = window, threads = 2)
}
