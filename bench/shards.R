# Throughput of sharded scans on the local single-node Slurm cluster against
# the same scan in one process with as many threads as the node has cores.
# Run from the checkout, with the cluster up and vintor in .lib:
#   bash tools/slurm-start.sh && . "${TMPDIR:-/tmp}/vintor-slurm/env.sh"
#   Rscript bench/shards.R [environments] [shard counts...]
#   bash tools/slurm-stop.sh --purge
# Each run is timed from the call to the merged file; the ratio is the one
# process's time over the sharded time (above 1: the sharded scan is faster).
args <- commandArgs(trailingOnly = TRUE)
environments <- if (length(args)) as.integer(args[[1]]) else 15L
shard_counts <- if (length(args) > 1) as.integer(args[-1]) else c(15L, 60L)
.libPaths(c(normalizePath(".lib"), .libPaths()))
suppressPackageStartupMessages({
  library(vintor)
  library(future.batchtools)
})
cores <- 15L
set.seed(1)
n <- 500
y <- matrix(rnorm(n * 2000), n, dimnames = list(NULL, paste0("gene", 1:2000)))
x <- matrix(rbinom(n * 1e5, 2, 0.3), n, dimnames = list(NULL, paste0("snp", 1:1e5)))
z <- matrix(rnorm(n * environments), n,
            dimnames = list(NULL, paste0("env", seq_len(environments))))
# The jobs' registry (.future/) and the result files go to a directory of
# their own, removed at the end.
work <- tempfile("vintor-bench-shards-")
dir.create(work)
setwd(work)
cat(sprintf("scan: n = %d, %d responses x %d SNPs x %d environments = %.2g combinations\n",
            n, ncol(y), ncol(x), ncol(z), as.numeric(ncol(y)) * ncol(x) * ncol(z)))
cat(sprintf("load average before: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))

time_it <- function(expr) system.time(expr)[["elapsed"]]
one <- time_it(scan_interactions(y, x, z, 1e-8, file = "one.tsv", return_table = FALSE,
                                 threads = cores, memory_limit = 4e9))
cat(sprintf("one process, %d threads: %.1f s\n", cores, one))

template <- system.file("templates", "slurm.tmpl", package = "vintor")
plan(batchtools_slurm, template = template, scheduler.latency = 0.2, fs.latency = 5,
     resources = list(ncpus = 1), workers = cores)
for (shards in shard_counts) {
  took <- time_it(scan_interactions(y, x, z, 1e-8, file = "sharded.tsv", return_table = FALSE,
                                    shards = shards, retries = 0))
  same <- setequal(readLines("one.tsv"), readLines("sharded.tsv"))
  cat(sprintf("%d shards, %d Slurm jobs at once (1 core each): %.1f s, ratio %.2f, same records %s\n",
              shards, cores, took, one / took, same))
}
cat(sprintf("load average after: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
setwd(tempdir())
unlink(work, recursive = TRUE)
