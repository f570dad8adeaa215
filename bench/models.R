# Speed of the other models' scans against the classical 1-df scan of the
# same data, side by side in one run. From the checkout, with vintor in .lib:
#
#   Rscript bench/models.R [robust] [together] [--rounds=4] [--repeats=3]
#                          [--threads=N] [--one-thread]
#
# robust: n = 500, 2000 responses, 2000 SNPs, 2 environments, 5 covariates;
# thresholded scans (p < 1e-5) with classical, HC3 and HC0 standard errors,
# and every combination to a file in tempdir() (return_table = FALSE) with
# classical and HC3 ones. together: the same data with k = 2 and 4
# environments, the k-df test of all of a SNP's interactions against the k
# 1-df scans. Scans run at `--threads` (default: 15, or the cores there are
# when fewer) and, with --one-thread, the thresholded ones at one thread too.
#
# Each figure runs in a fresh R process that makes its data once. A round
# times every variant of a group `repeats` times, alternating them (A B C A
# B C ...) from a start that moves round by round, and keeps each variant's
# best; a file scan, seconds long, runs once a round. Printed per variant:
# the range over rounds of its times; per group, the range over rounds of
# each variant's time over the first's (both of the same round).
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  given <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(given)) as.integer(sub(".*=", "", given[1])) else default
}
bench <- normalizePath(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
root <- dirname(bench)
vintor_lib <- file.path(root, ".lib")
cores <- parallel::detectCores()
rounds <- option("rounds", 4L)
repeats <- option("repeats", 3L)
threads <- option("threads", min(15L, cores))
figures <- grep("^--", args, value = TRUE, invert = TRUE)
if (!length(figures)) figures <- c("robust", "together")

say <- function(...) cat(sprintf(...), "\n", sep = "")
say("machine: %s, %d cores, %s, %s",
    sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]), cores,
    system("g++ --version | head -1", intern = TRUE), R.version.string)
say("run: %s, commit %s; %d rounds, best of %d a round (file scans: 1)",
    format(Sys.time(), "%Y-%m-%d %H:%M:%S"),
    system2("git", c("-C", shQuote(root), "rev-parse", "--short", "HEAD"), stdout = TRUE),
    rounds, repeats)
load_average <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")

# A group of scans timed side by side: `variants`, each a list of further
# arguments of scan_interactions(), beside the group's `common` ones; the
# first variant is the one the others are read against, with the targets
# (NA: none) of their ratios. A group with `file = TRUE` writes every
# combination to a file and returns no table.
group <- function(label, common, variants, targets = NA, file = FALSE) {
  list(label = label, common = common, variants = variants,
       targets = rep_len(targets, length(variants) - 1L), file = file)
}

# The groups' timings in a fresh R process on data of n samples, `genes`
# responses, `snps` SNPs, `envs` environments and `covariates` covariate
# columns: per group, a rounds x variants matrix of the best time of each
# round, and each variant's record count.
time_groups <- function(groups, n, genes, snps, envs, covariates) {
  callr::r(function(lib, groups, n, genes, snps, envs, covariates, rounds, repeats) {
    suppressMessages(library(vintor, lib.loc = lib))
    set.seed(2024)
    y <- matrix(rnorm(n * genes), n, dimnames = list(NULL, sprintf("g%d", seq_len(genes))))
    x <- matrix(as.double(sample(0:2, n * snps, TRUE)), n,
                dimnames = list(NULL, sprintf("s%d", seq_len(snps))))
    z <- matrix(rnorm(n * envs), n, dimnames = list(NULL, sprintf("e%d", seq_len(envs))))
    C <- matrix(rnorm(n * covariates), n, dimnames = list(NULL, sprintf("c%d", seq_len(covariates))))
    y[, 1:20] <- y[, 1:20] + 0.4 * x[, 1:20] * z[, 1] + C[, 1]  # some true interactions
    # The data go in by name, so that a failing call shows its arguments
    # and not the matrices.
    scan <- function(extra) suppressMessages(do.call(
      "scan_interactions", c(alist(y, x, z, covariates = C), progress = FALSE, extra)))
    scan(list(threads = groups[[1]]$common$threads))  # first touch of the storage, untimed
    lapply(groups, function(g) {
      count <- length(g$variants)
      times <- matrix(Inf, rounds, count, dimnames = list(NULL, names(g$variants)))
      records <- numeric(count)
      for (round in seq_len(rounds)) {
        order <- (seq_len(count) + round - 2L) %% count + 1L
        for (again in seq_len(if (g$file) 1L else repeats)) for (v in order) {
          extra <- c(g$common, g$variants[[v]])
          if (g$file) extra <- c(extra, file = tempfile(fileext = ".tsv"), return_table = FALSE)
          seconds <- system.time(r <- scan(extra))[["elapsed"]]
          if (g$file) unlink(c(extra$file, paste0(extra$file, ".summary")))
          times[round, v] <- min(times[round, v], seconds)
          records[v] <- if (is.data.frame(r)) nrow(r) else r$records
        }
      }
      list(times = times, records = records)
    })
  }, args = list(vintor_lib, groups, n, genes, snps, envs, covariates, rounds, repeats),
  env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = threads, OPENBLAS_NUM_THREADS = 1))
}

range_text <- function(v, digits = 3) {
  sprintf(sprintf("%%.%df-%%.%df", digits, digits), min(v), max(v))
}
report <- function(groups, timed) {
  for (i in seq_along(groups)) {
    g <- groups[[i]]
    times <- timed[[i]]$times
    say("%s:", g$label)
    for (v in seq_along(g$variants))
      say("  %-12s %s s (%s records)", names(g$variants)[v], range_text(times[, v]),
          format(timed[[i]]$records[v], big.mark = ",", scientific = FALSE))
    for (v in seq_along(g$variants)[-1]) {
      ratios <- times[, v] / times[, 1]
      say("  %s / %s %s%s", names(g$variants)[v], names(g$variants)[1], range_text(ratios, 2),
          if (is.na(g$targets[v - 1])) "" else
            sprintf(" (target <= %gx: %s)", g$targets[v - 1],
                    if (max(ratios) <= g$targets[v - 1]) "met in every round" else
                      if (min(ratios) <= g$targets[v - 1]) "met in some rounds" else "not met"))
    }
  }
}

if ("robust" %in% figures) {
  say("\n## Robust standard errors: n = 500, 2000 responses, 2000 SNPs, 2 environments, 5 covariates; load %s",
      load_average())
  thresholded <- function(t) group(
    sprintf("p < 1e-5, %d thread(s)", t), list(pvalue_threshold = 1e-5, threads = t),
    list(classical = list(), HC3 = list(se = "HC3"), HC0 = list(se = "HC0")), c(3, NA))
  groups <- c(list(thresholded(threads)), if ("--one-thread" %in% args) list(thresholded(1L)),
              list(group(sprintf("every combination to a file, %d threads", threads),
                         list(pvalue_threshold = NA, threads = threads),
                         list(classical = list(), HC3 = list(se = "HC3")), 2, file = TRUE)))
  report(groups, time_groups(groups, 500, 2000, 2000, 2, 5))
}

if ("together" %in% figures) {
  say("\n## All environments together: n = 500, 2000 responses, 2000 SNPs, 5 covariates, p < 1e-5, %d threads; load %s",
      threads, load_average())
  for (k in c(2L, 4L)) {
    groups <- list(group(sprintf("k = %d environments", k),
                         list(pvalue_threshold = 1e-5, threads = threads),
                         list(each = list(environments = "each"),
                              together = list(environments = "together")), 1.5))
    report(groups, time_groups(groups, 500, 2000, 2000, k, 5))
  }
}
