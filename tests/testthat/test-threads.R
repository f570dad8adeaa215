# Threads on shared machines: the default count follows what the process may
# use, and a process forked after a threaded scan scans on workers of its
# own (the parent's do not exist there).

# default_threads() of a fresh R process under `taskset -c cpus` (NULL: the
# CPUs of this one), with `env` and the options `options`, and none of the
# variables that limit cores set unless `env` sets them.
child_default_threads <- function(cpus = NULL, env = character(), options = list()) {
  unset <- c(OMP_NUM_THREADS = NA, OMP_THREAD_LIMIT = NA, SLURM_CPUS_PER_TASK = NA,
             SLURM_CPUS_ON_NODE = NA, SLURM_JOB_ID = NA, MC_CORES = NA,
             `_R_CHECK_LIMIT_CORES_` = NA, R_PARALLELLY_AVAILABLECORES_FALLBACK = NA)
  unset <- unset[setdiff(names(unset), names(env))]
  code <- sprintf("invisible(do.call(options, %s)); cat(vintor:::default_threads())",
                  paste(deparse(options), collapse = ""))
  rscript <- file.path(R.home("bin"), "Rscript")
  command <- c(if (!is.null(cpus)) c("taskset", "-c", cpus), rscript, "-e", shQuote(code))
  libraries <- paste(.libPaths(), collapse = .Platform$path.sep)
  output <- withr::with_envvar(c(R_LIBS = libraries, unset, env),
                               system2(command[1], command[-1], stdout = TRUE))
  as.integer(output)
}

# The CPUs this process may run on, as Linux lists them.
allowed_cpus <- function() {
  line <- grep("^Cpus_allowed_list:", readLines("/proc/self/status"), value = TRUE)
  ranges <- strsplit(strsplit(sub(".*:\\s*", "", line), ",")[[1]], "-")
  unlist(lapply(ranges, function(r) seq(as.integer(r[1]), as.integer(r[length(r)]))))
}

test_that("the default thread count is what the process may use, the option first", {
  skip_on_os(c("windows", "mac", "solaris"))
  if (!nzchar(Sys.which("taskset"))) skip("taskset (util-linux) is not installed")
  cpus <- allowed_cpus()
  one <- as.character(cpus[1])
  two <- min(2L, length(cpus))
  cases <- list(
    list(cpus = one, expected = 1L),
    list(cpus = paste(cpus[seq_len(two)], collapse = ","), expected = two),
    list(env = c(SLURM_CPUS_PER_TASK = "2"), expected = two),
    list(options = list(mc.cores = 2), expected = two),
    list(env = c(OMP_NUM_THREADS = "2"), expected = two),
    # Asked for more than the CPUs allowed: those CPUs.
    list(cpus = one, env = c(OMP_NUM_THREADS = "8"), expected = 1L),
    list(env = c(SLURM_CPUS_PER_TASK = "2", OMP_THREAD_LIMIT = "1"), expected = 1L),
    # The option wins over every limit.
    list(cpus = one, options = list(vintor.threads = 3L), expected = 3L)
  )
  for (case in cases)
    expect_identical(child_default_threads(case$cpus, c(character(), case$env),
                                           as.list(case$options)),
                     case$expected, info = deparse(case[names(case) != "expected"]))
})

test_that("counting the CPUs prints nothing where Slurm's scontrol has no configuration", {
  skip_on_os(c("windows", "mac", "solaris"))
  if (!nzchar(Sys.which("taskset"))) skip("taskset (util-linux) is not installed")
  # An scontrol that fails as one without a configuration does, on stderr.
  bin <- withr::local_tempdir()
  writeLines(c("#!/bin/sh", "echo 'scontrol: fatal: Could not establish a configuration source' >&2",
               "exit 1"), file.path(bin, "scontrol"))
  Sys.chmod(file.path(bin, "scontrol"), "0755")
  code <- "cat(vintor:::default_threads())"
  output <- withr::with_envvar(
    c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep),
      PATH = paste(bin, Sys.getenv("PATH"), sep = .Platform$path.sep),
      OMP_NUM_THREADS = NA, OMP_THREAD_LIMIT = NA, MC_CORES = NA),
    system2("taskset", c("-c", allowed_cpus()[1], file.path(R.home("bin"), "Rscript"), "-e",
                         shQuote(code)), stdout = TRUE, stderr = TRUE))
  expect_identical(output, "1")
})

test_that("the default thread count follows the process's affinity, options and variables as they change", {
  skip_on_os(c("windows", "mac", "solaris"))
  if (!nzchar(Sys.which("taskset"))) skip("taskset (util-linux) is not installed")
  cpus <- allowed_cpus()
  if (length(cpus) < 2) skip("one CPU only")
  counts <- callr::r(function(libraries, first) {
    .libPaths(libraries)
    threads <- vintor:::default_threads
    Sys.unsetenv(c("OMP_NUM_THREADS", "OMP_THREAD_LIMIT", "MC_CORES"))
    options(mc.cores = NULL, vintor.threads = NULL)
    all <- threads()
    options(mc.cores = 2L)
    two <- threads()
    options(mc.cores = NULL)
    Sys.setenv(OMP_NUM_THREADS = "1")
    one <- threads()
    Sys.unsetenv("OMP_NUM_THREADS")
    again <- threads()
    system2("taskset", c("-p", "-c", first, Sys.getpid()), stdout = FALSE)
    c(all = all, two = two, one = one, again = again, pinned = threads())
  }, list(.libPaths(), as.character(cpus[1])))
  expected <- as.integer(suppressWarnings(parallelly::availableCores()))
  expect_identical(counts, c(all = expected, two = 2L, one = 1L, again = expected, pinned = 1L))
})

test_that("a scan in a process forked after a threaded scan runs and gives its records", {
  skip_on_os(c("windows", "solaris"))
  # Tiny data runs on a team only with the least work a thread takes
  # lowered.
  children <- callr::r(function(libraries) {
    .libPaths(libraries)
    library(vintor)
    set.seed(8)
    n <- 60
    y <- matrix(rnorm(n * 20), n)
    x <- matrix(rbinom(n * 200, 2, 0.3), n)
    z <- matrix(rnorm(n * 2), n)
    scan <- function(i) scan_interactions(y, x, z, pvalue_threshold = 0.05, threads = 4)
    parent <- scan()
    lapply(parallel::mclapply(1:2, scan, mc.cores = 2), identical, parent)
  }, list(.libPaths()), env = c(callr::rcmd_safe_env(), VINTOR_LEAST_THREAD_WORK = "1"),
  timeout = 120)
  expect_identical(children, list(TRUE, TRUE))
})
