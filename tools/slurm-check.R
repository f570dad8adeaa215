# Sharded scans on the running Slurm cluster (see tools/slurm-check.sh):
#   1. a scan in 6 pieces, 6 Slurm jobs, gives the file of the one-machine scan;
#   2. one job cancelled with scancel while it scans: the call stops naming
#      its piece and keeps the finished parts, and the rerun of the same call
#      runs only the missing pieces and gives the one-machine file again.
# Usage: Rscript tools/slurm-check.R <library with vintor> <work dir>
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[[1]], .libPaths()))
suppressPackageStartupMessages({
  library(vintor)
  library(future.batchtools)
})
work <- args[[2]]
dir.create(work, showWarnings = FALSE, recursive = TRUE)
say <- function(...) cat("slurm-check:", ..., "\n")
check <- function(ok, what) {
  if (!isTRUE(ok)) stop("slurm-check failed: ", what, call. = FALSE)
  say("ok:", what)
}
md5 <- function(path) unname(tools::md5sum(path))

# One environment column: every one-machine scan writes its records in the
# order of a sharded one. A piece takes a few seconds on one core.
set.seed(7)
n <- 400
y <- matrix(rnorm(n * 6000), n, dimnames = list(NULL, paste0("gene", 1:6000)))
x <- matrix(rbinom(n * 6000, 2, 0.3), n, dimnames = list(NULL, paste0("snp", 1:6000)))
z <- cbind(env = rnorm(n))
reference <- file.path(work, "one-machine.tsv")
took <- system.time(scan_interactions(y, x, z, 1e-4, file = reference, return_table = FALSE,
                                      threads = 4))[["elapsed"]]
say(sprintf("one-machine scan (4 threads): %.1f s", took))

template <- system.file("templates", "slurm.tmpl", package = "vintor")
# scheduler.latency: how often batchtools asks Slurm; fs.latency: how long
# it waits for a finished job's result on a shared file system (local here).
plan(batchtools_slurm, template = template, scheduler.latency = 0.2, fs.latency = 5,
     resources = list(ncpus = 1), workers = 6)
file <- file.path(work, "sharded.tsv")
sharded <- function(retries) {
  scan_interactions(y, x, z, 1e-4, file = file, return_table = FALSE, shards = 6,
                    retries = retries)
}

took <- system.time(sharded(retries = 0))[["elapsed"]]
say(sprintf("sharded scan, 6 Slurm jobs: %.1f s", took))
check(identical(md5(file), md5(reference)), "6 Slurm jobs give the one-machine file")
check(!dir.exists(paste0(file, ".parts")), "the work directory is gone")
unlink(file)

# A watcher cancels the job of piece 4 as soon as that piece has started
# (its temporary part appears); Slurm names the job after the future's label.
parts <- paste0(file, ".parts")
watcher <- callr::r_bg(function(parts) {
  repeat {
    if (length(list.files(parts, pattern = "^part-0004\\.tsv\\..*\\.tmp$"))) break
    Sys.sleep(0.02)
  }
  jobs <- system2("squeue", c("-h", "-o", "'%i %j'"), stdout = TRUE)
  job <- sub(" .*", "", grep("vintor-piece-4", jobs, value = TRUE, fixed = TRUE))
  system2("scancel", job)
  job
}, list(parts))
outcome <- tryCatch(suppressWarnings(sharded(retries = 0)), error = function(e) e)
watcher$wait()
say("cancelled job", watcher$get_result())
check(inherits(outcome, "vintor_error") && grepl("piece 4 of 6 failed", conditionMessage(outcome)),
      paste("the call stops naming the cancelled piece:", conditionMessage(outcome)))
kept <- list.files(parts, pattern = "^part-[0-9]+\\.rds$")
check(identical(kept, sprintf("part-%04d.rds", c(1:3, 5:6))), "the other parts are kept")

took <- system.time(sharded(retries = 0))[["elapsed"]]
say(sprintf("rerun (one piece): %.1f s", took))
check(identical(md5(file), md5(reference)), "the rerun completes the one-machine file")
check(!dir.exists(parts), "the work directory is gone")
