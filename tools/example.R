# The package's main job on the bundled example data.
source(file.path("tools", "setup.R"))
# Only what the package needs to run, not the test packages.
lib <- vintor_setup(normalizePath("."), fields = c("Imports", "LinkingTo"))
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
