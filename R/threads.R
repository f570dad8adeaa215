# How many threads a scan uses, decided here alone: the count when the call
# leaves it open (default_threads(), which the workers of a sharded scan ask
# too) and the count a scan works on (scan_threads(), which its plan asks),
# both within OMP_THREAD_LIMIT, so that they agree.

# The option `vintor.threads` when it is set; else the CPUs this process may
# use, as parallelly::availableCores() counts them (CPU affinity, cgroup CPU
# quotas, the allocation of a Slurm, SGE, PBS or LSF job, the option
# `mc.cores`, R CMD check's limit), and no more than OMP_NUM_THREADS or
# OMP_THREAD_LIMIT where they are set: the smallest of those.
default_threads <- function() {
  option <- getOption("vintor.threads")
  if (!is.null(option)) return(option)
  cap_threads(max(1L, min(available_cores(), omp_setting("OMP_NUM_THREADS"), na.rm = TRUE)))
}

# parallelly::availableCores(), which takes about a millisecond (a few per
# cent of a small scan), counted again only when what it reads in this
# process may have changed: the process (a fork), R's thread's CPU affinity,
# the environment variables (the schedulers' allocations) or the options
# (`mc.cores`, parallelly's own). A cgroup CPU quota changed while R runs is
# seen by the next session.
available_cores_cache <- new.env(parent = emptyenv())

available_cores <- function() {
  options <- .Options[names(.Options) == "mc.cores" | startsWith(names(.Options), "parallelly.")]
  key <- list(Sys.getpid(), native_allowed_cpus(), Sys.getenv(names = FALSE), options)
  if (!identical(key, available_cores_cache$key)) {
    # The affinity is counted here: parallelly's reading of
    # /proc/self/status expands the CPU list with Slurm's `scontrol` where
    # one is installed, which on a machine without a Slurm configuration
    # prints its errors on the session's console.
    methods <- eval(formals(parallelly::availableCores)$methods, asNamespace("parallelly"))
    counted <- suppressWarnings(parallelly::availableCores(
      methods = setdiff(methods, "/proc/self/status")))
    affinity <- key[[2]]
    available_cores_cache$count <- as.integer(if (affinity > 0L) min(counted, affinity) else counted)
    available_cores_cache$key <- key
  }
  available_cores_cache$count
}

# The threads a scan of `columns` scanned columns works on: `threads` cut
# to OMP_THREAD_LIMIT, to the columns (a thread scans whole columns) and to
# `fit`, the threads whose scratch fits the memory left (see plan_scan());
# one at least.
scan_threads <- function(threads, columns, fit = Inf) {
  as.integer(max(1, min(cap_threads(threads), columns, fit)))
}

# A thread count cut to OMP_THREAD_LIMIT, the limit a session sets on the
# threads of every parallel library: it holds for any count, given or not.
cap_threads <- function(threads) {
  limit <- omp_setting("OMP_THREAD_LIMIT")
  if (is.na(limit)) threads else min(threads, limit)
}

# The first entry of an OpenMP environment variable (OMP_NUM_THREADS may
# list one count per nesting level), NA when unset or not a count.
omp_setting <- function(name) {
  first <- strsplit(Sys.getenv(name), ",", fixed = TRUE)[[1]][1]
  value <- suppressWarnings(as.integer(first))
  if (is.na(value) || value < 1L) NA_integer_ else value
}
