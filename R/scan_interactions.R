# The user's entry point: one call runs a whole scan (see ?scan_interactions).
scan_interactions <- function(y, x, z, pvalue_threshold = 1e-5, file = NULL,
                              return_table = TRUE, threads = default_threads(),
                              center = TRUE, missing = c("mean", "propagate", "error"),
                              scan = c("auto", "x", "z"), names = c("y", "x", "z"),
                              memory_limit = getOption("vintor.memory_limit", 2^30),
                              progress = interactive(), cis = NULL) {
  y <- scan_input(y, "y")
  x <- scan_input(x, "x")
  z <- scan_input(z, "z")
  n <- y$rows
  if (x$rows != n) abort("`x` has ", x$rows, " rows but `y` has ", n)
  if (z$rows != n) abort("`z` has ", z$rows, " rows but `y` has ", n)
  if (n < 5L)
    abort("the matrices have ", n, " rows; a scan needs at least 5 (the interaction ",
          "test has n - 4 degrees of freedom)")
  check_samples(list(y = y, x = x, z = z))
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
  if (!is.null(cis)) {
    if (!inherits(cis, "vintor_cis_window")) abort("`cis` must be NULL or made by cis_window()")
    if (scan == "z") abort("a cis scan always scans `x`; `scan = \"z\"` does not apply")
  }

  # In cis mode x is scanned, as its columns are the ones the windows select.
  swap <- is.null(cis) && (scan == "z" || (scan == "auto" && length(z$columns) > length(x$columns)))
  # y and the fixed predictor are held whole (in memory) for the whole scan.
  y <- held_whole(y)
  if (swap) x <- held_whole(x) else z <- held_whole(z)
  scanned <- if (swap) z else x
  fixed <- if (swap) x else z
  # A cis pass holds a block of genes; a full scan has one pass of all pairs.
  widest <- if (is.null(cis)) length(y$columns) else min(length(y$columns), cis_block_genes)
  plan <- plan_chunks(widest, length(scanned$columns), n, threads, memory_limit)
  passes <- if (is.null(cis)) list(list(responses = NULL, columns = seq_along(scanned$columns)))
            else cis_passes(cis, y$columns, x$columns, plan$width)
  reads <- read_blocks(passes, plan$width)
  blocks <- split_columns(length(fixed$columns),
                          block_width(length(fixed$columns), pass_count(reads), progress))

  whole <- function(input) list(seq_along(input$columns))
  chunks <- split_columns(length(scanned$columns), plan$width)
  counts <- list(y = count_missing(y, whole(y)),
                 x = count_missing(x, if (swap) whole(x) else chunks),
                 z = count_missing(z, if (swap) chunks else whole(z)))
  report_missing(counts, missing)
  if (!is.null(file)) warn_unreadable_names(list(y = y$columns, x = x$columns, z = z$columns), names)

  impute <- missing == "mean"
  responses <- prepare_columns(y$value, center, impute)
  held <- prepare_columns(fixed$value, center, impute)
  # p(r) is not monotone to the last bit, so the cut-off on |r| only
  # pre-selects, with a margin; the native scan decides on each p-value.
  exact_threshold <- if (is.na(pvalue_threshold) || pvalue_threshold >= 1) NA_real_ else
    pvalue_threshold
  options <- list(cutoff = correlation_cutoff(exact_threshold * (1 + 1e-9), n),
                  pvalue_threshold = exact_threshold, threads = plan$threads,
                  file_only = as.integer(!return_table), swap = as.integer(swap))

  handle <- open_result_file(file)
  on.exit(close_quietly(handle), add = TRUE, after = FALSE)
  native_write_header(handle, names)
  storage <- NULL
  storage_cells <- -1
  on.exit(if (!is.null(storage)) native_delete_storage(storage), add = TRUE, after = FALSE)
  if (progress)
    cli::cli_progress_bar("Scanning interactions", total = pass_count(reads) * length(blocks))

  tables <- vector("list", if (return_table) pass_count(reads) * length(blocks) else 0L)
  done <- 0L
  perfect_fits <- 0
  for (read in reads) {
    part <- prepare_columns(read_columns(scanned, read$columns), center, impute)
    for (pass in read$passes) {
      pass_y <- if (is.null(pass$responses)) responses else
        prepared_subset(responses, pass$responses)
      pass_scanned <- if (is.null(pass$columns)) part else prepared_subset(part, pass$columns)
      options$scanned_ranges <- pass$ranges
      # One storage per pass shape, as its result cells must match the pass;
      # only one exists at a time, so the memory limit holds.
      cells <- ncol(pass_y) * ncol(pass_scanned)
      if (cells != storage_cells) {
        if (!is.null(storage)) native_delete_storage(storage)
        storage <- NULL
        storage <- native_create_storage(cells, kernel_scratch_rows(n), plan$threads)
        storage_cells <- cells
      }
      for (block in blocks) {
        pass_fixed <- if (length(block) == ncol(held)) held else prepared_subset(held, block)
        scanned_part <- native_scan_with_options(pass_y, if (swap) pass_fixed else pass_scanned,
                                                 if (swap) pass_scanned else pass_fixed,
                                                 options, storage, handle)
        done <- done + 1L
        perfect_fits <- perfect_fits + scanned_part$perfect_fits
        if (return_table) tables[[done]] <- scanned_part$table
        if (progress) cli::cli_progress_update()
      }
    }
  }
  native_close_output_file(handle)
  if (perfect_fits > 0)
    warning(sprintf(paste("essentially perfect fit: summary may be unreliable (%s reported",
                          "combination(s) with a residual at the level of rounding)"),
                    format(perfect_fits, big.mark = ",", scientific = FALSE)), call. = FALSE)
  if (!return_table) return(invisible(file))
  if (!length(tables)) tables <- list(empty_table())
  result_table(if (length(tables) == 1L) tables[[1]] else native_combine_results(tables),
               c(names, "pvalue"))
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
warn_unreadable_names <- function(columns, titles) {
  bad <- grepl("[\t\n]", titles)
  for (arg in base::names(columns))
    if (any(grepl("[\t\n]", columns[[arg]])))
      warning("column names of `", arg, "` contain a tab or a line feed; they are written ",
              "unchanged, and the result file cannot be read back unambiguously", call. = FALSE)
  if (any(bad))
    warning("`names` contain a tab or a line feed; they are written unchanged, and the ",
            "result file cannot be read back unambiguously", call. = FALSE)
}

# The table of a scan without any pass (a cis scan without cis pairs).
empty_table <- function() {
  data.frame(y = character(), x = character(), z = character(), pvalue = double(),
             stringsAsFactors = FALSE)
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
