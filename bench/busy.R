# Scans on a busy machine: one spinning process per core beside the scan,
# against the same scans on the machine as it is. From the checkout:
#
#   Rscript bench/busy.R [library ...] [--rounds=N] [--repeats=N] [--pause=MS]
#                        [--sessions]
#
# The spinning processes share the scan's session, so that the kernel
# weighs each of the scan's threads against one of them (as when a job's
# own processes or a scheduler's other jobs load the cores). With
# --sessions each runs in a session of its own, as other users' logins do:
# where Linux groups the threads of a session for its fair share (autogroup,
# /proc/sys/kernel/sched_autogroup_enabled), the scan's threads together
# then get about one session's share of the machine however many they are.
#
# Each library (default: .lib) holds a build of vintor; given two (say the
# commit before and this one), both run side by side in every round. A
# measurement is a fresh R process that loads one library and times, median
# of `repeats` (or of as many as take about two seconds, up to 50), a full
# thresholded scan (400 samples, 300 genes, 20000 SNPs, 3 environments,
# p < 1e-5), a cis scan of the same data (1 Mb windows) and that cis scan
# with covariates (sex, a 4-level batch, 5 PCs), and a cis scan of the size
# of a chromosome arm (1000 genes, 100000 SNPs), each at threads = 1 and at
# the default thread count, the two taking turns. With --pause, R sleeps
# that many milliseconds before each scan, as a session does between
# calls: a thread that slept finds its core taken by a busy process, which
# the balancer leaves there while the scan is short. Rounds alternate the
# libraries and the idle and busy phases, so that the colleagues' load on a
# shared machine falls on all of them alike. The busy processes are shell
# loops under `timeout` (they end by themselves if this script is killed),
# started before and stopped after each busy phase.
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  given <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(given)) as.integer(sub(".*=", "", given[1])) else default
}
rounds <- option("rounds", 3L)
sessions <- "--sessions" %in% args
repeats <- option("repeats", 5L)
pause <- option("pause", 0L) / 1000
libraries <- grep("^--", args, value = TRUE, invert = TRUE)
if (!length(libraries)) libraries <- ".lib"
libraries <- normalizePath(libraries)
labels <- if (anyDuplicated(basename(libraries))) libraries else basename(libraries)
names(labels) <- libraries
cores <- parallel::detectCores()

say <- function(...) cat(sprintf(...), "\n", sep = "")
say("machine: %s, %d cores, %s", sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"),
                                                       value = TRUE)[1]),
    cores, R.version.string)
say("run: %s; libraries: %s; busy processes in %s", format(Sys.time(), "%Y-%m-%d %H:%M:%S"),
    paste(libraries, collapse = ", "), if (sessions) "sessions of their own" else "the scan's session")

# One measurement, in a fresh R process: seconds per scan and thread count.
measure <- function(library, repeats, spin, pause) {
  callr::r(function(library, repeats, spin, pause) {
    # Spinning processes in this session (callr's child has one of its own).
    if (spin > 0) {
      pids <- vapply(seq_len(spin), function(i)
        system("timeout 600 sh -c 'while :; do :; done' >/dev/null 2>&1 & echo $!",
               intern = TRUE), "")
      on.exit(tools::pskill(as.integer(pids)), add = TRUE)
      Sys.sleep(1)
    }
    .libPaths(c(library, .libPaths()))
    suppressPackageStartupMessages(library(vintor))
    set.seed(19)
    n <- 400
    # Genes and SNPs on two chromosomes; the cis windows are 1 Mb.
    cis_study <- function(genes, snps) {
      y <- matrix(rnorm(n * genes), n, dimnames = list(NULL, sprintf("g%05d", 1:genes)))
      x <- matrix(rbinom(n * snps, 2, 0.3), n, dimnames = list(NULL, sprintf("rs%06d", 1:snps)))
      starts <- c(sort(runif(genes / 2, 0, 1e8)), sort(runif(genes / 2, 0, 1e8)))
      genes_at <- data.frame(id = colnames(y), chromosome = rep(1:2, each = genes / 2),
                             start = starts, end = starts + 2e4)
      snps_at <- data.frame(id = colnames(x), chromosome = rep(1:2, each = snps / 2),
                            position = c(sort(runif(snps / 2, 0, 1e8)),
                                         sort(runif(snps / 2, 0, 1e8))))
      list(y = y, x = x, window = cis_window(genes_at, snps_at, 1e6))
    }
    small <- cis_study(300, 20000)
    y <- small$y
    x <- small$x
    window <- small$window
    z <- cbind(e1 = rnorm(n), e2 = rnorm(n), e3 = rnorm(n))
    covariates <- data.frame(sex = sample(c("f", "m"), n, TRUE),
                             batch = factor(sample(1:4, n, TRUE)),
                             matrix(rnorm(n * 5), n, dimnames = list(NULL, paste0("pc", 1:5))))
    large <- cis_study(1000, 100000)
    scans <- list(
      full = function(threads) scan_interactions(y, x, z, pvalue_threshold = 1e-5,
                                                 threads = threads, progress = FALSE),
      cis = function(threads) scan_interactions(y, x, z, pvalue_threshold = 1e-5, cis = window,
                                                threads = threads, progress = FALSE),
      cis_covariates = function(threads)
        scan_interactions(y, x, z, pvalue_threshold = 1e-5, cis = window,
                          covariates = covariates, threads = threads, progress = FALSE),
      cis_large = function(threads)
        scan_interactions(large$y, large$x, z, pvalue_threshold = 1e-5, cis = large$window,
                          threads = threads, progress = FALSE))
    default <- vintor:::default_threads()
    counts <- unique(c(1L, default))
    timed <- function(scan, threads) {
      if (pause > 0) {
        gc()
        Sys.sleep(pause)
      }
      system.time(scan(threads), gcFirst = pause == 0)[["elapsed"]]
    }
    times <- list()
    for (name in names(scans)) {
      first <- vapply(counts, function(threads) timed(scans[[name]], threads), 0)
      # The thread counts alternate scan by scan, so that both see the same
      # load; small scans repeat for about two seconds in all, since the
      # median of a few 20 ms scans on a busy machine moves with every
      # time slice.
      count <- max(repeats, min(50L, ceiling(2 / max(sum(first), 1e-3))))
      seconds <- replicate(count, vapply(counts, function(threads)
        timed(scans[[name]], threads), 0))
      seconds <- matrix(seconds, nrow = length(counts))
      times[[length(times) + 1L]] <- data.frame(scan = name, threads = counts,
                                                seconds = apply(seconds, 1, median))
    }
    do.call(rbind, times)
  }, list(library, repeats, spin, pause))
}

busy <- NULL
stop_busy <- function() {
  for (process in busy) process$kill_tree()
  busy <<- NULL
}
on.exit(stop_busy(), add = TRUE)
start_busy <- function() {
  busy <<- lapply(seq_len(cores), function(i)
    processx::process$new("timeout", c("600", "sh", "-c", "while :; do :; done"),
                          cleanup_tree = TRUE))
  Sys.sleep(1)
}

results <- list()
for (round in seq_len(rounds)) {
  for (phase in if (round %% 2) c("idle", "busy") else c("busy", "idle")) {
    if (phase == "busy" && sessions) start_busy()
    for (library in if (round %% 2) libraries else rev(libraries)) {
      times <- measure(library, repeats, if (phase == "busy" && !sessions) cores else 0L, pause)
      times$library <- labels[[library]]
      times$phase <- phase
      times$round <- round
      results[[length(results) + 1L]] <- times
    }
    if (phase == "busy" && sessions) stop_busy()
  }
}
results <- do.call(rbind, results)

# Per library, phase and scan: the range over rounds of the time at one
# thread, at the default, and of their ratio (the speed-up) within a round,
# and the median of that ratio.
say("")
say("%-10s %-5s %-15s %-9s %17s %17s %13s %7s", "library", "phase", "scan", "threads",
    "1 thread (s)", "default (s)", "speed-up", "median")
range_of <- function(values, digits) paste(formatC(range(values), digits = digits, format = "f"),
                                           collapse = "-")
for (library in unique(results$library)) for (phase in c("idle", "busy"))
  for (scan in unique(results$scan)) {
    rows <- results[results$library == library & results$phase == phase & results$scan == scan, ]
    one <- rows[rows$threads == 1L, ]
    default <- rows[rows$threads == max(rows$threads), ]
    one <- one[order(one$round), ]
    default <- default[order(default$round), ]
    speed_up <- one$seconds / default$seconds
    say("%-10s %-5s %-15s %-9s %17s %17s %13s %7.2f", library, phase, scan,
        paste0("1/", default$threads[1]), range_of(one$seconds, 3),
        range_of(default$seconds, 3), range_of(speed_up, 2), median(speed_up))
  }
