# The package's main job on the bundled example data.
source(file.path("tools", "setup.R"))
# Only what the package needs to run and what this example uses (genio writes
# a PLINK file, BEDMatrix reads it), not the test packages.
lib <- vintor_setup(normalizePath("."), fields = c("Imports", "LinkingTo"),
                    packages = c("genio", "BEDMatrix"))
library(vintor, lib.loc = lib)

# 100 samples: expression of 25 genes, 80 SNPs (0/1/2, a few missing) and
# three environments; two gene x SNP x environment interactions are planted.
example_file <- function(name) system.file("extdata", name, package = "vintor", lib.loc = lib)
expression <- read.delim(example_file("expression.tsv"), row.names = 1)
genotypes <- read.delim(example_file("genotypes.tsv"), row.names = 1)
environment <- read.delim(example_file("environment.tsv"), row.names = 1)

# The result file goes where the first argument says, else beside the
# private library, which git ignores.
args <- commandArgs(trailingOnly = TRUE)
result_file <- if (length(args)) args[[1]] else file.path(lib, "example-interactions.tsv")
hits <- scan_interactions(expression, genotypes, environment, pvalue_threshold = 1e-3,
                          file = result_file, names = c("gene", "snp", "environment"))
cat(sprintf("%d of %d gene x SNP x environment combinations have p < 1e-3; all are in %s\n",
            nrow(hits), ncol(expression) * ncol(genotypes) * ncol(environment), result_file))
cat("The strongest interactions:\n")
print(head(hits[order(hits$pvalue), ], 10), row.names = FALSE)
cat("\nThe first lines of the result file:\n")
writeLines(head(readLines(result_file), 4))
cat("\nThe scan's summary (every combination's p-value, also those not reported):\n")
print(summary(hits))
# Its QQ plot and histogram of all p-values, beside the result file.
plot_file <- file.path(dirname(result_file), "example-qq.png")
grDevices::png(plot_file, width = 900, height = 420, res = 96)
plot(hits)
invisible(grDevices::dev.off())
cat("QQ plot and histogram of all p-values:", plot_file, "\n")

# The same genotypes as a PLINK .bed file, the form genotyping pipelines
# deliver, made here with genio: BEDMatrix maps the file and the scan reads it
# a block of SNPs at a time. Its rows are named FID_IID; the expression's
# rows carry the IIDs, which the scan matches (with a message).
snp_position <- (as.numeric(sub("^rs", "", colnames(genotypes))) - 1000) * 1e4
bed <- file.path(dirname(result_file), "example-genotypes")
genio::write_plink(bed, t(as.matrix(genotypes)), verbose = FALSE,
                   fam = data.frame(fam = "FAM1", id = rownames(genotypes), pat = 0, mat = 0,
                                    sex = 0, pheno = -9),
                   bim = data.frame(chr = 1, id = colnames(genotypes), posg = 0,
                                    pos = snp_position, alt = "A", ref = "G"))
from_file <- suppressMessages(BEDMatrix::BEDMatrix(bed))
file_hits <- scan_interactions(expression, from_file, environment, pvalue_threshold = 1e-3,
                               names = c("gene", "snp", "environment"))
cat(sprintf("\nFrom %s.bed (SNPs named after their counted allele, e.g. %s): %d combinations, the same p-values: %s\n",
            basename(bed), colnames(from_file)[1], nrow(file_hits),
            identical(file_hits$pvalue, hits$pvalue)))

# A cis scan: each gene only against the SNPs within 1 Mb of it.
genes <- data.frame(id = colnames(expression), chr = "chr1",
                    start = seq_len(ncol(expression)) * 250e3)
genes$end <- genes$start + 2e4
window <- cis_window(genes, data.frame(id = colnames(genotypes), chr = 1, pos = snp_position),
                     window = 1e6)
cis_hits <- suppressMessages(
  scan_interactions(expression, from_file, environment, pvalue_threshold = 1e-3, cis = window,
                    names = c("gene", "snp", "environment")))
cat("cis scan (", format(window$window, big.mark = ",", scientific = FALSE), " bp): ", nrow(cis_hits),
    " combinations with p < 1e-3 among the cis pairs:\n", sep = "")
print(cis_hits[order(cis_hits$pvalue), ], row.names = FALSE)
