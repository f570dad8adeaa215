# The user's entry point: one call runs a whole scan (see ?scan_interactions).
scan_interactions <- function(y, x, z, pvalue_threshold = 1e-5, file = NULL,
                              return_table = TRUE, threads = default_threads(),
                              center = TRUE, missing = c("mean", "propagate", "error"),
                              scan = c("auto", "x", "z"), names = c("y", "x", "z"),
                              memory_limit = getOption("vintor.memory_limit", 2^30),
                              progress = interactive(), shards = 1, retries = 2) {
  threads_given <- !missing(threads)
  y <- as_scan_matrix(y, "y")
  x <- as_scan_matrix(x, "x")
  z <- as_scan_matrix(z, "z")
  n <- nrow(y)
  if (nrow(x) != n) abort("`x` has ", nrow(x), " rows but `y` has ", n)
  if (nrow(z) != n) abort("`z` has ", nrow(z), " rows but `y` has ", n)
  if (n < 5L)
    abort("the matrices have ", n, " rows; a scan needs at least 5 (the interaction ",
          "test has n - 4 degrees of freedom)")
  pvalue_threshold <- check_pvalue_threshold(pvalue_threshold)
  if (!is.null(file)) file <- path.expand(check_string(file, "file"))
  return_table <- check_flag(return_table, "return_table")
  if (!return_table && is.null(file))
    abort("`return_table = FALSE` needs a `file`: the results would go nowhere")
  threads <- check_threads(threads)
  center <- check_flag(center, "center")
  missing <- check_choice(missing, c("mean", "propagate", "error"), "missing")
  scan <- check_choice(scan, c("auto", "x", "z"), "scan")
  names <- check_titles(names)
  memory_limit <- check_memory_limit(memory_limit)
  progress <- check_flag(progress, "progress")

  shards <- check_count(shards, "shards", 1L)
  retries <- check_count(retries, "retries", 0L)
  if (shards > 1L && is.null(file))
    abort("`shards` > 1 needs a `file`: the pieces write their parts beside it")

  # The roles of x and z are decided here once, for every piece of the scan.
  swap <- scan == "z" || (scan == "auto" && ncol(z) > ncol(x))
  scanned <- if (swap) z else x
  fixed <- if (swap) x else z
  counting <- split_columns(ncol(scanned),
                            plan_chunks(ncol(y), ncol(scanned), n, threads, memory_limit)$width)
  whole <- function(m) list(seq_len(ncol(m)))
  counts <- list(y = count_missing(y, whole(y)),
                 x = count_missing(x, if (swap) whole(x) else counting),
                 z = count_missing(z, if (swap) counting else whole(z)))
  report_missing(counts, missing)
  if (!is.null(file)) warn_unreadable_names(list(y = y, x = x, z = z), names)

  # p(r) is not monotone to the last bit, so the cut-off on |r| only
  # pre-selects, with a margin; the native scan decides on each p-value.
  exact_threshold <- if (is.na(pvalue_threshold) || pvalue_threshold >= 1) NA_real_ else
    pvalue_threshold
  job <- list(pvalue_threshold = pvalue_threshold, exact_threshold = exact_threshold,
              cutoff = correlation_cutoff(exact_threshold * (1 + 1e-9), n),
              center = center, missing = missing, impute = missing == "mean", swap = swap,
              names = names, threads = threads, memory_limit = memory_limit,
              progress = progress, file_only = as.integer(!return_table))
  # The inputs every part of the scan reads whole, prepared once here: on a
  # cluster this is the submitting machine, so every node scans the same bits.
  # The scanned predictor's columns are prepared chunk by chunk as they are
  # scanned (imputation, centring and scaling are column-local).
  shared <- list(y = prepare_columns(y, center, job$impute),
                 fixed = prepare_columns(fixed, center, job$impute))

  if (shards > 1L) {
    # Threads of a piece: as given, else what its worker was allotted.
    if (!threads_given) job$threads <- NA_integer_
    return(scan_in_shards(list(y = y, x = x, z = z), shared, scanned, job, file, shards,
                          retries, return_table))
  }

  handle <- open_result_file(file)
  on.exit(close_quietly(handle), add = TRUE, after = FALSE)
  native_write_header(handle, names)
  scanned_columns <- scan_columns(shared, scanned, seq_len(ncol(scanned)), job, handle)
  native_close_output_file(handle)
  warn_perfect_fits(scanned_columns$perfect_fits)
  if (!return_table) return(invisible(file))
  tables <- scanned_columns$tables
  result_table(if (length(tables) == 1L) tables[[1]] else native_combine_results(tables),
               c(names, "pvalue"))
}

# Scans the `columns` of the scanned predictor against the prepared shared
# inputs and writes the records to `handle`, chunk after chunk in column
# order; returns the native tables of the chunks and blocks (when the job
# keeps a table) and the count of near-perfect fits among the records. Every
# piece of a sharded scan runs this on its own columns.
scan_columns <- function(shared, scanned, columns, job, handle) {
  y <- shared$y
  fixed <- shared$fixed
  n <- nrow(y)
  plan <- plan_chunks(ncol(y), length(columns), n, job$threads, job$memory_limit)
  chunks <- lapply(split_columns(length(columns), plan$width), function(i) columns[i])
  blocks <- split_columns(ncol(fixed), block_width(ncol(fixed), length(chunks), job$progress))
  storage <- NULL
  storage_width <- -1L
  on.exit(if (!is.null(storage)) native_delete_storage(storage), add = TRUE, after = FALSE)
  if (job$progress)
    cli::cli_progress_bar("Scanning interactions", total = length(chunks) * length(blocks))

  options <- list(cutoff = job$cutoff, pvalue_threshold = job$exact_threshold,
                  threads = plan$threads, file_only = job$file_only, swap = as.integer(job$swap))
  keep <- job$file_only == 0L
  tables <- vector("list", if (keep) length(chunks) * length(blocks) else 0L)
  done <- 0L
  perfect_fits <- 0
  for (chunk in chunks) {
    part <- prepare_columns(if (length(chunk) == ncol(scanned)) scanned else
      scanned[, chunk, drop = FALSE], job$center, job$impute)
    # One storage per chunk width, as its result cells must match the chunk;
    # only one exists at a time, so the memory limit holds.
    if (length(chunk) != storage_width) {
      if (!is.null(storage)) native_delete_storage(storage)
      storage <- NULL
      storage <- native_create_storage(ncol(y) * length(chunk), kernel_scratch_rows(n),
                                       plan$threads)
      storage_width <- length(chunk)
    }
    for (block in blocks) {
      held <- if (length(block) == ncol(fixed)) fixed else fixed[, block, drop = FALSE]
      scanned_part <- native_scan_with_options(y, if (job$swap) held else part,
                                               if (job$swap) part else held, options,
                                               storage, handle)
      done <- done + 1L
      perfect_fits <- perfect_fits + scanned_part$perfect_fits
      if (keep) tables[[done]] <- scanned_part$table
      if (job$progress) cli::cli_progress_update()
    }
  }
  list(tables = tables, perfect_fits = perfect_fits)
}

warn_perfect_fits <- function(count) {
  if (count > 0)
    warning(sprintf(paste("essentially perfect fit: summary may be unreliable (%s reported",
                          "combination(s) with a residual at the level of rounding)"),
                    format(count, big.mark = ",", scientific = FALSE)), call. = FALSE)
}

# A file handle for `file`, or one without a file for NULL; refuses a path
# that cannot be written before any work is done.
open_result_file <- function(file) {
  if (is.null(file)) return(native_create_fake_pointer())
  handle <- native_open_output_file(file)
  # A failed open gives a handle without a stream, like the one for no file.
  if (identical(handle, native_create_fake_pointer()))
    abort("cannot open `file` for writing: ", file,
          " (does its directory exist, and may it be written?)")
  handle
}

# Closes on an early exit; a write error there must not hide the error that
# stopped the scan, and a handle already closed is left alone.
close_quietly <- function(handle) {
  tryCatch(native_close_output_file(handle), error = function(e) NULL)
}

# A tab or line feed in a name is written into the file unchanged, which
# then splits that line into the wrong fields when it is read back.
warn_unreadable_names <- function(matrices, titles) {
  bad <- grepl("[\t\n]", titles)
  for (arg in base::names(matrices))
    if (any(grepl("[\t\n]", colnames(matrices[[arg]]))))
      warning("column names of `", arg, "` contain a tab or a line feed; they are written ",
              "unchanged, and the result file cannot be read back unambiguously", call. = FALSE)
  if (any(bad))
    warning("`names` contain a tab or a line feed; they are written unchanged, and the ",
            "result file cannot be read back unambiguously", call. = FALSE)
}

# The native tables in the form users get: the given titles (set here, since
# R's data frame constructor may alter titles that are not syntactic names)
# and character name columns whatever R's defaults made of them.
result_table <- function(table, titles) {
  for (column in 1:3)
    if (is.factor(table[[column]])) table[[column]] <- as.character(table[[column]])
  base::names(table) <- titles
  table
}
