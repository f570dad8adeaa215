\name{combine_scans}
\alias{combine_scans}
\title{Merge the results of several scans}
\description{
Stacks the result tables of several scans, for instance of scans over different
sets of responses, or of files read back with \code{\link{read_scan}}.
}
\usage{
combine_scans(...)
}
\arguments{
\item{...}{Result tables, as \code{\link{scan_interactions}} and
  \code{\link{read_scan}} return them, or a single list of them. \code{NULL}
  entries are dropped.}
}
\details{
Every table must have the same four titles. The rows of the first table come
first, then those of the second, and so on, each in its own order.
}
\value{
A result table: the three character name columns and the double column
\code{pvalue}.
}
\seealso{\code{\link{scan_interactions}}, \code{\link{read_scan}}}
\examples{
set.seed(1)
y <- matrix(rnorm(100), 20, dimnames = list(NULL, paste0("g", 1:5)))
x <- matrix(rbinom(60, 2, 0.5), 20, dimnames = list(NULL, paste0("snp", 1:3)))
z <- cbind(env = rnorm(20))
parts <- lapply(list(1:2, 3:5), function(genes)
  scan_interactions(y[, genes, drop = FALSE], x, z, pvalue_threshold = 0.2, threads = 1))
combine_scans(parts)
}
