\docType{package}
\name{vintor-package}
\alias{vintor}
\alias{vintor-package}
\title{vintor: fast exact scans of interaction models}
\description{
Tests the interaction term of \code{y ~ x + z + x:z} for every combination of a
column of a response matrix and a column of each of two predictor matrices, for
instance genes x SNPs x environments, and reports the interaction p-values,
which equal those of \code{lm()}. The work runs on all cores with bounded
memory.
}
\details{
\describe{
\item{\code{\link{scan_interactions}}}{runs a scan: returns a table, writes a
  result file, or both.}
\item{\code{\link{read_scan}}}{reads a result file back.}
\item{\code{\link{combine_scans}}}{merges the tables of several scans.}
\item{\code{\link{named_matrix}}}{names the rows and columns of a matrix-like
  input, such as a file-backed \code{FBM}.}
\item{\code{\link{read_phenotypes}}, \code{\link{read_covariates}}}{read the
  phenotype BED and covariates files of eQTL pipelines.}
}
The program \code{system.file("bin", "vintor", package = "vintor")} runs a scan
from files on the command line (\command{vintor --help}).

Options: \code{vintor.threads} (the default thread count) and
\code{vintor.memory_limit} (the default memory limit in bytes).

Example data: \code{system.file("extdata", package = "vintor")} holds
\file{expression.tsv} (25 genes), \file{genotypes.tsv} (80 SNPs coded 0/1/2, with
some missing values) and \file{environment.tsv} (age, smoker, bmi) for 100
simulated samples, one row per sample and the sample ID in the first column.
Two interactions are planted: GENE07 with rs1119 and smoker, GENE18 with rs1427
and age.
}
\examples{
path <- function(name) system.file("extdata", name, package = "vintor")
expression <- read.delim(path("expression.tsv"), row.names = 1)
genotypes <- read.delim(path("genotypes.tsv"), row.names = 1)
environment <- read.delim(path("environment.tsv"), row.names = 1)
hits <- scan_interactions(expression, genotypes, environment,
                          pvalue_threshold = 1e-6, threads = 2)
hits
}
