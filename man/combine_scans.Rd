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
Every table must have the same titles (an error names the first that
differs, or the column that one table lacks, such as \code{fdr}). The scans
must be of different combinations: tables that hold the same combination (of
the three names) are refused, naming the first, since its records and tests
would be counted twice and the test counts cannot be mended from the records.
The rows of the first table come
first, then those of the second, and so on, each in its own order; optional
numeric columns (\code{beta}, \code{se}, \code{t}) are bound by name. When every
table carries its scan's summary, the summaries are merged (test counts,
\code{NaN} counts, records and histograms summed, the smallest p-value of all)
and an \code{fdr} column is recomputed against the summed test count: combine
the tables of scans of disjoint combinations (for instance of different
responses), not pieces of one table, whose summaries are those of the whole
scan each.
}
\value{
A result table: the three character name columns, the double column
\code{pvalue} and the tables' other numeric columns; a \code{vintor_scan} with
the merged summary when every table had one.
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
