\name{named_matrix}
\alias{named_matrix}
\title{Name the rows and columns of a matrix-like input}
\description{
Gives a matrix-like object that has no names of its own, such as a
\pkg{bigstatsr} \code{FBM}, row names (sample IDs) and column names (SNP or
gene IDs), so that \code{\link{scan_interactions}} checks its samples against
the other inputs and its records carry the real names.
}
\usage{
named_matrix(x, rownames = NULL, colnames = NULL)
}
\arguments{
\item{x}{A matrix or a matrix-like object: anything with two \code{dim()} and a
  \code{[} method that returns blocks of rows and columns (an \code{FBM}, a
  \code{BEDMatrix}, another \code{named_matrix}).}
\item{rownames, colnames}{\code{NULL}, or one name for every row (column) of
  \code{x}: a character vector, or numbers or a factor, taken as text. Missing
  names are refused. \code{NULL} keeps the names that \code{x} has (none for an
  \code{FBM}).}
}
\details{
The result holds \code{x} and the names, and is read through \code{x}: its
\code{dim()} is that of \code{x}, \code{dimnames()} gives the names, and
\code{m[i, j]} reads the rows \code{i} and columns \code{j} from \code{x} (by
position, by name, by negative or logical index, as for a matrix; with
\code{drop} as for a matrix) and names them. \code{as.matrix()} reads it whole.
Nothing of \code{x} is copied or changed: an \code{FBM} is a reference, so
names set on the object itself would be shared by all its copies, and
\code{named_matrix()} leaves it as it is.

\code{scan_interactions()} reads a \code{named_matrix} block by block like any
matrix-like input; a sharded scan reopens its file on the workers (for an
\code{FBM} or a \code{BEDMatrix}) and names it the same way, so that its records
are those of the scan on one machine.
}
\value{
An object of class \code{vintor_named_matrix}.
}
\seealso{\code{\link{scan_interactions}} (Genotype files and other matrix-like
inputs)}
\examples{
m <- matrix(rbinom(40, 2, 0.3), 10)
g <- named_matrix(m, paste0("S", 1:10), paste0("rs", 1:4))
g[1:3, c("rs2", "rs4")]

if (requireNamespace("bigstatsr", quietly = TRUE)) {
  fbm <- bigstatsr::FBM(10, 4, init = m, backingfile = tempfile())
  genotypes <- named_matrix(fbm, paste0("S", 1:10), paste0("rs", 1:4))
  y <- matrix(rnorm(20), 10, dimnames = list(paste0("S", 1:10), c("gene1", "gene2")))
  scan_interactions(y, genotypes, cbind(env = rnorm(10)), pvalue_threshold = 1,
                    threads = 1)
}
}
