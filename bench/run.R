# Benchmarks of the interaction kernel and of whole scans. From the checkout:
#
#   Rscript bench/run.R [figure ...]
#
# figures: kernel (single thread against the step-by-step kernel), blocks
# (p = 20000 against p = 1000), threads (speed-up), screen (the screen of
# thresholded scans against the kernel on every cell: natively, by threads,
# at n = 20000), formatter, scan (the end-to-end comparison with MatrixEQTL,
# with the screen and without, and on one thread against the step-by-step
# kernel), large (n = 20000 end to end), cis (a cis scan with ten covariates
# against MatrixEQTL's cisDist scan), covariates (scans with ten
# covariates and with effect sizes), all (every combination to a file),
# memory (peak memory of file-only scans), chunks (the cost of timed chunks
# in a one-environment scan), histogram (the cost of counting every p-value
# into the scan's summary), read (read_scan() of a million lines), records
# (bytes a record of a returned table takes); none given runs them all. Prints
# each figure with the machine it ran on. MatrixEQTL is installed from CRAN
# into bench/.lib and OpenBLAS unpacked from Debian's package into
# bench/.openblas when missing; both are used by the peer's R process only.
args <- commandArgs(trailingOnly = TRUE)
bench <- normalizePath(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
root <- dirname(bench)
figures <- if (length(args)) args else c("kernel", "blocks", "threads", "screen", "formatter",
                                         "scan", "large", "covariates", "all", "memory",
                                         "chunks", "histogram", "read", "records")
cores <- parallel::detectCores()

machine <- function() {
  cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]
  sprintf("%s, %d cores, %s, %s", sub(".*: ", "", cpu), cores,
          system("g++ --version | head -1", intern = TRUE), R.version.string)
}
say <- function(...) cat(sprintf(...), "\n", sep = "")
say("machine: %s", machine())
say("run: %s, commit %s", format(Sys.time(), "%Y-%m-%d %H:%M:%S"),
    system2("git", c("-C", shQuote(root), "rev-parse", "--short", "HEAD"), stdout = TRUE))

# ---- the kernel through a C++ driver, built with R's own compiler flags ----
build_dir <- file.path(bench, ".build")
dir.create(build_dir, showWarnings = FALSE)
r_config <- function(name) system2(file.path(R.home("bin"), "R"), c("CMD", "config", name),
                                   stdout = TRUE)
build <- function(source, binary) {
  binary <- file.path(build_dir, binary)
  flags <- c(r_config("CXX17FLAGS"), "-std=gnu++17", "-fopenmp")
  status <- system2(r_config("CXX17"), c(flags, "-o", shQuote(binary), shQuote(file.path(bench, source))))
  if (status != 0) stop("building ", source, " failed")
  binary
}
parse_line <- function(line) {
  pairs <- strsplit(strsplit(line, " ")[[1]], "=")
  values <- vapply(pairs, `[`, "", 2)
  names(values) <- vapply(pairs, `[`, "", 1)
  as.list(values)
}
kernel_driver <- NULL
run_kernel <- function(n, p, m, threads, isa = "best", block = 0, capacity = NULL, reps = 3,
                       literal_m = 0) {
  if (is.null(kernel_driver)) kernel_driver <<- build("kernel_bench.cpp", "kernel_bench")
  if (is.null(capacity)) capacity <- max(8 * n, 32768)  # kernel_scratch_rows(n)
  out <- system2(kernel_driver, c(n, p, m, threads, isa, block, capacity, reps, literal_m),
                 stdout = TRUE)
  parse_line(out)
}
num <- function(x) as.numeric(x)

if ("kernel" %in% figures) {
  say("\n## Single thread: n = 500, p = 1000, m = 2000 (step-by-step kernel on 100 scanned columns)")
  for (isa in c("avx2", "portable")) {
    r <- run_kernel(500, 1000, 2000, 1, isa, reps = 3, literal_m = 100)
    if (identical(r$available, "0")) next
    say("%-8s %.3f s, %.3f ns per element-cell; step-by-step %.2f ns; speed-up %.1fx; bit-identical %s",
        isa, num(r$seconds), num(r$ns_per_element_cell), num(r$literal_ns_per_element_cell),
        num(r$literal_ns_per_element_cell) / num(r$ns_per_element_cell), r$identical)
  }
  r <- run_kernel(500, 1000, 2000, 1, "avx2", capacity = 500, reps = 1)
  say("in place (capacity n) %.3f ns per element-cell", num(r$ns_per_element_cell))
}

if ("blocks" %in% figures) {
  say("\n## Cache blocks: n = 500, m = 200, one thread, per element-cell")
  # Alternated three times, best of each: the machine's load changes by the second.
  small <- large <- Inf
  for (round in 1:3) {
    small <- min(small, num(run_kernel(500, 1000, 200, 1, reps = 5)$ns_per_element_cell))
    large <- min(large, num(run_kernel(500, 20000, 200, 1, reps = 2)$ns_per_element_cell))
  }
  say("p = 1000: %.3f ns; p = 20000: %.3f ns; ratio %.3f", small, large, large / small)
}

if ("threads" %in% figures) {
  say("\n## Threads: n = 500, p = 1000, m = 3000; probe: independent multiplies and adds on T threads")
  probe <- build("clock_probe.cpp", "clock_probe")
  probe_rate <- function(t) num(parse_line(system2(probe, t, stdout = TRUE))$gops)
  one <- num(run_kernel(500, 1000, 3000, 1, reps = 3)$seconds)
  probe_one <- probe_rate(1)
  say("T =  1: %.3f s; probe %.1f Gop/s", one, probe_one)
  for (t in unique(c(2, 4, 8, cores))) {
    s <- num(run_kernel(500, 1000, 3000, t, reps = 3)$seconds)
    rate <- probe_rate(t)
    say("T = %2d: %.3f s, speed-up %.2f = %.2f x T; probe speed-up %.2f = %.2f x T",
        t, s, one / s, one / s / t, rate / probe_one, rate / probe_one / t)
  }
}

# The |r| cut-off of p < threshold on df degrees of freedom (to rounding).
cutoff_of <- function(threshold, df) {
  t <- qt(threshold / 2, df, lower.tail = FALSE)
  t / sqrt(df + t * t)
}
screen_driver <- NULL
run_screen <- function(n, p, m, threads, threshold = 1e-5, reps = 3) {
  if (is.null(screen_driver)) screen_driver <<- build("screen_bench.cpp", "screen_bench")
  cut <- sprintf("%.17g", cutoff_of(threshold, n - 4))
  parse_line(system2(screen_driver, c(n, p, m, threads, cut, reps), stdout = TRUE))
}

if ("screen" %in% figures) {
  say("\n## Screen, native: one fixed column, p < 1e-5, against the kernel on every cell (best of 3)")
  show <- function(r, what) {
    say("%s: screen %.4f s (%.4f ns per element-cell), kernel %.4f s (%.4f ns): %.2fx; %s cells at or above the cut-off, all with the kernel's bits: %s",
        what, num(r$screen_seconds), num(r$screen_ns_per_element_cell), num(r$exact_seconds),
        num(r$exact_ns_per_element_cell), num(r$exact_seconds) / num(r$screen_seconds),
        r$above, r$same == "1")
  }
  show(run_screen(500, 1000, 2000, 1), "n = 500, 1000 x 2000, T = 1")
  show(run_screen(20000, 50, 2000, 1, reps = 2), "n = 20000, 50 x 2000, T = 1")
  show(run_screen(20000, 50, 2000, min(8, cores), reps = 2),
       sprintf("n = 20000, 50 x 2000, T = %d", min(8, cores)))

  say("\n## Screen by threads: n = 500, p = 1000, m = 3000; probe as in the thread figure")
  probe <- build("clock_probe.cpp", "clock_probe")
  probe_rate <- function(t) num(parse_line(system2(probe, t, stdout = TRUE))$gops)
  one <- num(run_screen(500, 1000, 3000, 1)$screen_seconds)
  probe_one <- probe_rate(1)
  say("T =  1: %.4f s; probe %.1f Gop/s", one, probe_one)
  for (t in unique(c(2, 4, min(8, cores)))) {
    s <- num(run_screen(500, 1000, 3000, t)$screen_seconds)
    rate <- probe_rate(t)
    say("T = %2d: %.4f s, speed-up %.2f = %.2f x T; probe speed-up %.2f = %.2f x T; ratio %.2f",
        t, s, one / s, one / s / t, rate / probe_one, rate / probe_one / t,
        (one / s) / (rate / probe_one))
  }
}

if ("formatter" %in% figures) {
  say("\n## p-value text")
  say("%s", system2(build("format_bench.cpp", "format_bench"), "1000000", stdout = TRUE))
}

# ---- whole scans, through the installed package and MatrixEQTL ----
peer_lib <- file.path(bench, ".lib")
vintor_lib <- file.path(root, ".lib")
setup_peers <- function() {
  if (!requireNamespace("MatrixEQTL", lib.loc = peer_lib, quietly = TRUE)) {
    dir.create(peer_lib, showWarnings = FALSE)
    install.packages("MatrixEQTL", lib = peer_lib, repos = "https://cloud.r-project.org",
                     quiet = TRUE)
  }
  openblas <- file.path(bench, ".openblas")
  blas_dir <- file.path(openblas, "usr", "lib", "x86_64-linux-gnu", "openblas-pthread")
  if (!dir.exists(blas_dir)) {
    dir.create(openblas, showWarnings = FALSE)
    old <- setwd(openblas)
    on.exit(setwd(old))
    download <- function() {
      system("apt-get download libopenblas0-pthread >/dev/null 2>&1")
      list.files(openblas, "\\.deb$", full.names = TRUE)
    }
    deb <- download()
    if (!length(deb)) {  # the package lists may not be there yet
      system("apt-get update >/dev/null 2>&1")
      deb <- download()
    }
    if (length(deb)) system2("dpkg", c("-x", shQuote(deb[1]), shQuote(openblas)))
  }
  if (dir.exists(blas_dir)) blas_dir else NULL
}
# Runs R code in a fresh R process; returns its last output line.
run_r <- function(code, blas_dir = NULL, threads = 1) {
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  env <- c(sprintf("OPENBLAS_NUM_THREADS=%d", threads), sprintf("OMP_NUM_THREADS=%d", threads))
  if (!is.null(blas_dir))
    env <- c(env, sprintf("R_LD_LIBRARY_PATH=%s:%s", blas_dir, Sys.getenv("R_LD_LIBRARY_PATH")),
             sprintf("LD_LIBRARY_PATH=%s:%s", blas_dir, Sys.getenv("LD_LIBRARY_PATH")))
  out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE, env = env)
  tail(out, 1)
}
data_code <- function(n, genes, snps, envs) sprintf('
set.seed(2024)
n <- %d; genes <- %d; snps <- %d; envs <- %d
y <- matrix(rnorm(n * genes), n, dimnames = list(NULL, sprintf("g%%d", seq_len(genes))))
x <- matrix(as.double(sample(0:2, n * snps, TRUE)), n, dimnames = list(NULL, sprintf("s%%d", seq_len(snps))))
z <- matrix(rnorm(n * envs), n, dimnames = list(NULL, sprintf("e%%d", seq_len(envs))))
y[, 1:20] <- y[, 1:20] + 0.4 * x[, 1:20] * z[, 1]  # some true interactions
', n, genes, snps, envs)
# `extra`: further arguments of scan_interactions(), as code. The best of
# `reps` timings.
# `exact`: the kernel on every cell, without the screen.
vintor_code <- function(threshold, file, return_table, threads, extra = "", reps = 1,
                        exact = FALSE) sprintf('
suppressMessages(library(vintor, lib.loc = "%s"))
options(vintor.exact_kernel = %s)
file <- %s
t <- Inf
for (rep in seq_len(%d))
  t <- min(t, system.time(r <- scan_interactions(y, x, z, pvalue_threshold = %s, file = file,
                                                 return_table = %s, threads = %d,
                                                 progress = FALSE%s))[["elapsed"]])
keys <- if (%s) sort(paste(r[[1]], r[[2]], r[[3]])) else character(0)
saveRDS(keys, "%s")
cat(t, "\\n")
', vintor_lib, exact, if (is.null(file)) "NULL" else deparse(file), reps, threshold, return_table, threads,
  extra, return_table, keys_file <<- tempfile(fileext = ".rds"))
# With `covariates`, the matrix C of the data code comes before each
# environment among MatrixEQTL's covariates (its interaction variable is the
# last one).
meqtl_code <- function(threshold, file, envs_each, covariates = FALSE) sprintf('
suppressMessages(library(MatrixEQTL, lib.loc = "%s"))
sliced <- function(m) { s <- SlicedData$new(); s$CreateFromMatrix(t(m)); s }
gene <- sliced(y); snp <- sliced(x)
keys <- character(0)
t <- system.time(for (e in seq_len(ncol(z))) {
  cv <- sliced(%s)
  me <- Matrix_eQTL_engine(snps = snp, gene = gene, cvrt = cv, output_file_name = %s,
                           pvOutputThreshold = %s, useModel = modelLINEAR_CROSS,
                           verbose = FALSE, pvalue.hist = FALSE, noFDRsaveMemory = %s)
  if (%s) keys <- c(keys, paste(me$all$eqtls$gene, me$all$eqtls$snps, colnames(z)[e]))
})[["elapsed"]]
saveRDS(sort(keys), "%s")
cat(t, "\\n")
', peer_lib, if (covariates) "cbind(C, z[, e])" else "z[, e, drop = FALSE]",
  if (is.null(file)) "NULL" else deparse(file), threshold, envs_each, !envs_each,
  meqtl_keys <<- tempfile(fileext = ".rds"))
keys_file <- meqtl_keys <- NULL
# MatrixEQTL's cis scan (cisDist 1e6, no trans output) of the same data with
# the covariates C before each environment; its cis records' keys.
meqtl_cis_code <- function(threshold) sprintf('
suppressMessages(library(MatrixEQTL, lib.loc = "%s"))
sliced <- function(m) { s <- SlicedData$new(); s$CreateFromMatrix(t(m)); s }
gene <- sliced(y); snp <- sliced(x)
keys <- character(0)
t <- system.time(for (e in seq_len(ncol(z))) {
  me <- Matrix_eQTL_main(snps = snp, gene = gene, cvrt = sliced(cbind(C, z[, e])),
                         output_file_name = NULL, pvOutputThreshold = 0,
                         output_file_name.cis = NULL, pvOutputThreshold.cis = %s,
                         snpspos = snpspos, genepos = genepos, cisDist = 1e6,
                         useModel = modelLINEAR_CROSS, verbose = FALSE, pvalue.hist = FALSE,
                         noFDRsaveMemory = FALSE)
  keys <- c(keys, paste(me$cis$eqtls$gene, me$cis$eqtls$snps, colnames(z)[e]))
})[["elapsed"]]
saveRDS(sort(keys), "%s")
cat(t, "\\n")
', peer_lib, threshold, meqtl_keys <<- tempfile(fileext = ".rds"))

if (any(c("scan", "large", "all", "covariates", "cis") %in% figures)) {
  blas_dir <- setup_peers()
  if (is.null(blas_dir)) say("OpenBLAS could not be unpacked; its figures are left out")
}

# vintor with the screen and without, and MatrixEQTL with each BLAS, on the
# same data and threads; the best of `reps` for vintor.
compare_scans <- function(data, threads, reps = 1) {
  ours <- num(run_r(c(data, vintor_code(1e-5, NULL, TRUE, threads, reps = reps)),
                    threads = threads))
  ours_keys <- readRDS(keys_file)
  exact <- num(run_r(c(data, vintor_code(1e-5, NULL, TRUE, threads, reps = reps, exact = TRUE)),
                     threads = threads))
  exact_keys <- readRDS(keys_file)
  peer <- list(reference = num(run_r(c(data, meqtl_code(1e-5, NULL, FALSE)), threads = threads)))
  peer_keys <- readRDS(meqtl_keys)
  if (!is.null(blas_dir))
    peer$openblas <- num(run_r(c(data, meqtl_code(1e-5, NULL, FALSE)), blas_dir, threads))
  say("vintor::scan_interactions %.3f s (%d combinations); without the screen %.3f s (%.2fx)",
      ours, length(ours_keys), exact, exact / ours)
  for (name in names(peer))
    say("MatrixEQTL modelLINEAR_CROSS, %s BLAS, %.3f s: vintor %.1fx faster (%.1fx without the screen)",
        name, peer[[name]], peer[[name]] / ours, peer[[name]] / exact)
  say("same combinations reported: %s (screen and kernel: %s)", identical(ours_keys, peer_keys),
      identical(ours_keys, exact_keys))
}

if ("scan" %in% figures) {
  threads <- min(8, cores)
  say("\n## End to end: n = 500, 1000 responses, 2000 SNP-like columns, 4 environments, p < 1e-5, %d threads", threads)
  compare_scans(data_code(500, 1000, 2000, 4), threads, reps = 3)

  say("\n## End to end, one thread, p < 1e-5, against the step-by-step kernel on the same cells")
  data <- data_code(500, 1000, 2000, 4)
  ours <- num(run_r(c(data, vintor_code(1e-5, NULL, TRUE, 1, reps = 2))))
  exact <- num(run_r(c(data, vintor_code(1e-5, NULL, TRUE, 1, reps = 2, exact = TRUE))))
  literal <- num(run_kernel(500, 1000, 2000, 1, reps = 1, literal_m = 100)$literal_ns_per_element_cell)
  step_by_step <- literal * 1e-9 * 500 * 1000 * 2000 * 4
  say("scan_interactions %.3f s, without the screen %.3f s; step-by-step kernel %.2f ns per element-cell, %.1f s for the scan's cells: %.1fx (%.1fx without the screen)",
      ours, exact, literal, step_by_step, step_by_step / ours, step_by_step / exact)
}

if ("large" %in% figures) {
  threads <- min(8, cores)
  say("\n## End to end, large n: n = 20000, 50 responses, 2000 SNP-like columns, 2 environments, p < 1e-5, %d threads", threads)
  compare_scans(data_code(20000, 50, 2000, 2), threads)
}

if ("cis" %in% figures) {
  threads <- min(8, cores)
  say("\n## cis scans: n = 500, 2000 genes, 20000 SNPs on one chromosome of 50 Mb, window 1e6, 3 environments, 10 covariates, p < 1e-5, %d threads",
      threads)
  data <- c(data_code(500, 2000, 20000, 3), '
C <- matrix(rnorm(500 * 10), 500, dimnames = list(NULL, sprintf("c%d", 1:10)))
genepos <- data.frame(geneid = colnames(y), chr = "1", left = round(runif(ncol(y), 0, 5e7)))
genepos$right <- genepos$left + 2e4
snpspos <- data.frame(snpid = colnames(x), chr = "1", pos = round(runif(ncol(x), 0, 5e7)))')
  window_code <- "window <- suppressMessages(cis_window(genepos, snpspos, 1e6))"
  ours <- num(run_r(c(data, sprintf('library(vintor, lib.loc = "%s")', vintor_lib),
                      window_code, vintor_code(1e-5, NULL, TRUE, threads, reps = 3,
                                               extra = ", covariates = C, cis = window")),
                    threads = threads))
  ours_keys <- readRDS(keys_file)
  for (blas in c("reference", if (!is.null(blas_dir)) "openblas")) {
    peer <- num(run_r(c(data, meqtl_cis_code(1e-5)), if (blas == "openblas") blas_dir,
                      threads))
    say("vintor %.3f s (%d records); MatrixEQTL cisDist, %s BLAS, %.3f s (%d records, same: %s): vintor %.1fx faster",
        ours, length(ours_keys), blas, peer, length(readRDS(meqtl_keys)),
        identical(ours_keys, readRDS(meqtl_keys)), peer / ours)
  }
}

if ("covariates" %in% figures) {
  threads <- min(8, cores)
  say("\n## Covariates: n = 500, 1000 responses, 2000 SNP-like columns, 4 environments, 10 covariates, p < 1e-5, %d threads, best of 5 alternations", threads)
  data <- c(data_code(500, 1000, 2000, 4), '
C <- matrix(rnorm(500 * 10), 500, dimnames = list(NULL, sprintf("c%d", 1:10)))
y <- y + C[, 1:2] %*% matrix(rnorm(2 * ncol(y)), 2)')
  # The four scans alternate in one process, each round in a rotated order,
  # so that a change of the machine's load reaches them all alike.
  cases <- sprintf('
suppressMessages(library(vintor, lib.loc = "%s"))
cases <- list(plain = list(NULL, FALSE), adjusted = list(C, FALSE), adjusted_statistics = list(C, TRUE),
              plain_statistics = list(NULL, TRUE))
best <- vapply(cases, function(case) Inf, numeric(1))
for (round in 1:5) for (name in names(cases)[(seq_along(cases) + round - 2) %%%% length(cases) + 1]) {
  case <- cases[[name]]
  best[[name]] <- min(best[[name]], system.time(r <- suppressMessages(scan_interactions(
    y, x, z, pvalue_threshold = 1e-5, threads = %d, progress = FALSE, covariates = case[[1]],
    statistics = case[[2]])))[["elapsed"]])
  if (name == "adjusted") saveRDS(sort(paste(r[[1]], r[[2]], r[[3]])), "%s")
}
cat(best, "\\n")
', vintor_lib, threads, keys_file <- tempfile(fileext = ".rds"))
  times <- num(strsplit(trimws(run_r(c(data, cases), threads = threads)), " ")[[1]])
  names(times) <- c("plain", "adjusted", "adjusted_statistics", "plain_statistics")
  adjusted_keys <- readRDS(keys_file)
  say("no covariates %.3f s; 10 covariates %.3f s (%.3fx); with statistics %.3f s (%.3fx of the covariate scan)",
      times[["plain"]], times[["adjusted"]], times[["adjusted"]] / times[["plain"]],
      times[["adjusted_statistics"]], times[["adjusted_statistics"]] / times[["adjusted"]])
  say("no covariates, with statistics %.3f s (%.3fx of the plain scan)",
      times[["plain_statistics"]], times[["plain_statistics"]] / times[["plain"]])
  peer <- num(run_r(c(data, meqtl_code(1e-5, NULL, FALSE, covariates = TRUE)),
                    blas_dir, threads))
  peer_keys <- readRDS(meqtl_keys)
  say("MatrixEQTL modelLINEAR_CROSS with the same covariates (%s BLAS) %.3f s: vintor %.1fx faster; %d combinations, same combinations reported: %s",
      if (is.null(blas_dir)) "reference" else "OpenBLAS", peer, peer / times[["adjusted"]],
      length(adjusted_keys), identical(adjusted_keys, peer_keys))
}

if ("all" %in% figures) {
  say("\n## Every combination to a file: n = 500, 500 responses, 200 SNP-like columns, 1 environment, 1 thread")
  data <- data_code(500, 500, 200, 1)
  out <- tempfile()
  ours <- num(run_r(c(data, vintor_code(1, out, FALSE, 1))))
  lines_ours <- length(readLines(out)) - 1
  peer <- num(run_r(c(data, meqtl_code(1, out, TRUE)), blas_dir))
  lines_peer <- length(readLines(out)) - 1
  say("vintor %.3f s (%d lines); MatrixEQTL (%s BLAS) %.3f s (%d lines): vintor %.1fx faster",
      ours, lines_ours, if (is.null(blas_dir)) "reference" else "OpenBLAS", peer, lines_peer,
      peer / ours)
  unlink(out)
}

if ("memory" %in% figures) {
  say("\n## Peak memory of file-only scans: n = 500, 1000 responses, 500 SNP-like columns")
  for (envs in c(1, 16)) {
    data <- data_code(500, 1000, 500, envs)
    code <- c(data, sprintf('
suppressMessages(library(vintor, lib.loc = "%s"))
before <- as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", grep("VmHWM", readLines("/proc/self/status"), value = TRUE)))
invisible(scan_interactions(y, x, z, pvalue_threshold = 1e-3, file = tempfile(), return_table = FALSE,
                            threads = 2, progress = FALSE))
after <- as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", grep("VmHWM", readLines("/proc/self/status"), value = TRUE)))
cat(before, after, "\\n")', vintor_lib))
    kb <- num(strsplit(trimws(run_r(code)), " ")[[1]])
    say("%2d environments: peak %.1f MB before the scan, %.1f MB after", envs, kb[1] / 1024, kb[2] / 1024)
  }
}

if ("chunks" %in% figures) {
  threads <- cores
  say("\n## Timed chunks: n = 500, 2000 responses, 40000 SNP-like columns, 1 environment, p < 1e-5, %d threads", threads)
  data <- data_code(500, 2000, 40000, 1)
  code <- c(data, sprintf('
suppressMessages(library(vintor, lib.loc = "%s"))
ns <- asNamespace("vintor")
calls <- 0L
native <- get("native_scan_call", ns)
unlockBinding("native_scan_call", ns)
assign("native_scan_call", function(...) { calls <<- calls + 1L; native(...) }, envir = ns)
run <- function(seconds) {
  calls <<- 0L
  options(vintor.chunk_seconds = seconds)
  t <- system.time(r <- scan_interactions(y, x, z, 1e-5, threads = %d, memory_limit = Inf,
                                          progress = FALSE))[["elapsed"]]
  c(t, calls, nrow(r))
}
# Alternated five times, best of each: the machine moves by tens of percent.
whole <- chunked <- c(Inf, 0, 0)
for (round in 1:5) {
  a <- run(Inf); if (a[1] < whole[1]) whole <- a
  b <- run(0.5); if (b[1] < chunked[1]) chunked <- b
}
cat(whole, chunked, "\\n")', vintor_lib, threads))
  r <- num(strsplit(trimws(run_r(code, threads = threads)), " ")[[1]])
  say("one native scan %.3f s (%d records); timed chunks of 0.5 s: %.3f s in %d native scans; cost %+.1f %%",
      r[1], r[3], r[4], r[5], 100 * (r[4] / r[1] - 1))
}

if ("histogram" %in% figures) {
  threads <- cores
  say("\n## Counting every p-value: n = 500, 1000 responses, 2000 SNP-like columns, 4 environments, %d threads", threads)
  data <- data_code(500, 1000, 2000, 4)
  code <- c(data, sprintf('
suppressMessages(library(vintor, lib.loc = "%s"))
ns <- asNamespace("vintor")
counting <- get("scan_settings", ns)
# The same scan with the histogram edges left out, so that no cell is counted.
uncounted <- function(...) { settings <- counting(...); settings$histogram_edges <- NULL; settings }
run <- function(settings, threshold, exact) {
  unlockBinding("scan_settings", ns)
  assign("scan_settings", settings, envir = ns)
  options(vintor.exact_kernel = exact)
  system.time(scan_interactions(y, x, z, threshold, threads = %d, progress = FALSE,
                                file = tempfile(), return_table = FALSE))[["elapsed"]]
}
# Alternated nine times, best of each: the machine moves by tens of percent.
out <- c()
for (case in list(list(1e-5, FALSE), list(1e-5, TRUE), list(NA, TRUE))) {
  with <- without <- Inf
  for (round in 1:9) {
    without <- min(without, run(uncounted, case[[1]], case[[2]]))
    with <- min(with, run(counting, case[[1]], case[[2]]))
  }
  out <- c(out, without, with)
}
cat(out, "\\n")', vintor_lib, threads))
  r <- num(strsplit(trimws(run_r(code, threads = threads)), " ")[[1]])
  labels <- c("p < 1e-5, screen", "p < 1e-5, kernel on every cell", "every combination to a file")
  for (i in 1:3)
    say("%s: %.3f s without counting, %.3f s counting; cost %+.1f %%", labels[i], r[2 * i - 1],
        r[2 * i], 100 * (r[2 * i] / r[2 * i - 1] - 1))
}

if ("read" %in% figures) {
  say("\n## Writing: every combination to a file, plain and gzip: n = 500, 1000 responses, 1000 SNP-like columns, 1 environment, 4 threads")
  data <- data_code(500, 1000, 1000, 1)
  code <- c(data, sprintf('
suppressMessages(library(vintor, lib.loc = "%s"))
write <- function(file) min(replicate(3, system.time(scan_interactions(y, x, z, NA, file = file,
  return_table = FALSE, threads = 4, progress = FALSE))[["elapsed"]]))
plain <- tempfile(fileext = ".tsv"); packed <- tempfile(fileext = ".tsv.gz")
cat(write(plain), write(packed), file.size(plain), file.size(packed), "\\n")', vintor_lib))
  r <- num(strsplit(trimws(run_r(code, threads = 4)), " ")[[1]])
  say("1e6 lines: plain %.3f s (%.1f MB), gzip %.3f s (%.1f MB)", r[1], r[3] / 1e6, r[2], r[4] / 1e6)

  say("\n## read_scan(): a result file of 1e6 lines (2000 genes, 50000 SNPs, one environment)")
  code <- sprintf('
suppressMessages(library(vintor, lib.loc = "%s"))
set.seed(3)
n <- 1e6
pvalue <- 10^-runif(n, 0, 12)
lines <- paste(sprintf("gene%%d", sample(2000, n, TRUE)), sprintf("rs%%d", sample(50000, n, TRUE)),
               "age", sprintf("%%.17g", pvalue), sep = "\\t")
plain <- tempfile(fileext = ".tsv"); packed <- tempfile(fileext = ".tsv.gz")
writeLines(c("gene\\tsnp\\tenv\\tpvalue", lines), plain)
connection <- gzfile(packed, "wb"); writeLines(c("gene\\tsnp\\tenv\\tpvalue", lines), connection); close(connection)
rm(lines); invisible(gc())
best <- function(file) min(replicate(5, system.time(t <- read_scan(file))[["elapsed"]]))
base_scan <- function(file) system.time(scan(file, what = list("", "", "", ""), sep = "\\t", quote = "",
  skip = 1L, na.strings = character(), quiet = TRUE))[["elapsed"]]
same <- identical(read_scan(plain)$pvalue, pvalue) && identical(read_scan(packed)$pvalue, pvalue)
cat(best(plain), best(packed), base_scan(plain), file.size(plain), file.size(packed), same, "\\n")', vintor_lib)
  r <- strsplit(trimws(run_r(code, threads = cores)), " ")[[1]]
  say("plain %.3f s, gzip %.3f s (%.1f MB, %.1f MB compressed); base scan() of the plain file %.3f s; every p-value identical: %s",
      num(r[1]), num(r[2]), num(r[4]) / 1e6, num(r[5]) / 1e6, num(r[3]), r[6])
}

if ("records" %in% figures) {
  say("\n## Bytes a record of a returned table takes: every combination of n = 50, 200 responses, 25000 SNP-like columns")
  # Without a limit (one native scan for everything) and with just room for
  # the table beside a few chunks.
  for (envs in c(1, 4)) for (room in c(Inf, 1.1)) {
    data <- data_code(50, 200, 25000, envs)
    code <- c(data, sprintf('
suppressMessages(library(vintor, lib.loc = "%s"))
status <- function(key) as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", grep(key, readLines("/proc/self/status"), value = TRUE))) * 1024
invisible(gc()); before <- status("VmRSS")
limit <- %s * 80 * ncol(y) * ncol(x) * ncol(z)
r <- scan_interactions(y, x, z, NA, threads = 4, memory_limit = limit, progress = FALSE)
cat(nrow(r), status("VmHWM") - before, "\\n")', vintor_lib, format(room)))
    r <- num(strsplit(trimws(run_r(code, threads = 4)), " ")[[1]])
    say("%d environment(s), memory_limit %s: %d records, peak %.1f MB above the inputs, %.1f bytes a record",
        envs, if (is.finite(room)) sprintf("%.1f x 80 bytes a record", room) else "Inf", r[1],
        r[2] / 1e6, r[2] / r[1])
  }
}
