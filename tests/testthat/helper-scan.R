# Fixtures for tests of whole scans through the native routines.

named_matrix <- function(values, nrow, prefix) {
  m <- matrix(as.numeric(values), nrow = nrow)
  colnames(m) <- paste0(prefix, seq_len(ncol(m)))
  m
}

centred <- function(m) sweep(m, 2, colMeans(m))

random_data <- function(n, p, m, q, seed = 1) {
  set.seed(seed)
  list(y = centred(named_matrix(rnorm(n * p), n, "y")),
       x = centred(named_matrix(rnorm(n * m), n, "x")),
       z = centred(named_matrix(rnorm(n * q), n, "z")))
}

# One native scan with a Storage sized for it; returns the data frame and,
# when `path` is given, leaves the header and record lines there.
run_scan <- function(y, x, z, threshold = NA_real_, swap = 0L, threads = 1L,
                     storage_threads = threads, file_only = 0L, path = NULL,
                     titles = c("y", "x", "z")) {
  scanned <- if (swap) z else x
  storage <- call_routine("create_storage", ncol(y) * ncol(scanned), nrow(y),
                          storage_threads)
  on.exit(call_routine("delete_storage", storage), add = TRUE)
  file <- if (is.null(path)) call_routine("create_fake_pointer") else
    call_routine("open_output_file", path)
  on.exit(call_routine("close_output_file", file), add = TRUE, after = FALSE)
  call_routine("write_header", file, titles)
  call_routine("compute_and_save_results", y, x, z, as.double(threshold), titles,
               as.integer(threads), as.integer(file_only), as.integer(swap), storage, file)
}

reference_env <- new.env()
reference <- function() {
  if (is.null(reference_env$reference_cells)) {
    skip_if_not_installed("Rcpp")
    here <- normalizePath(test_path())
    code <- c(sprintf('#include "%s"', file.path(here, "kernel_literal.h")),
              readLines(file.path(here, "reference_kernel.cpp")))
    Rcpp::sourceCpp(code = paste(code, collapse = "\n"), env = reference_env)
  }
  reference_env
}

# The records of a whole scan as the literal kernel gives them, in scan
# order, with the covariate model of one native scan when given (see
# reference_kernel.cpp) on `df` degrees of freedom.
reference_scan <- function(y, x, z, swap = 0L, model = list(), df = nrow(y) - 4) {
  ref <- reference()
  scanned <- if (swap) z else x
  fixed <- if (swap) x else z
  do.call(rbind, lapply(seq_len(ncol(fixed)) - 1L, function(c) {
    cells <- ref$reference_cells(y, scanned, fixed, c, model)
    k <- (seq_along(cells) - 1L) %% ncol(y) + 1L
    j <- (seq_along(cells) - 1L) %/% ncol(y) + 1L
    records <- ref$reference_records(cells, y, scanned, fixed, c, model, as.double(df))
    data.frame(y = colnames(y)[k],
               x = if (swap) colnames(fixed)[c + 1L] else colnames(scanned)[j],
               z = if (swap) colnames(scanned)[j] else colnames(fixed)[c + 1L],
               r = cells, records)
  }))
}

lm_pvalue <- function(y, x, z) {
  coefficients <- summary(lm(y ~ x * z))$coefficients
  coefficients["x:z", "Pr(>|t|)"]
}

# `m` cleared of every column of `basis` in turn, one dot product and one
# update each, as the native clearing is defined: colSums() sums in long
# double in a fixed order, so a column's values never depend on the others.
clear_of_basis_literal <- function(m, basis) {
  if (is.null(basis)) return(m)
  n <- nrow(m)
  for (l in seq_len(ncol(basis))) {
    q <- basis[, l]
    coefficients <- colSums(m * q)
    m <- m - rep(q, ncol(m)) * rep(coefficients, each = n)
  }
  m
}

# The p-value of a cell r on df degrees of freedom, in R's own arithmetic.
cell_pvalue <- function(r, df) {
  t <- r * sqrt(df / (1 - r * r))
  2 * stats::pt(abs(t), df, lower.tail = FALSE)
}
