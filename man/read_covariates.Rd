\name{read_covariates}
\alias{read_covariates}
\title{Read a covariates file}
\description{
Reads covariates in the layout of tensorQTL and MatrixEQTL, one row per
covariate and one column per sample, into the \code{covariates} of
\code{\link{scan_interactions}()}: one row per sample.
}
\usage{
read_covariates(path)
}
\arguments{
\item{path}{The file, plain or gzip-compressed, tab-separated. Its header row
  holds any name in its first cell and then one sample ID per column; each
  further row holds a covariate's name and then its value for every sample.}
}
\details{
The file is read with \code{data.table::fread}. A covariate whose every value
is a number (or missing: \code{NA} or empty) becomes a numeric column; any
other becomes a character column, which a scan expands as a factor. Empty or
repeated covariate names or sample IDs, and rows of a length other than the
header's, are refused.
}
\value{
A data frame with one row per sample (row names the sample IDs, in the file's
order) and one column per covariate, named as in the file.
}
\seealso{\code{\link{read_phenotypes}}, \code{\link{scan_interactions}}}
\examples{
path <- tempfile(fileext = ".txt")
writeLines(c("id\tS1\tS2\tS3",
             "age\t34\t51\t47",
             "sex\tF\tM\tF",
             "PC1\t0.12\t-0.4\t0.05"), path)
read_covariates(path)
}
