# The user's entry point: one call runs a whole scan (see ?scan_interactions).
scan_interactions <- function(y, x, z, pvalue_threshold = 1e-5, file = NULL,
                              return_table = TRUE, threads = default_threads(),
                              center = TRUE, missing = c("mean", "propagate", "error"),
                              scan = c("auto", "x", "z"), names = c("y", "x", "z"),
                              memory_limit = getOption("vintor.memory_limit", 2^30),
                              progress = interactive(), covariates = NULL,
                              statistics = FALSE) {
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
  statistics <- check_flag(statistics, "statistics")
  names <- check_titles(names, statistics)
  memory_limit <- check_memory_limit(memory_limit)
  progress <- check_flag(progress, "progress")
  basis <- covariate_basis(covariates, n, missing)
  if (!is.null(basis) && !center)
    abort("`covariates` need `center = TRUE`: the model has an intercept")
  rank <- if (is.null(basis)) 0L else ncol(basis)
  if (n - 4L - rank < 1L)
    abort("the model has ", 4L + rank, " coefficients (intercept, x, z, x:z and ", rank,
          " covariate column(s)) but only ", n, " samples; it needs at least one more sample ",
          "than coefficients")

  swap <- scan == "z" || (scan == "auto" && ncol(z) > ncol(x))
  scanned <- if (swap) z else x
  fixed <- if (swap) x else z
  report_all <- is.na(pvalue_threshold) || pvalue_threshold >= 1
  plan <- plan_scan(n, ncol(y), ncol(scanned), ncol(fixed), threads, memory_limit,
                    report_all, return_table, progress, rank)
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
  y_exponents <- attr(y, "scale_exponent")
  fixed <- prepare_for_model(fixed, center, impute, basis)
  in_span <- list(fixed = fixed$in_span, scanned = logical(0))
  # p(r) is not monotone to the last bit, so the cut-off on |r| only
  # pre-selects, with a margin; the native scan decides on each p-value.
  exact_threshold <- if (report_all) NA_real_ else pvalue_threshold
  cutoff <- function(df) correlation_cutoff(exact_threshold * (1 + 1e-9), df)
  options <- list(pvalue_threshold = exact_threshold, threads = plan$threads,
                  file_only = as.integer(!return_table), swap = as.integer(swap),
                  statistics = statistics)

  sink <- open_result_file(file)
  on.exit(close_quietly(sink), add = TRUE, after = FALSE)
  native_write_sink_header(sink, c(names, "pvalue", if (statistics) statistic_titles))
  storage <- NULL
  storage_width <- -1L
  on.exit(if (!is.null(storage)) native_delete_storage(storage), add = TRUE, after = FALSE)
  if (progress)
    cli::cli_progress_bar("Scanning interactions", total = max(ncol(scanned), 1) * length(blocks))

  schedule <- chunk_schedule(ncol(scanned), plan, ncol(y), timed = length(fixed$in_span) == 1L)
  tables <- list()
  held <- 0
  perfect_fits <- 0
  while (!is.null(chunk <- schedule$next_chunk())) {
    part <- prepare_for_model(if (length(chunk) == ncol(scanned)) scanned else
      scanned[, chunk, drop = FALSE], center, impute, basis)
    in_span$scanned <- c(in_span$scanned, part$in_span)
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
      # Columns in the covariates' span are scanned on their own, with the
      # degrees of freedom of the coefficient lm() then drops.
      for (scanned_run in flag_runs(seq_along(chunk), part$in_span[seq_along(chunk)]))
        for (fixed_run in flag_runs(block, fixed$in_span[block])) {
          call <- model_options(options, part, scanned_run, fixed, fixed_run, basis,
                                y_exponents, n - 4L - rank, cutoff)
          run_scan <- function(storage) {
            native_scan_with_options(y, if (swap) call$fixed else call$scanned,
                                     if (swap) call$scanned else call$fixed, call$options,
                                     storage, sink)
          }
          scanned_part <- if (length(scanned_run) == length(chunk)) run_scan(storage) else
            with_storage(ncol(y) * length(scanned_run), n, plan$threads, run_scan)
          perfect_fits <- perfect_fits + scanned_part$perfect_fits
          if (return_table) {
            tables[[length(tables) + 1L]] <- scanned_part
            held <- held + nrow(scanned_part$table)
            check_records(plan, held, length(chunk), file)
          }
        }
      if (progress) cli::cli_progress_update(inc = max(length(chunk), 1))
    }
    schedule$done(proc.time()[["elapsed"]] - started)
  }
  native_close_result_sink(sink)
  report_model(in_span, swap, rank, n, perfect_fits)
  if (!return_table) return(invisible(file))
  combine_parts(tables, c(names, "pvalue"), statistics)
}

# A prepared block of predictor columns: `centred` as prepare_columns()
# makes them, with the columns that lie in the covariates' span flagged in
# `in_span` (the native scan clears the columns of the basis).
prepare_for_model <- function(m, center, impute, basis) {
  centred <- prepare_columns(m, center, impute)
  list(centred = centred, in_span = in_span_of_basis(centred, basis),
       exponents = attr(centred, "scale_exponent"))
}

# The matrices and options of one native scan: the columns `scanned_run` of
# the prepared chunk against the columns `fixed_run` of the prepared fixed
# predictor, all sharing their in-span flags.
model_options <- function(options, part, scanned_run, fixed, fixed_run, basis, y_exponents,
                          df, cutoff) {
  columns <- function(m, run) if (length(run) == ncol(m)) m else m[, run, drop = FALSE]
  scanned_in_span <- any(part$in_span[scanned_run])
  fixed_in_span <- any(fixed$in_span[fixed_run])
  df <- df + scanned_in_span + fixed_in_span
  options$df <- as.double(df)
  options$cutoff <- cutoff(df)
  if (!is.null(basis)) {
    options$basis <- basis
    options$scanned_in_span <- scanned_in_span
    options$fixed_in_span <- fixed_in_span
  }
  if (isTRUE(options$statistics)) {
    options$response_exponents <- as.double(y_exponents)
    options$scanned_exponents <- as.double(part$exponents[scanned_run])
    options$fixed_exponents <- as.double(fixed$exponents[fixed_run])
  }
  list(options = options, scanned = columns(part$centred, scanned_run),
       fixed = columns(fixed$centred, fixed_run))
}

# f(storage) with a storage of its own for a run narrower than its chunk,
# freed whatever happens.
with_storage <- function(cells, rows, threads, f) {
  storage <- native_create_storage(cells, kernel_scratch_rows(rows), threads)
  on.exit(native_delete_storage(storage))
  f(storage)
}

# What the user should know once the scan is done: predictor columns that
# lie in the covariates' span, and near-exact fits.
report_model <- function(in_span, swap, rank, n, perfect_fits) {
  listed <- list(x = if (swap) in_span$fixed else in_span$scanned,
                 z = if (swap) in_span$scanned else in_span$fixed)
  for (arg in base::names(listed)) {
    count <- sum(listed[[arg]])
    if (count > 0)
      message(sprintf(paste("vintor: %d column(s) of %s lie in the span of the covariates:",
                            "their main effect is already in the model, and their",
                            "interactions are tested on n - 3 - K = %d degrees of freedom"),
                      count, arg, n - 3L - rank))
  }
  if (perfect_fits > 0)
    warning(sprintf(paste("essentially perfect fit: summary may be unreliable (%s reported",
                          "combination(s) with a residual at the level of rounding)"),
                    format(perfect_fits, big.mark = ",", scientific = FALSE)), call. = FALSE)
}

# The result table of a scan from the parts its native scans returned.
combine_parts <- function(parts, titles, statistics) {
  tables <- lapply(parts, `[[`, "table")
  table <- result_table(if (length(tables) == 1L) tables[[1]] else
    native_combine_results(tables), titles)
  if (statistics)
    for (column in c("beta", "se", "t"))
      table[[column]] <- as.double(unlist(lapply(parts, function(part) {
        part$statistics[[column]]
      }), use.names = FALSE))
  table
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
