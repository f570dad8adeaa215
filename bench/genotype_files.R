# Benchmarks of file-backed genotypes and of cis scans. From the checkout,
# with the package installed into .lib (Rscript tools/run-tests.R):
#
#   Rscript bench/genotype_files.R [figure ...]
#
# figures: chromosome (a cis scan of a whole chromosome of realistic
# density, read from a .bed: 1000 genes, 250000 SNPs over 50 Mb, window 1e6,
# n = 500, 3 environments, 10 covariates; its time without and with eigenMT,
# its cells computed against its cis pairs and its peak memory), memory (a file-only scan of a 1 GB PLINK .bed read through
# BEDMatrix with memory_limit = 2e8: its peak anonymous resident memory and
# its throughput), throughput (the same scan on a slice of the file against
# that slice as an in-memory matrix), cis (a cis scan of 2000 genes and
# 100000 SNPs against the full scan, per pair: medians of repeated scans),
# native (the memory figure's scan with the .bed read by the package's own
# reader, side by side with the same scan by the installed package in
# $VINTOR_BEFORE_LIB when set, and the reader's decoding and survey of every
# variant against reads through BEDMatrix's `[`, 3000 columns at a time);
# none given runs them all.
# Each scan runs in a child R process; the parent samples the child's
# RssAnon from /proc every 10 ms (VmRSS would count the mapped file's pages,
# which are not the scan's memory). The .bed is written once into
# bench/.data (git ignores it) and reused.
args <- commandArgs(trailingOnly = TRUE)
bench <- normalizePath(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
root <- dirname(bench)
lib <- file.path(root, ".lib")
figures <- if (length(args)) args else c("memory", "throughput", "cis", "chromosome")
threads <- 4L
say <- function(...) cat(sprintf(...), "\n", sep = "")
cpu <- sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
say("machine: %s, %d cores, %s; scans on %d threads", cpu, parallel::detectCores(),
    R.version.string, threads)
say("run: %s, commit %s", format(Sys.time(), "%Y-%m-%d %H:%M:%S"),
    system2("git", c("-C", shQuote(root), "rev-parse", "--short", "HEAD"), stdout = TRUE))

# Runs `fun(...)` in a child R process and returns its value with the peak
# RssAnon (MB) sampled while it ran and the RssAnon it had at the start.
run_sampled <- function(fun, args = list()) {
  child <- callr::r_bg(fun, args = args, supervise = TRUE)
  status <- file.path("/proc", child$get_pid(), "status")
  anon <- function() {
    line <- tryCatch(grep("^RssAnon", readLines(status), value = TRUE), error = function(e) "")
    if (length(line) == 1 && nzchar(line)) as.numeric(gsub("[^0-9]", "", line)) / 1024 else NA
  }
  peak <- 0
  while (child$is_alive()) {
    peak <- max(peak, anon(), na.rm = TRUE)
    Sys.sleep(0.01)
  }
  value <- child$get_result()
  c(value, list(peak_mb = peak))
}

# A PLINK .bed of n samples and p variants (n a multiple of 4), genotypes
# drawn from the 81 bytes without a missing call and 1 % of bytes with one,
# with its .fam; the .bim is left out (BEDMatrix is given p).
write_bed <- function(path, n, p) {
  if (file.exists(path) && file.size(path) == 3 + n / 4 * p) return(path)
  dir.create(dirname(path), showWarnings = FALSE)
  codes <- c(0L, 2L, 3L)
  grid <- as.matrix(expand.grid(codes, codes, codes, codes))
  full <- as.raw(grid %*% c(1L, 4L, 16L, 64L))
  gappy <- as.raw(bitwOr(bitwAnd(as.integer(full), 252L), 1L))
  con <- file(path, "wb")
  on.exit(close(con))
  writeBin(as.raw(c(0x6c, 0x1b, 0x01)), con)
  per_write <- 2e7 %/% (n / 4)
  set.seed(12)
  for (first in seq(1, p, by = per_write)) {
    count <- min(per_write, p - first + 1) * n / 4
    bytes <- sample(full, count, replace = TRUE)
    holes <- which(runif(count) < 0.01)
    bytes[holes] <- sample(gappy, length(holes), replace = TRUE)
    writeBin(bytes, con)
  }
  writeLines(sprintf("F%d S%d 0 0 0 -9", seq_len(n), seq_len(n)), sub("\\.bed$", ".fam", path))
  path
}

# The data every scan shares: responses and one environment named by the IIDs.
# `read`: "scan" (the scan), "brackets" (reads through BEDMatrix's `[` only)
# or "native" (the package's survey of the columns, which decodes them).
scan_child <- function(lib, bed, p, columns, in_memory, limit, threads, read) {
  suppressMessages(library(vintor, lib.loc = lib))
  genotypes <- suppressMessages(BEDMatrix::BEDMatrix(bed, p = p))
  n <- nrow(genotypes)
  set.seed(1)
  y <- matrix(rnorm(n * 10), n, dimnames = list(sub(".*_", "", rownames(genotypes)),
                                                paste0("gene", 1:10)))
  z <- matrix(rnorm(n), n, dimnames = list(NULL, "env"))
  x <- if (in_memory) genotypes[, columns] else genotypes
  gc()
  status <- readLines("/proc/self/status")
  before <- as.numeric(gsub("[^0-9]", "", grep("^RssAnon", status, value = TRUE))) / 1024
  started <- proc.time()[["elapsed"]]
  blocks <- lapply(seq(1, ncol(x), by = 3000), function(first) first:min(ncol(x), first + 2999))
  if (read == "brackets") {
    for (block in blocks) invisible(x[, block])
  } else if (read == "native") {
    input <- vintor:::scan_input(x, "x")
    for (block in blocks)
      invisible(vintor:::prepare_input(input, block, list(survey = TRUE, threads = threads)))
  } else {
    suppressMessages(scan_interactions(y, x, z, 1e-5, file = tempfile(), return_table = FALSE,
                                       threads = threads, memory_limit = limit))
  }
  list(seconds = proc.time()[["elapsed"]] - started, before_mb = before,
       genotypes = as.numeric(n) * ncol(x))
}

report_scan <- function(label, run) {
  say("%-44s %7.1f s  %6.1f M genotypes/s  RssAnon %6.1f MB before, peak %6.1f MB", label,
      run$seconds, run$genotypes / run$seconds / 1e6, run$before_mb, run$peak_mb)
}

data_dir <- file.path(bench, ".data")
n <- 2000
big_p <- 2e6
if (any(c("memory", "throughput", "native") %in% figures)) {
  big <- write_bed(file.path(data_dir, "big.bed"), n, big_p)
  slice_p <- 5e4
  slice <- write_bed(file.path(data_dir, "slice.bed"), n, slice_p)
}
if ("memory" %in% figures) {
  say("\n## File-only scan of a %.1f GB .bed: n = %d, %g variants, 10 responses, 1 environment, memory_limit = 2e8",
      file.size(big) / 1e9, n, big_p)
  report_scan("read through BEDMatrix only (3000 columns)",
              run_sampled(scan_child, list(lib, big, big_p, NULL, FALSE, 2e8, threads, "brackets")))
  report_scan("scan_interactions(file = , return_table = FALSE)",
              run_sampled(scan_child, list(lib, big, big_p, NULL, FALSE, 2e8, threads, "scan")))
}
if ("native" %in% figures) {
  say("\n## The .bed read natively: the memory figure's scan, and decoding alone")
  before <- Sys.getenv("VINTOR_BEFORE_LIB")
  if (nzchar(before))
    report_scan(sprintf("scan, package in %s", before),
                run_sampled(scan_child, list(before, big, big_p, NULL, FALSE, 2e8, threads, "scan")))
  report_scan("scan, this package",
              run_sampled(scan_child, list(lib, big, big_p, NULL, FALSE, 2e8, threads, "scan")))
  report_scan("read through BEDMatrix's `[` only (3000 columns)",
              run_sampled(scan_child, list(lib, big, big_p, NULL, FALSE, 2e8, threads, "brackets")))
  report_scan("decoded and surveyed natively (3000 columns)",
              run_sampled(scan_child, list(lib, big, big_p, NULL, FALSE, 2e8, threads, "native")))
}
if ("throughput" %in% figures) {
  say("\n## The same scan on %g variants: .bed against an in-memory integer matrix (default memory_limit)",
      slice_p)
  report_scan(".bed through BEDMatrix",
              run_sampled(scan_child, list(lib, slice, slice_p, NULL, FALSE, 2^30, threads, "scan")))
  report_scan("in-memory matrix (read from the .bed first)",
              run_sampled(scan_child, list(lib, slice, slice_p, seq_len(slice_p), TRUE, 2^30,
                                           threads, "scan")))
}

if ("cis" %in% figures) {
  # `repeats` scans in one child, after one that warms it up; each scan's
  # time, and the time it spent preparing (imputing, scaling, centring)
  # columns and in the native scans, with the native scans' count and cells.
  cis_child <- function(lib, cis, threads, repeats) {
    suppressMessages(library(vintor, lib.loc = lib))
    n <- 500
    set.seed(2)
    genes <- data.frame(id = paste0("gene", 1:2000), chr = "chr1",
                        start = round(runif(2000, 0, 2e8)))
    genes$end <- genes$start + round(rexp(2000, 1 / 3e4))
    snps <- data.frame(id = paste0("snp", 1:1e5), chr = "1", pos = sample(2e8, 1e5))
    y <- matrix(rnorm(n * 2000), n, dimnames = list(NULL, genes$id))
    x <- matrix(as.double(rbinom(n * 1e5, 2, 0.3)), n, dimnames = list(NULL, snps$id))
    z <- matrix(rnorm(n), n, dimnames = list(NULL, "env"))
    window <- cis_window(genes, snps, 1e6)
    passes <- vintor:::cis_passes(vintor:::cis_columns(window, genes$id, snps$id), 1:1e5, Inf)
    pairs <- sum(vapply(passes, function(pass) sum(pmax(pass$ranges[, 2] - pass$ranges[, 1] + 1, 0)),
                        numeric(1)))
    namespace <- asNamespace("vintor")
    timed <- function(name, count) {
      original <- get(name, namespace)
      unlockBinding(name, namespace)
      assign(name, function(...) {
        started <- proc.time()[["elapsed"]]
        on.exit(count(proc.time()[["elapsed"]] - started, list(...)))
        original(...)
      }, envir = namespace)
    }
    preparing <- 0
    scanning <- 0
    calls <- 0
    held <- 0
    timed("prepare_for_model", function(seconds, args) preparing <<- preparing + seconds)
    timed("native_scan_call", function(seconds, args) {
      scanning <<- scanning + seconds
      calls <<- calls + 1
      held <<- held + prod(args[[3]]$response_columns[2], args[[3]]$scanned_columns[2])
    })
    runs <- lapply(seq_len(repeats + 1L), function(run) {
      preparing <<- scanning <<- calls <<- held <<- 0
      started <- proc.time()[["elapsed"]]
      out <- scan_interactions(y, x, z, 1e-5, cis = if (cis) window, threads = threads)
      c(seconds = proc.time()[["elapsed"]] - started, preparing = preparing,
        scanning = scanning, passes = calls, held = held, records = nrow(out))
    })
    list(runs = do.call(rbind, runs[-1]), pairs = if (cis) pairs else 2000 * 1e5)
  }
  say("\n## cis scan: 2000 genes, 100000 SNPs on one chromosome of 200 Mb, window 1e6, n = 500, 1 environment, p < 1e-5")
  full <- callr::r(cis_child, list(lib, FALSE, threads, 3L))
  cis <- callr::r(cis_child, list(lib, TRUE, threads, 7L))
  middle <- function(runs) apply(runs, 2, stats::median)
  spread <- function(values, digits = 2) {
    paste(formatC(range(values), format = "f", digits = digits), collapse = "-")
  }
  f <- middle(full$runs)
  k <- middle(cis$runs)
  per_pair <- f[["seconds"]] / full$pairs
  say("medians of %d full and %d cis scans, each in one process after one more that warms it up",
      nrow(full$runs), nrow(cis$runs))
  say("full scan: %.2f s (%s; %.2f s preparing columns) for %g pairs, %.1f ns per pair",
      f[["seconds"]], spread(full$runs[, "seconds"]), f[["preparing"]], full$pairs, 1e9 * per_pair)
  say(paste("cis scan: %.3f s (%s; %.3f s preparing columns, %.3f s in native scans)",
            "for %g cis pairs in %d passes holding %g cells"),
      k[["seconds"]], spread(cis$runs[, "seconds"], 3), k[["preparing"]], k[["scanning"]],
      cis$pairs, as.integer(k[["passes"]]), k[["held"]])
  say("cis scan cost / (cis pairs x full scan's time per pair): %.2f; without the preparing in both: %.2f",
      k[["seconds"]] / (cis$pairs * per_pair),
      (k[["seconds"]] - k[["preparing"]]) /
        (cis$pairs * (f[["seconds"]] - f[["preparing"]]) / full$pairs))
  # The full scan's time per pair without its preparation is the kernel's
  # (the screen's) time per pair: its 2000 genes share each SNP's preparation.
  kernel_pair <- (f[["seconds"]] - f[["preparing"]]) / full$pairs
  say("cis scan cost / (its preparing + cis pairs x the kernel's time per pair, %.2f ns): %.2f",
      1e9 * kernel_pair, k[["seconds"]] / (k[["preparing"]] + cis$pairs * kernel_pair))
}

if ("chromosome" %in% figures) {
  # One chromosome of 50 Mb at 5 SNPs per kb: a .bed with its .bim, genes
  # spread along it, and the scan's cells counted from its passes (per pass,
  # each block of 16 SNPs computes the run of genes whose windows meet it).
  chromosome_child <- function(lib, bed, threads, eigenmt) {
    suppressMessages(library(vintor, lib.loc = lib))
    x <- suppressMessages(BEDMatrix::BEDMatrix(bed))
    n <- nrow(x)
    set.seed(3)
    ids <- sub("_[^_]*$", "", colnames(x))
    snps <- data.frame(id = ids, chr = "1", pos = as.numeric(read.table(
      sub("\\.bed$", ".bim", bed), colClasses = c("NULL", "NULL", "NULL", "numeric", "NULL", "NULL"))[[1]]))
    genes <- data.frame(id = paste0("gene", 1:1000), chr = "1", start = sort(round(runif(1000, 0, 5e7))))
    genes$end <- genes$start + round(rexp(1000, 1 / 3e4))
    samples <- sub(".*_", "", rownames(x))
    y <- matrix(rnorm(n * 1000), n, dimnames = list(samples, genes$id))
    z <- matrix(rnorm(n * 3), n, dimnames = list(samples, c("e1", "e2", "e3")))
    covariates <- matrix(rnorm(n * 10), n, dimnames = list(samples, paste0("c", 1:10)))
    window <- cis_window(genes, snps, 1e6)
    passes <- vintor:::cis_passes(vintor:::cis_columns(window, genes$id, colnames(x)),
                                  seq_len(ncol(x)), floor(32e6 / (8 * n)))
    cells <- sum(vapply(passes, function(pass) {
      ranges <- pass$ranges
      sum(vapply(seq(0, length(pass$columns) - 1, by = 16), function(lo) {
        hi <- min(lo + 15, length(pass$columns) - 1)
        meets <- which(ranges[, 1] <= ranges[, 2] & ranges[, 1] <= hi & ranges[, 2] >= lo)
        if (length(meets)) (max(meets) - min(meets) + 1) * (hi - lo + 1) else 0
      }, numeric(1)))
    }, numeric(1)))
    pairs <- sum(vapply(passes, function(pass) {
      sum(pmax(pass$ranges[, 2] - pass$ranges[, 1] + 1, 0))
    }, numeric(1)))
    started <- proc.time()[["elapsed"]]
    out <- suppressMessages(scan_interactions(y, x, z, 1e-5, cis = window, covariates = covariates,
                                              threads = threads, eigenmt = eigenmt,
                                              progress = FALSE))
    list(seconds = proc.time()[["elapsed"]] - started, records = nrow(out), pairs = pairs,
         cells = cells * 3, tests = summary(out)$tests)
  }
  bed <- file.path(data_dir, "chromosome.bed")
  write_bed(bed, 500, 250000)
  bim <- sub("\\.bed$", ".bim", bed)
  if (!file.exists(bim)) {
    set.seed(4)
    writeLines(sprintf("1 snp%d 0 %d A G", 1:250000, sort(sample(5e7, 250000))), bim)
  }
  say("\n## A whole chromosome: 1000 genes, 250000 SNPs over 50 Mb (.bed), window 1e6, n = 500, 3 environments, 10 covariates, p < 1e-5, %d threads",
      threads)
  for (eigenmt in c(FALSE, TRUE)) {
    run <- run_sampled(chromosome_child, list(lib, bed, threads, eigenmt))
    say("eigenmt = %-5s %7.2f s, %d records of %g tests (%g cis pairs x 3), %g cells computed (%.2f per test), peak RssAnon %.0f MB",
        eigenmt, run$seconds, run$records, run$tests, run$pairs, run$cells,
        run$cells / run$tests, run$peak_mb)
  }
}
