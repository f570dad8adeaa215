# The user's entry point: one call runs a whole scan (see ?scan_interactions).
scan_interactions <- function(y, x, z, pvalue_threshold = 1e-5, file = NULL,
                              return_table = TRUE, threads = default_threads(),
                              center = TRUE, missing = c("mean", "propagate", "error"),
                              scan = c("auto", "x", "z"), names = c("y", "x", "z"),
                              memory_limit = getOption("vintor.memory_limit", 2^30),
                              progress = interactive()) {
  y <- as_scan_matrix(y, "y")
  x <- as_scan_matrix(x, "x")
  z <- as_scan_matrix(z, "z")
  n <- nrow(y)
  check_rows(x, y, "x")
  check_rows(z, y, "z")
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

  swap <- scan == "z" || (scan == "auto" && ncol(z) > ncol(x))
  scanned <- if (swap) z else x
  fixed <- if (swap) x else z
  report_all <- is.na(pvalue_threshold) || pvalue_threshold >= 1
  plan <- plan_scan(n, ncol(y), ncol(scanned), ncol(fixed), threads, memory_limit,
                    report_all, return_table, progress)
  check_plan(plan)
  blocks <- split_columns(ncol(fixed), plan$block)

  surveyed <- split_columns(ncol(scanned), plan$width)
  whole <- function(m) list(seq_len(ncol(m)))
  impute <- missing == "mean"
  survey <- list(y = survey_columns(y, whole(y), impute),
                 x = survey_columns(x, if (swap) whole(x) else surveyed, impute),
                 z = survey_columns(z, if (swap) surveyed else whole(z), impute))
  report_missing(survey, missing)
  report_constant(survey)
  if (!is.null(file)) warn_unreadable_names(list(y = y, x = x, z = z), names)

  y <- prepare_columns(y, center, impute)
  fixed <- prepare_columns(fixed, center, impute)
  # p(r) is not monotone to the last bit, so the cut-off on |r| only
  # pre-selects, with a margin; the native scan decides on each p-value.
  exact_threshold <- if (is.na(pvalue_threshold) || pvalue_threshold >= 1) NA_real_ else
    pvalue_threshold
  options <- list(cutoff = correlation_cutoff(exact_threshold * (1 + 1e-9), n),
                  pvalue_threshold = exact_threshold, threads = plan$threads,
                  file_only = as.integer(!return_table), swap = as.integer(swap))

  sink <- open_result_file(file)
  on.exit(close_quietly(sink), add = TRUE, after = FALSE)
  native_write_sink_header(sink, names)
  storage <- NULL
  storage_width <- -1L
  on.exit(if (!is.null(storage)) native_delete_storage(storage), add = TRUE, after = FALSE)
  if (progress)
    cli::cli_progress_bar("Scanning interactions", total = max(ncol(scanned), 1) * length(blocks))

  schedule <- chunk_schedule(ncol(scanned), plan, ncol(y), timed = ncol(fixed) == 1L)
  tables <- list()
  held <- 0
  perfect_fits <- 0
  while (!is.null(chunk <- schedule$next_chunk())) {
    part <- prepare_columns(if (length(chunk) == ncol(scanned)) scanned else
      scanned[, chunk, drop = FALSE], center, impute)
    # One storage per chunk width, as its result cells must match the chunk;
    # only one exists at a time, so the memory limit holds.
    if (length(chunk) != storage_width) {
      if (!is.null(storage)) native_delete_storage(storage)
      storage <- NULL
      storage <- native_create_storage(ncol(y) * length(chunk), kernel_scratch_rows(n),
                                       plan$threads)
      storage_width <- length(chunk)
    }
    started <- proc.time()[["elapsed"]]
    for (block in blocks) {
      part_of_fixed <- if (length(block) == ncol(fixed)) fixed else fixed[, block, drop = FALSE]
      scanned_part <- native_scan_with_options(y, if (swap) part_of_fixed else part,
                                               if (swap) part else part_of_fixed, options,
                                               storage, sink)
      perfect_fits <- perfect_fits + scanned_part$perfect_fits
      if (return_table) {
        tables[[length(tables) + 1L]] <- scanned_part$table
        held <- held + nrow(scanned_part$table)
        check_records(plan, held, length(chunk), file)
      }
      if (progress) cli::cli_progress_update(inc = max(length(chunk), 1))
    }
    schedule$done(proc.time()[["elapsed"]] - started)
  }
  native_close_result_sink(sink)
  if (perfect_fits > 0)
    warning(sprintf(paste("essentially perfect fit: summary may be unreliable (%s reported",
                          "combination(s) with a residual at the level of rounding)"),
                    format(perfect_fits, big.mark = ",", scientific = FALSE)), call. = FALSE)
  if (!return_table) return(invisible(file))
  result_table(if (length(tables) == 1L) tables[[1]] else native_combine_results(tables),
               c(names, "pvalue"))
}

# A sink for `file`, gzip-compressed when its name ends in ".gz", or one
# without a file for NULL; refuses a path that cannot be written before any
# work is done.
open_result_file <- function(file) {
  if (is.null(file)) return(native_create_fake_pointer())
  sink <- native_open_result_sink(file, as.integer(is_gzip_name(file)))
  # A failed open gives a handle without a file, like the one for no file.
  if (identical(sink, native_create_fake_pointer()))
    abort("cannot open `file` for writing: ", file,
          " (does its directory exist, and may it be written?)")
  sink
}

is_gzip_name <- function(file) grepl("[.]gz$", file, ignore.case = TRUE)

# Closes on an early exit; a write error there must not hide the error that
# stopped the scan, and a sink already closed is left alone.
close_quietly <- function(sink) {
  tryCatch(native_close_result_sink(sink), error = function(e) NULL)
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
