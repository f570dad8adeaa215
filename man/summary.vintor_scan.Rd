\name{summary.vintor_scan}
\alias{summary.vintor_scan}
\alias{plot.vintor_scan}
\alias{print.vintor_summary}
\alias{plot.vintor_summary}
\title{The summary of a whole scan: test count, inflation, QQ plot}
\description{
Every scan counts the p-value of every combination it tests, reported or not.
\code{summary()} of a result table gives the scan's summary; \code{plot()} draws
its QQ plot and the histogram of all its p-values.
}
\usage{
\method{summary}{vintor_scan}(object, ...)
\method{plot}{vintor_scan}(x, what = c("qq", "genome"), y_positions = NULL,
     x_positions = NULL, ...)
\method{print}{vintor_summary}(x, ...)
\method{plot}{vintor_summary}(x, ...)
}
\arguments{
\item{object, x}{A result table of \code{\link{scan_interactions}} or
  \code{\link{read_scan}} (class \code{vintor_scan}), or a scan's summary (class
  \code{vintor_summary}, as a file-only scan returns it).}
\item{what}{\code{"qq"}: the QQ plot and the histogram of all p-values;
  \code{"genome"}: the records along the genome (see Details).}
\item{y_positions, x_positions}{For \code{what = "genome"}: the positions of
  the genes and SNPs, as \code{\link{cis_window}()} takes them; a cis scan's
  table carries those of its records, which a table read back from a file does
  not.}
\item{...}{Further graphical parameters for the QQ plot or the genome plot.}
}
\details{
The summary is a list of class \code{vintor_summary}: \code{tests} (the
combinations with a p-value), \code{nan} (those without), \code{records} (the
combinations reported), \code{smallest_pvalue}, \code{df} (the residual degrees
of freedom of the scan's models; two values when some predictor columns lie in
the covariates' span), \code{lambda} (the genomic inflation factor: the median
\eqn{\chi^2_1} statistic of all p-values over its null median 0.455, as
\code{median(qchisq(p, 1, lower.tail = FALSE)) / qchisq(0.5, 1)}; exact when the
table holds every p-value of the scan, as a report-all scan's does, else from
the histogram, with the middle p-values placed within their bins, which are
0.01 wide in \eqn{-\log_{10} p} around the median), \code{edges} (upper ends of
the bins in \eqn{-\log_{10} p}), \code{counts} (the combinations in each bin, the
last bin holding \eqn{p = 0}), \code{classes} (in a scan of cis and trans pairs,
the summaries of each, \code{cis} and \code{trans}, with the same fields),
\code{genes} (in a cis scan, the gene table \code{\link{cis_genes}()} reads) and \code{complete} (\code{FALSE} for a scan that
stopped early, whose counts are those of the work finished); a file-only scan's
summary also has \code{file}.

The QQ plot shows observed against expected \eqn{-\log_{10} p} of all p-values:
each bin of the histogram as a grey point at its middle rank, the reported
records (of a table) in red on top, and the diagonal; each axis runs to its
own largest value, and the test count and \code{lambda} are under the title.
The histogram shows all p-values in 20 bins of width 0.05. In a scan of cis
and trans pairs the QQ plot has a layer per class (cis in blue, trans in grey
and red) and names each class's test count and \code{lambda}.

\code{what = "genome"} draws each record at its SNP's position (x axis)
against its gene's start (y axis), the chromosomes laid end to end in natural
order (1, 2, \ldots, X, Y, MT, then others by name) with their boundaries, cis
records in red and trans (or all records of a scan without classes) in blue,
the point size growing with \eqn{-\log_{10} p}; cis records lie on the
diagonal. A table without records draws the empty genome.
}
\value{
\code{summary()}: the scan's summary. \code{plot()} and \code{print()}: their
argument, invisibly.
}
\seealso{\code{\link{scan_interactions}} (The whole scan), \code{\link{read_scan}}}
\examples{
set.seed(1)
y <- matrix(rnorm(2000), 50, dimnames = list(NULL, paste0("g", 1:40)))
x <- matrix(rbinom(2500, 2, 0.3), 50, dimnames = list(NULL, paste0("snp", 1:50)))
z <- cbind(env = rnorm(50))
hits <- scan_interactions(y, x, z, pvalue_threshold = 0.01, fdr = TRUE, threads = 1)
attr(hits, "tests")
summary(hits)
plot(hits)
}
