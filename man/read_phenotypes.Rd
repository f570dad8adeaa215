\name{read_phenotypes}
\alias{read_phenotypes}
\title{Read a phenotype BED file}
\description{
Reads the phenotype BED file of tensorQTL and the GTEx pipeline into the
responses of a scan and the gene positions \code{\link{cis_window}()} takes.
}
\usage{
read_phenotypes(path)
}
\arguments{
\item{path}{The file, plain or gzip-compressed (\code{.bed.gz}), tab-separated.
  Its header row is \code{#chr}, \code{start}, \code{end}, the phenotype id
  (under any name), then one sample ID per column; each further row is one
  phenotype.}
}
\details{
The file is read with \code{data.table::fread}. Values \code{NA} or empty are
missing; any other value that is not a number is refused, with the phenotype
and sample it belongs to, as are a header without the four leading columns,
empty or repeated phenotype or sample IDs, rows of a length other than the
header's, and starts or ends that are not whole numbers of at least 0.

BED coordinates are 0-based and half-open: \code{start} is the position before
the first base and \code{end} the last base. The positions returned are
1-based and inclusive, as \code{cis_window()} counts them: \code{start + 1}
and \code{end}. A tensorQTL file's one-base interval at the transcription
start site thus becomes a point at that site.
}
\value{
A list of
\item{y}{a double matrix with one row per sample (row names the sample IDs, in
  the file's order) and one column per phenotype (column names the phenotype
  ids, in the file's order);}
\item{positions}{a data frame with columns \code{id}, \code{chr}, \code{start}
  and \code{end}, one row per phenotype: the \code{y_positions} of
  \code{cis_window()}.}
}
\seealso{\code{\link{read_covariates}}, \code{\link{cis_window}},
  \code{\link{scan_interactions}}}
\examples{
path <- tempfile(fileext = ".bed")
writeLines(c("#chr\tstart\tend\tphenotype_id\tS1\tS2\tS3",
             "chr1\t999\t1000\tgene1\t0.5\t1.25\t-0.1",
             "chr1\t4999\t5000\tgene2\t2\tNA\t3"), path)
pheno <- read_phenotypes(path)
pheno$y
pheno$positions
}
