# read_phenotypes() and read_covariates(): the text layouts of eQTL pipelines.

# Writes `lines` to a file ending in `ext`, gzip-compressed when it ends in .gz.
write_lines <- function(lines, ext = ".txt", envir = parent.frame()) {
  path <- withr::local_tempfile(fileext = ext, .local_envir = envir)
  con <- if (endsWith(ext, ".gz")) gzfile(path, "w") else file(path, "w")
  writeLines(lines, con)
  close(con)
  path
}

# A phenotype BED of `y` (samples in rows) with genes at `positions` (0-based
# starts), as tensorQTL writes it.
phenotype_lines <- function(y, chr, start, end) {
  body <- cbind(chr, format(start, scientific = FALSE, trim = TRUE),
                format(end, scientific = FALSE, trim = TRUE), colnames(y),
                t(matrix(sprintf("%.17g", y), nrow(y))))
  c(paste(c("#chr", "start", "end", "phenotype_id", rownames(y)), collapse = "\t"),
    apply(body, 1, paste, collapse = "\t"))
}

covariate_lines <- function(samples, rows) {
  c(paste(c("id", samples), collapse = "\t"),
    vapply(names(rows), function(name) paste(c(name, rows[[name]]), collapse = "\t"), ""))
}

test_that("phenotypes and covariates read from files scan as the same data in memory", {
  d <- api_data(n = 30, p = 4, m = 6, q = 2)
  samples <- paste0("S", 1:30)
  rownames(d$y) <- samples
  d$y[3, 2] <- NA
  genes <- data.frame(id = colnames(d$y), chr = c("chr1", "chr1", "chr2", "chr1"),
                      start = c(999, 5000, 0, 12000), end = c(1000, 9000, 1, 12001))
  snps <- data.frame(id = colnames(d$x), chr = c(1, 1, 1, 2, 2, 1),
                     pos = c(1200, 4000, 20000, 1, 300000, 12500))
  set.seed(2)
  cov <- data.frame(age = round(runif(30, 20, 70)), sex = sample(c("F", "M"), 30, TRUE),
                    pc1 = rnorm(30), row.names = samples, stringsAsFactors = FALSE)
  cov$pc1[5] <- NA
  cov_rows <- list(age = cov$age, sex = cov$sex, pc1 = ifelse(is.na(cov$pc1), "NA",
                                                              sprintf("%.17g", cov$pc1)))
  for (ext in c(".bed", ".bed.gz")) {
    pheno <- read_phenotypes(write_lines(phenotype_lines(d$y, genes$chr, genes$start,
                                                         genes$end), ext))
    expect_identical(pheno$y, d$y, info = ext)
    expect_identical(pheno$positions,
                     data.frame(id = genes$id, chr = genes$chr, start = genes$start + 1,
                                end = as.double(genes$end)), info = ext)
    covariates <- read_covariates(write_lines(covariate_lines(samples, cov_rows),
                                              sub("bed", "txt", ext)))
    expect_identical(covariates, cov, info = ext)
  }
  window <- 2000
  expected <- scan_interactions(d$y, d$x, d$z, NA, covariates = cov,
                                cis = cis_window(transform(genes, start = start + 1), snps,
                                                 window))
  out <- scan_interactions(pheno$y, d$x, d$z, NA, covariates = covariates,
                           cis = cis_window(pheno$positions, snps, window))
  expect_gt(nrow(out), 0)
  expect_identical(out, expected)
})

test_that("malformed phenotype and covariate files are refused with their fault", {
  bed <- function(...) c("#chr\tstart\tend\tphenotype_id\tS1\tS2", ...)
  cases <- list(
    list(read_phenotypes, NULL, "no phenotypes file"),
    list(read_phenotypes, character(), "is empty"),
    list(read_phenotypes, c("chr\tbegin\tend\tid\tS1", "1\t0\t1\tg1\t2"),
         "must start with the columns #chr, start, end"),
    list(read_phenotypes, c("#chr\tstart\tend\tid", "1\t0\t1\tg1"),
         "must start with the columns #chr, start, end"),
    list(read_phenotypes, bed(), "has no rows below its header"),
    list(read_phenotypes, bed("1\t0\t1\tg1\t2\tx", "1\t5\t6\tg2\t3\t4"),
         "holds \"x\", not a number, for phenotype g1 and sample S2"),
    list(read_phenotypes, bed("1\t0\t1\tg1\t2\t3", "1\t5\t6\tg1\t3\t4"),
         "hold \"g1\" more than once"),
    list(read_phenotypes, c("#chr\tstart\tend\tid\tS1\tS1", "1\t0\t1\tg1\t2\t3"),
         "hold \"S1\" more than once"),
    list(read_phenotypes, bed("1\t0\t1\tg1\t2\t3", "1\t5\tg2\t3\t4", "1\t7\t8\tg3\t3\t4"),
         "is malformed: Stopped early on line 3"),
    list(read_phenotypes, bed("1\t0\t1\tg1\t2\t3", "1\t5\t6\tg2\t3\t4\t5"), "is malformed"),
    list(read_phenotypes, c("#chr\tstart\tend\tid\tS1\tS2\tS3", "1\t0\t1\tg1\t2\t3"),
         "has 7 fields but its rows have 6"),
    list(read_phenotypes, bed("1\t-1\t1\tg1\t2\t3", "1\t5\t6\tg2\t3\t4"),
         "start that is not a whole number of at least 0 for 1 phenotype(s) (first: g1)"),
    list(read_phenotypes, bed("1\t0\tx\tg1\t2\t3"), "has a end that is not a whole number"),
    list(read_covariates, c("id\tS1\tS2", "age\t1\t2", "age\t3\t4"),
         "hold \"age\" more than once"),
    list(read_covariates, c("id\tS1\t", "age\t1\t2"), "lack an ID at position 2"),
    list(read_covariates, c("id\tS1\tS2", "age\t1\t2", "pc1\t3"), "is malformed"),
    list(read_covariates, c("S1\tS2", "age\t1\t2", "pc1\t3\t4"),
         "has 2 fields but its rows have 3"))
  for (case in cases) {
    path <- if (is.null(case[[2]])) file.path(tempdir(), "absent.txt") else write_lines(case[[2]])
    expect_error(case[[1]](path), case[[3]], class = "vintor_error", fixed = TRUE,
                 info = case[[3]])
  }
})
