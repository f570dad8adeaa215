# Whole scans of two builds side by side, in one run: each case runs in a
# fresh R process per build, the builds alternating round by round, and the
# best of `repeats` timings of each round is kept. Prints per case the range
# over rounds of each build and the range of their ratios (after / before).
#
#   Rscript bench/engine.R BEFORE_LIB AFTER_LIB [--rounds=3] [--repeats=3] [case ...]
#
# cases: thresholded, one-thread, report-all, covariates, cis, cis-covariates
# (all when none is given). BEFORE_LIB and AFTER_LIB are libraries holding vintor, e.g. an
# older commit installed with `R CMD INSTALL -l before/.lib .`.
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  given <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(given)) as.integer(sub(".*=", "", given[1])) else default
}
libs <- normalizePath(args[1:2])
rounds <- option("rounds", 3L)
repeats <- option("repeats", 3L)
cases <- setdiff(args[-(1:2)], grep("^--", args, value = TRUE))
all_cases <- c("thresholded", "one-thread", "report-all", "covariates", "cis", "cis-covariates")
if (!length(cases)) cases <- all_cases
threads <- parallel::detectCores()

# The code of one case: data made with a fixed seed (not timed), then the
# scan timed `repeats` times; prints the best time and the record count.
case_code <- function(case, lib) {
  data <- switch(case,
    cis = , `cis-covariates` = "n <- 500; genes <- 2000; snps <- 20000; envs <- 3",
    covariates = "n <- 500; genes <- 1000; snps <- 2000; envs <- 4",
    `report-all` = "n <- 500; genes <- 200; snps <- 1000; envs <- 1",
    "n <- 500; genes <- 1000; snps <- 2000; envs <- 4")
  scan <- switch(case,
    thresholded = sprintf("scan_interactions(y, x, z, 1e-5, threads = %d)", threads),
    `one-thread` = "scan_interactions(y, x, z, 1e-5, threads = 1)",
    `report-all` = sprintf("scan_interactions(y, x, z, NA, threads = %d, file = tempfile(), return_table = FALSE)", threads),
    covariates = sprintf("scan_interactions(y, x, z, 1e-5, threads = %d, covariates = covariates)", threads),
    cis = sprintf("scan_interactions(y, x, z, 1e-5, threads = %d, cis = window)", threads),
    `cis-covariates` = sprintf("scan_interactions(y, x, z, 1e-5, threads = %d, cis = window, covariates = covariates)", threads))
  sprintf('
suppressMessages(library(vintor, lib.loc = "%s"))
set.seed(1)
%s
y <- matrix(rnorm(n * genes), n, dimnames = list(NULL, paste0("g", seq_len(genes))))
x <- matrix(rbinom(n * snps, 2, 0.3), n, dimnames = list(NULL, paste0("s", seq_len(snps))))
storage.mode(x) <- "double"
z <- matrix(rnorm(n * envs), n, dimnames = list(NULL, paste0("e", seq_len(envs))))
covariates <- matrix(rnorm(n * 10), n, dimnames = list(NULL, paste0("c", 1:10)))
gene_positions <- data.frame(id = colnames(y), chr = rep(1:10, length.out = genes),
                             start = rep(seq(1e6, by = 1e6, length.out = genes / 10), each = 10))
gene_positions$end <- gene_positions$start + 2e4
snp_positions <- data.frame(id = colnames(x), chr = rep(1:10, length.out = snps),
                            pos = rep(seq(1e6, by = 1e5, length.out = snps / 10), each = 10))
window <- cis_window(gene_positions, snp_positions, 1e6)
best <- Inf
for (r in seq_len(%d)) {
  t <- system.time(out <- suppressMessages(%s))[["elapsed"]]
  best <- min(best, t)
}
records <- if (is.data.frame(out)) nrow(out) else out$records
cat(best, records, "\\n")', lib, data, repeats, scan)
}

run_case <- function(case, lib) {
  script <- tempfile(fileext = ".R")
  writeLines(case_code(case, lib), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = FALSE)
  as.numeric(strsplit(trimws(tail(out, 1)), " ")[[1]])
}

cat(sprintf("%s, %d cores; before %s, after %s; %d rounds of %d repeats\n",
            sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
            threads, libs[1], libs[2], rounds, repeats))
for (case in cases) {
  times <- matrix(NA_real_, rounds, 2)
  records <- c(NA, NA)
  for (round in seq_len(rounds)) {
    # Alternate which build goes first, so that a drift of the machine
    # within a round weighs on both.
    order <- if (round %% 2) 1:2 else 2:1
    for (b in order) {
      result <- run_case(case, libs[b])
      times[round, b] <- result[1]
      records[b] <- result[2]
    }
  }
  ratios <- times[, 2] / times[, 1]
  cat(sprintf("%-12s before %.3f-%.3f s, after %.3f-%.3f s, after/before %.2f-%.2f (records %g, %g)\n",
              case, min(times[, 1]), max(times[, 1]), min(times[, 2]), max(times[, 2]),
              min(ratios), max(ratios), records[1], records[2]))
}
