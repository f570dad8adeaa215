# Fixtures for tests of the user API.

# Uncentred data as users have it: expression-like y, genotype-like x (0/1/2)
# and environment-like z, every column named.
api_data <- function(n = 40, p = 3, m = 5, q = 2, seed = 1) {
  set.seed(seed)
  y <- matrix(rnorm(n * p, mean = 5), n, dimnames = list(NULL, paste0("gene", seq_len(p))))
  x <- matrix(rbinom(n * m, 2, 0.4), n, dimnames = list(NULL, paste0("snp", seq_len(m))))
  z <- matrix(rnorm(n * q, mean = 2), n, dimnames = list(NULL, paste0("env", seq_len(q))))
  list(y = y, x = x, z = z)
}

# The x:z p-value of lm(y ~ x * z) for every combination, one row each.
lm_table <- function(y, x, z) {
  grid <- expand.grid(y = colnames(y), x = colnames(x), z = colnames(z),
                      stringsAsFactors = FALSE)
  grid$pvalue <- mapply(function(k, i, j) {
    fit <- summary(lm(y[, k] ~ x[, i] * z[, j]))$coefficients
    if (nrow(fit) < 4) NaN else fit[4, "Pr(>|t|)"]
  }, grid$y, grid$x, grid$z)
  grid
}

# Rows in a canonical order, so that sets of records can be compared.
sorted_records <- function(table) {
  rows <- order(table[[1]], table[[2]], table[[3]])
  data.frame(y = table[[1]][rows], x = table[[2]][rows], z = table[[3]][rows],
             pvalue = table[[4]][rows], stringsAsFactors = FALSE)
}

# The neighbouring double above (direction 1) or below (-1) a positive double.
next_double <- function(value, direction = 1) {
  bytes <- as.integer(writeBin(value, raw(), size = 8, endian = "little"))
  carry <- if (direction > 0) 255L else 0L
  i <- 1L
  while (bytes[i] == carry) {
    bytes[i] <- 255L - carry
    i <- i + 1L
  }
  bytes[i] <- bytes[i] + direction
  readBin(as.raw(bytes), "double", size = 8, endian = "little")
}

internal <- function(name) get(name, envir = asNamespace("vintor"))

# Runs `code` while every call of the package's internal function `name` is
# recorded (its arguments and value); `before(i)` runs ahead of call i and may
# fail it. Returns the calls in order and the condition that stopped `code`.
with_calls_recorded <- function(name, code, before = function(i) NULL) {
  calls <- list()
  original <- internal(name)
  recorder <- function(...) {
    before(length(calls) + 1L)
    value <- original(...)
    calls[[length(calls) + 1L]] <<- list(args = list(...), value = value)
    value
  }
  namespace <- asNamespace("vintor")
  unlockBinding(name, namespace)
  assign(name, recorder, envir = namespace)
  on.exit({
    assign(name, original, envir = namespace)
    lockBinding(name, namespace)
  }, add = TRUE)
  condition <- tryCatch({ force(code); NULL }, error = function(e) e)
  list(calls = calls, error = condition)
}

# The paths this process holds open, where the platform shows them.
open_paths <- function() {
  fds <- list.files("/proc/self/fd", full.names = TRUE)
  normalizePath(Sys.readlink(fds), mustWork = FALSE)
}

# The memory_limit under which a scan of `d` (x scanned, z fixed) plans
# chunks of `width` scanned columns on `threads` threads, from the package's
# own accounting.
limit_for_width <- function(d, width, threads = 1, pvalue_threshold = NA,
                            return_table = TRUE, progress = FALSE) {
  report_all <- is.na(pvalue_threshold) || pvalue_threshold >= 1
  plan <- internal("plan_scan")(nrow(d$y), ncol(d$y), ncol(d$x), ncol(d$z), threads, Inf,
                                report_all, return_table, progress)
  budget <- plan$inputs + threads * plan$per_thread + width * plan$per_column
  if (return_table && !report_all) 2 * budget else budget + plan$table
}

# A result table as a plain data frame, without the class and the summary of
# the scan that made it: for comparing records with records.
plain_table <- function(table) {
  attr(table, "summary") <- NULL
  attr(table, "tests") <- NULL
  attr(table, "positions") <- NULL
  class(table) <- "data.frame"
  table
}
