\name{pgen_matrix}
\alias{pgen_matrix}
\alias{pgen_positions}
\title{Read a PLINK 2 .pgen file as a matrix-like input}
\description{
Opens a PLINK 2 \code{.pgen} file with its \code{.pvar} and \code{.psam}
through the \pkg{pgenlibr} package, as a matrix of samples (rows) by
variants (columns) that \code{\link{scan_interactions}} reads a block of
variants at a time: imputed dosages, or hard calls.
}
\usage{
pgen_matrix(path, dosages = TRUE)

pgen_positions(x)
}
\arguments{
\item{path}{The path of the \code{.pgen} file, or the same without
  \code{.pgen} (PLINK's \code{--pfile} prefix). The \code{.pvar} and
  \code{.psam} must lie beside it under the same name; PLINK 1's \code{.bim}
  and \code{.fam} are taken in their place when they are missing.}
\item{dosages}{\code{TRUE} for the dosages of the ALT allele (numbers in
  [0, 2], as the file stores them), \code{FALSE} for its hard calls (0, 1 or
  2, missing where the file has none, as where a dosage lies too far from a
  whole call for PLINK 2 to make one).}
\item{x}{An object made by \code{pgen_matrix()}.}
}
\details{
The rows are named by the samples' IDs, \code{FID_IID} where the
\code{.psam} has FIDs (a \code{.fam} always has), as \code{BEDMatrix} names
the rows of a \code{.bed}, else the IIDs; \code{scan_interactions()} matches
\code{FID_IID} with the IID alone in the other inputs. The columns are named
by the variants' IDs in the \code{.pvar}. \code{dim()}, \code{dimnames()} and
\code{m[i, j]} (by position, name or logical index; rows are picked from the
variants read) work as for a matrix, and \code{as.matrix()} reads the file
whole. A dosage, or a hard call, that the file lacks is \code{NA}. The
values are those that \pkg{pgenlibr} reads (the first ALT allele of a
multiallelic variant), so a scan of a \code{pgen_matrix} gives bit for bit
the records of the same matrix held in memory.

Opening reads the \code{.psam} and the \code{.pvar} (plain text: a
\code{.pvar.zst} must be decompressed first) and refuses files that are
missing, that are not a \code{.pgen}, or whose samples or variants are not
those of the \code{.pgen}. A \code{pgen_matrix} saved and restored, or sent
to another R process, opens its file again where it is read; a sharded scan
(\code{shards} of \code{\link{scan_interactions}}) reopens it by its path in
each worker, which must see the same path.

\code{pgen_positions()} gives the variants' positions from the \code{.pvar}
as a data frame of \code{id}, \code{chr} and \code{pos}, the
\code{x_positions} of \code{\link{cis_window}}, which also takes the
\code{pgen_matrix} itself.
}
\value{
\code{pgen_matrix()}: an object of class \code{vintor_pgen_matrix}.
\code{pgen_positions()}: a data frame, one row per variant in the file's order.
}
\seealso{\code{\link{scan_interactions}} (Genotype files and other
matrix-like inputs), \code{\link{cis_window}}}
\examples{
\dontrun{
genotypes <- pgen_matrix("imputed.pgen")
window <- cis_window(genes, genotypes, window = 1e6)
scan_interactions(expression, genotypes, environment, cis = window)
}
}
