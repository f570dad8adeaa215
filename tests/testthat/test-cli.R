# The command line, run as a user runs it: the installed script in its own R.

# The exit status and the lines of standard output and error of one run.
run_vintor <- function(...) {
  output <- withr::local_tempfile()
  errors <- withr::local_tempfile()
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    shQuote(c(system.file("bin", "vintor", package = "vintor"), ...)),
                    stdout = output, stderr = errors)
  list(status = status, stdout = paste(readLines(output), collapse = "\n"),
       stderr = paste(readLines(errors), collapse = "\n"))
}

# A study as files: PLINK genotypes, a phenotype BED, environments and
# covariates, with the in-memory data they hold.
cli_study <- function(dir, n = 30) {
  d <- api_data(n = n, p = 4, m = 6, q = 2)
  samples <- paste0("S", seq_len(n))
  rownames(d$y) <- rownames(d$z) <- samples
  genotypes <- test_genotypes(n, 6)
  prefix <- file.path(dir, "geno")
  write_test_bed(prefix, genotypes)
  genes <- data.frame(id = colnames(d$y), chr = "chr1", start = c(999, 2500, 5999, 20000),
                      end = c(1000, 4000, 6000, 20001))
  body <- cbind(genes$chr, genes$start, genes$end, genes$id, t(matrix(sprintf("%.17g", d$y), n)))
  writeLines(c(paste(c("#chr", "start", "end", "phenotype_id", samples), collapse = "\t"),
               apply(body, 1, paste, collapse = "\t")), file.path(dir, "expr.bed"))
  writeLines(c(paste(c("sample", colnames(d$z)), collapse = "\t"),
               apply(cbind(samples, matrix(sprintf("%.17g", d$z), n)), 1, paste,
                     collapse = "\t")), file.path(dir, "env.txt"))
  set.seed(4)
  cov <- data.frame(age = round(runif(n, 20, 70)), sex = sample(c("F", "M"), n, TRUE),
                    row.names = samples)
  writeLines(c(paste(c("id", samples), collapse = "\t"),
               paste(c("age", cov$age), collapse = "\t"),
               paste(c("sex", cov$sex), collapse = "\t")), file.path(dir, "cov.txt"))
  list(y = d$y, z = d$z, covariates = cov, prefix = prefix,
       genes = transform(genes, start = start + 1),
       snps = data.frame(id = colnames(genotypes), chr = 1, pos = seq_len(6) * 1000),
       args = c("--bfile", prefix, "--phenotypes", file.path(dir, "expr.bed"),
                "--environments", file.path(dir, "env.txt"), "--covariates",
                file.path(dir, "cov.txt"), "--threads", "2"))
}

test_that("vintor scan writes the file scan_interactions() writes on the same data", {
  skip_if_not_installed("BEDMatrix")
  skip_if_not_installed("genio")
  dir <- withr::local_tempdir()
  study <- cli_study(dir)
  x <- BEDMatrix::BEDMatrix(paste0(study$prefix, ".bed"))
  for (mode in c("all", "cis", "cis and trans", "robust joint")) {
    cis <- mode %in% c("cis", "cis and trans")
    robust <- mode == "robust joint"
    trans <- if (mode == "cis and trans") 0.5
    out <- file.path(dir, switch(mode, all = "all.tsv.gz", cis = "cis.tsv",
                                 "robust joint" = "robust.tsv", "both.tsv"))
    args <- c("scan", study$args, "--out", out,
              if (cis) c("--cis-window", "1500", "--threshold", "NA") else
                c("--threshold", "0.5", "--memory-limit", "1e6"),
              if (!is.null(trans)) c("--trans-threshold", trans, "--eigenmt"),
              if (robust) c("--se", "HC3", "--together", "--joint", "--min-maf", "0.1"))
    run <- run_vintor(args)
    expect_identical(run$status, 0L, info = run$stderr)
    expect_match(run$stderr, "vintor: scanning 4 phenotype(s), 6 variant(s)", fixed = TRUE)
    expected <- file.path(dir, paste0("expected-", basename(out)))
    suppressMessages(scan_interactions(
      study$y, x, study$z, if (cis) NA else 0.5, file = expected, return_table = FALSE,
      covariates = study$covariates, threads = 2, memory_limit = if (cis) 2^30 else 1e6,
      cis = if (cis) cis_window(study$genes, study$snps, 1500), trans_threshold = trans,
      eigenmt = !is.null(trans), se = if (robust) "HC3" else "classical",
      environments = if (robust) "together" else "each",
      test = if (robust) "joint" else "interaction", min_maf = if (robust) 0.1 else 0))
    if (cis) {
      expect_gt(length(readLines(out)), 1)
      expect_identical(readBin(out, "raw", 1e6), readBin(expected, "raw", 1e6))
      expect_identical(cis_genes(read_scan(out)), cis_genes(read_scan(expected)))
    } else {
      expect_gt(nrow(read_scan(out)), 0)
      expect_identical(read_scan(out), read_scan(expected))
    }
  }
})

test_that("vintor answers --help and ends any error with one line and a failure status", {
  skip_if_not_installed("BEDMatrix")
  skip_if_not_installed("genio")
  if (.Platform$OS.type == "unix")
    expect_identical(unname(file.access(system.file("bin", "vintor", package = "vintor"), 1)),
                     0L)
  for (args in list("--help", c("scan", "--help"))) {
    run <- run_vintor(args)
    expect_identical(run$status, 0L)
    expect_match(run$stdout, "^Usage: vintor scan")
  }
  dir <- withr::local_tempdir()
  study <- cli_study(dir)
  out <- c("--out", file.path(dir, "out.tsv"))
  cases <- list(
    list(c("scan", "--frequency", "2"), "unknown option --frequency"),
    list(c("fit", study$args), "unknown command fit"),
    list(c("scan", study$args), "--out is required"),
    list(c("scan", study$args, out, "--threshold"), "--threshold needs a value"),
    list(c("scan", study$args, out, "--threshold", "small"),
         "--threshold must be a number, not \"small\""),
    list(c("scan", study$args, out, "--trans-threshold", "1e-8"),
         "--trans-threshold needs --cis-window"),
    list(c("scan", sub("expr.bed", "absent.bed", study$args, fixed = TRUE), out),
         "no phenotypes file"),
    list(c("scan", sub("geno", "nogeno", study$args, fixed = TRUE), out), "no file"),
    list(c("scan", study$args, out, "--threshold", "2"), "`pvalue_threshold` must be"))
  for (case in cases) {
    run <- run_vintor(case[[1]])
    expect_identical(run$status, 1L, info = case[[2]])
    lines <- strsplit(run$stderr, "\n", fixed = TRUE)[[1]]
    expect_match(lines[length(lines)], paste0("^vintor: .*", gsub("([][().`*?\\\\^$|+{}])",
                                                                  "\\\\\\1", case[[2]])),
                 info = run$stderr)
    expect_false(any(grepl("Traceback|Execution halted|^Error", lines)), info = run$stderr)
  }
})

test_that("vintor scan reads a .pgen and aligns files that list their samples apart", {
  skip_if_not_installed("pgenlibr")
  dir <- withr::local_tempdir()
  prefix <- file.path(dir, "dosages")
  for (extension in c(".pgen", ".pvar", ".psam"))
    file.copy(test_path("fixtures", paste0("dosages", extension)), paste0(prefix, extension))
  genotypes <- pgen_matrix(paste0(prefix, ".pgen"))
  # The phenotypes list 14 of the 16 samples by IID, in another order; the
  # environments all 16, in yet another.
  set.seed(8)
  kept <- sample(16, 14)
  n <- length(kept)
  y <- matrix(rnorm(n * 3), n, dimnames = list(paste0("S", kept), paste0("g", 1:3)))
  z <- matrix(rnorm(16 * 2), 16, dimnames = list(paste0("S", sample(16)), c("e1", "e2")))
  writeLines(c(paste(c("#chr", "start", "end", "phenotype_id", rownames(y)), collapse = "\t"),
               apply(cbind("1", c(0, 100, 200), c(1, 101, 201), colnames(y),
                           t(matrix(sprintf("%.17g", y), n))), 1, paste, collapse = "\t")),
             file.path(dir, "expr.bed"))
  writeLines(c(paste(c("sample", colnames(z)), collapse = "\t"),
               apply(cbind(rownames(z), matrix(sprintf("%.17g", z), 16)), 1, paste,
                     collapse = "\t")), file.path(dir, "env.txt"))
  out <- file.path(dir, "out.tsv")
  run <- run_vintor("scan", "--pfile", prefix, "--phenotypes", file.path(dir, "expr.bed"),
                    "--environments", file.path(dir, "env.txt"), "--threshold", "NA",
                    "--threads", "2", "--out", out)
  expect_identical(run$status, 0L, info = run$stderr)
  expected <- file.path(dir, "expected.tsv")
  suppressMessages(scan_interactions(y, genotypes, z, NA, file = expected,
                                     return_table = FALSE, threads = 2, samples = "align"))
  expect_identical(readLines(out), readLines(expected))
  expect_identical(length(readLines(out)), 1L + 3L * ncol(genotypes) * 2L)
})
