\name{read_scan}
\alias{read_scan}
\title{Read a result file back}
\description{
Reads a result file that \code{\link{scan_interactions}} wrote into a data frame
of the same form as its returned table.
}
\usage{
read_scan(file, fdr = FALSE)
}
\arguments{
\item{file}{Path of the result file, plain or gzip-compressed (recognised by
  its content, whatever its name).}
\item{fdr}{Add the column \code{fdr}, the Benjamini-Hochberg value of each
  record against the scan's test count, from the summary beside the file; an
  error when there is none.}
}
\details{
The file is read with \code{data.table::fread}: a million lines take about a
third of a second. Names are taken exactly as written: no quoting, no comments,
and \code{"NA"} or \code{"1e5"} are names like any other. Every p-value reads back
as the very double that was written; missing p-values (\code{nan} in the file)
become \code{NaN}. A name that held a tab or a line feed when the file was
written makes its line unreadable, and the file is refused, as is a line with
another number of fields. A gzip file whose writer was stopped before it closed
the file is read up to the last chunk the scan flushed. A record is never
returned in part: a last line without its line feed, as a killed process or a
full disk can leave it, is left out, with a warning.

When the scan's summary lies beside the file (\code{<file>.summary}, written
when the scan finished or stopped), it is restored onto the table: the class
\code{vintor_scan} and the attributes \code{"tests"} and \code{"summary"}, as
\code{scan_interactions()} returned them. \code{read_scan()} warns when the
summary says that the scan stopped before it finished (an interrupt or an
error: \code{complete} is \code{FALSE}, and the counts are those of the work
finished), when the file holds another number of records than the summary
says, and when there is no summary at all: every scan writes one, so a file
without it was written by a process that was killed, or by other means.
}
\value{
A data frame with the three character name columns and the double column
\code{pvalue} (and the statistics columns when the file has them), titled as in
the file's header; a \code{vintor_scan} with the scan's summary when it lies
beside the file.
}
\seealso{\code{\link{scan_interactions}}, \code{\link{combine_scans}}}
\examples{
set.seed(1)
y <- matrix(rnorm(40), 20, dimnames = list(NULL, c("g1", "g2")))
x <- matrix(rbinom(60, 2, 0.5), 20, dimnames = list(NULL, paste0("snp", 1:3)))
z <- cbind(env = rnorm(20))
path <- tempfile(fileext = ".tsv")
scan_interactions(y, x, z, pvalue_threshold = 0.5, file = path, threads = 1)
read_scan(path)
}
