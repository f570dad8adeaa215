# The user's entry point: one call runs a whole scan (see ?scan_interactions).
# Long because it reads as the scan's steps in order (checks, survey, the
# shared preparation, one machine or shards, the summary and the table);
# each step is a function of its own.
scan_interactions <- function(y, x, z, pvalue_threshold = 1e-5, file = NULL,
                              return_table = TRUE, threads = default_threads(),
                              center = TRUE, missing = c("mean", "propagate", "error"),
                              scan = c("auto", "x", "z"), names = c("y", "x", "z"),
                              memory_limit = getOption("vintor.memory_limit", 2^30),
                              progress = interactive(), covariates = NULL,
                              statistics = FALSE, cis = NULL, fdr = FALSE, shards = 1,
                              retries = 2, samples = c("match", "align"),
                              trans_threshold = NULL, eigenmt = FALSE, se = "classical",
                              environments = "each", test = "interaction",
                              maf_interaction = 0, min_maf = 0) {
  threads_given <- !missing(threads)
  samples <- check_choice(samples, c("match", "align"), "samples")
  tests <- check_model_tests(se, environments, test)
  filters <- check_allele_filters(min_maf, maf_interaction)
  y <- scan_input(y, "y")
  x <- scan_input(x, "x")
  z <- expand_environments(z)
  z_environments <- attr(z, "environments")
  z <- scan_input(z, "z")
  if (samples == "align") {
    aligned <- align_samples(list(y = y, x = x, z = z), covariates)
    y <- aligned$inputs$y
    x <- aligned$inputs$x
    z <- aligned$inputs$z
    covariates <- aligned$covariates
  }
  n <- y$rows
  check_rows(x, y)
  check_rows(z, y)
  if (n < 5L)
    abort("the matrices have ", n, " rows; a scan needs at least 5 (the interaction ",
          "test has n - 4 degrees of freedom)")
  check_samples(list(y = y, x = x, z = z, covariates = covariate_samples(covariates, n)))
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
  fdr <- check_flag(fdr, "fdr")
  if (fdr && !return_table)
    message("vintor: `fdr = TRUE` adds a column to the returned table, and with ",
            "`return_table = FALSE` there is none; `read_scan(file, fdr = TRUE)` reads the ",
            "records with it")
  trans_threshold <- check_trans_threshold(trans_threshold, cis, pvalue_threshold)
  eigenmt <- check_flag(eigenmt, "eigenmt")
  if (!is.null(cis)) {
    if (!inherits(cis, "vintor_cis_window")) abort("`cis` must be NULL or made by cis_window()")
    if (scan == "z") abort("a cis scan always scans `x`; `scan = \"z\"` does not apply")
    # Refused here, before a result file is opened.
    cis <- cis_columns(cis, column_names(y), column_names(x))
  }
  shards <- check_count(shards, "shards", 1L)
  retries <- check_count(retries, "retries", 0L)
  basis <- covariate_basis(covariates, n, missing)
  if (!is.null(basis) && !center)
    abort("`covariates` need `center = TRUE`: the model has an intercept")
  rank <- if (is.null(basis)) 0L else ncol(basis)
  if (n - 4L - rank < 1L)
    abort("the model has ", 4L + rank, " coefficients (intercept, x, z, x:z and ", rank,
          " covariate column(s)) but only ", n, " samples; it needs at least one more sample ",
          "than coefficients")
  groups <- environment_groups(column_names(z), z_environments, tests$together)
  model <- job_model(tests, groups, n, rank, !is.null(filters))
  check_model_scan(model, scan, center)

  # The roles of x and z are decided here once, for every piece of a sharded
  # scan; in cis mode x is scanned, as its columns are the ones the windows
  # select.
  swap <- is.null(cis) && (is.null(model) || model$symmetric) &&
    (scan == "z" || (scan == "auto" && column_count(z) > column_count(x)))
  if (swap && !is.null(model)) model <- swapped_model(model, x)
  inputs <- list(y = y, x = x, z = z)
  if (!is.null(filters)) {
    z <- held_whole(z)
    filters <- job_allele_filter(filters, z$value, z_environments, groups, tests$together)
  }
  # y and the fixed predictor are read whole, once.
  y <- held_whole(y)
  if (swap) x <- held_whole(x) else z <- held_whole(z)
  scanned <- if (swap) z else x
  fixed <- if (swap) x else z
  report_all <- is.na(pvalue_threshold) || pvalue_threshold >= 1
  # A cis scan prepares y in the genes' order along the genome, in which the
  # genes of each of its passes are a run (see cis_passes()).
  y_order <- cis$y_order
  job <- list(n = n, pvalue_threshold = pvalue_threshold, report_all = report_all,
              center = center, missing = missing, impute = missing == "mean", swap = swap,
              names = names, threads = threads, memory_limit = memory_limit,
              progress = progress, return_table = return_table, statistics = statistics,
              rank = rank, cis = cis, trans_threshold = trans_threshold, model = model,
              filters = filters,
              y_names = column_names(y, y_order),
              fixed_columns = column_count(fixed), block_rows = block_rows(scanned),
              exact_kernel = isTRUE(getOption("vintor.exact_kernel")))
  check_plan(job_plan(job, column_count(scanned)))

  impute <- job$impute
  surveyed <- split_columns(column_count(scanned),
                            job_plan(job, column_count(scanned))$width)
  whole <- function(input) list(seq_len(column_count(input)))
  survey <- list(y = survey_columns(y, whole(y), impute, threads),
                 x = survey_columns(x, if (swap) whole(x) else surveyed, impute, threads),
                 z = survey_columns(z, if (swap) surveyed else whole(z), impute, threads))
  report_missing(survey, missing)
  report_constant(survey)
  report_infinite(survey)
  if (!is.null(file) || shards > 1L)
    warn_unreadable_names(list(y = y$columns, x = x$columns, z = z$columns), names)

  # The inputs every native call reads whole, prepared once here: on a
  # cluster this is the submitting machine, so every node scans the same
  # bits. The scanned predictor's columns are prepared read by read as
  # they are scanned (imputation, centring and scaling are column-local).
  shared <- prepare_shared(y, fixed, center, impute, basis, threads, y_order)
  rm(y, fixed)
  # A summary left by an earlier scan into the same file must not describe
  # this one's lines if this one stops early.
  # (A sharded scan first looks whether the file is its own.)
  if (!is.null(file) && shards == 1L) unlink(summary_path(file))

  if (shards > 1L) {
    # Threads of a piece: as given, else what its worker was allotted.
    if (!threads_given) job$threads <- NA_integer_
    scanned_columns <- scan_in_shards(inputs, shared, scanned, job, file, shards, retries)
    if (scanned_columns$finished) return(finished_result(file, return_table, fdr))
  } else {
    sink <- open_result_file(file)
    on.exit(close_quietly(sink), add = TRUE, after = FALSE)
    native_write_sink_header(sink, file_titles(job))
    tally <- tally_calls()
    finished <- FALSE
    # After the file is closed, by the handler above.
    if (!is.null(file))
      on.exit(if (!finished) summarise_stopped_scan(file, tally$value(), job$y_names),
              add = TRUE)
    scanned_columns <- scan_columns(shared, scanned, seq_len(column_count(scanned)), job, sink,
                                    tally)
    native_close_result_sink(sink)
    finished <- TRUE
  }
  report_model(list(fixed = shared$fixed$in_span, scanned = scanned_columns$in_span), swap,
               rank, n, scanned_columns$perfect_fits)
  summary <- scan_summary(scanned_columns$tally, names = job$y_names)
  if (!is.null(summary$genes))
    summary$genes$tests_eff <- if (eigenmt)
      cis_effective_tests(scanned, tested_columns(scanned, filters, threads), cis, n,
                          threads) else NA_real_
  if (!is.null(file))
    write_summary(summary, summary_path(file), scanned_columns$summary_lines)
  if (!return_table) return(file_result(summary, file))
  table <- if (shards > 1L) read_result_records(scanned_columns$file) else
    combine_results(scanned_columns$results, file_titles(job))
  if (shards > 1L && is.null(file)) unlink(scanned_columns$file)
  table <- as_vintor_scan(table, summary, fdr)
  if (!is.null(cis))
    attr(table, "positions") <- record_position_tables(cis, job$y_names, column_names(scanned),
                                                       table[[1]], table[[2]])
  table
}

# What a scan with `return_table = FALSE` returns.
file_result <- function(summary, file) {
  invisible(structure(c(unclass(summary), list(file = file)), class = class(summary)))
}

# A scan that stopped early, on an interrupt or an error, leaves beside its
# file the summary of the native calls it finished, whose lines are those
# the file keeps, marked incomplete; one line says so.
summarise_stopped_scan <- function(file, tally, names) {
  summary <- scan_summary(tally, complete = FALSE, names = names)
  written <- tryCatch(!is.null(write_summary(summary, summary_path(file))),
                      error = function(e) FALSE)
  message("vintor: the scan stopped before it finished; ", file, " keeps the ",
          format_count(summary$records), " records of the first ",
          format_count(summary$tests + summary$nan), " combinations tested",
          if (written) ", and its summary says it is incomplete" else
            " (its summary could not be written)")
}

# The titles of a result file's header line: with statistics, a cis scan's
# records carry their distance, and those of a scan of cis and trans pairs
# their class.
file_titles <- function(job) {
  c(job$names, "pvalue", if (job$statistics) statistic_titles,
    if (job$statistics && isTRUE(job$model$test_df)) "df",
    if (job$statistics && !is.null(job$filters)) "maf",
    if (job$statistics && !is.null(job$cis)) "distance",
    if (!is.null(job$trans_threshold)) "cis")
}

# The prepared response (its columns `y_columns`, NULL: all in their order)
# and fixed predictor, and the covariate basis, that every native call of a
# scan reads (the native call clears them of the basis).
prepare_shared <- function(y, fixed, center, impute, basis, threads, y_columns = NULL) {
  responses <- prepare_columns(y$value, center, impute, y_columns, threads)
  list(y = responses, y_exponents = attr(responses, "scale_exponent"),
       fixed = prepare_for_model(fixed$value, center, impute, basis, threads = threads),
       basis = basis)
}

# Scans the columns `columns` of the scanned predictor (an input, see
# scan_input()) against the prepared `shared` inputs, writing the records to
# `sink` read after read in column order, and counting every combination's
# p-value into `tally` (see tally_calls()), also when it stops early.
# Returns the results of the native calls (when the job keeps a table), the
# in-span flags of the columns, the count of near-perfect fits among the
# records and the tally's value. Every piece of a sharded scan runs this on
# its own columns.
scan_columns <- function(shared, scanned, columns, job, sink, tally = tally_calls()) {
  plan <- job_plan(job, length(columns))
  # One storage for every native call, with the cells of the widest pass the
  # plan holds: each call fits the cells to its own columns, and the pages
  # of cells a call does not reach are never touched.
  storage <- native_create_storage(pass_responses(job) * plan$width,
                                   kernel_scratch_rows(job$n), plan$threads)
  on.exit(native_delete_storage(storage), add = TRUE, after = FALSE)
  scan <- native_open_scan(shared$y, shared$fixed$centred, scan_settings(job, plan, shared),
                           storage, sink)
  # Closed first on every exit: the tally holds exactly the native calls
  # whose lines the file got.
  on.exit(tally$add(native_close_scan(scan)), add = TRUE, after = FALSE)
  work <- plan_work(job, columns, plan)
  # Every read is prepared into the storage's block, whose pages then stay
  # mapped (and, for a narrow read, in cache). A file-backed input is
  # read into a new vector of R's each time (but a .bed read natively),
  # which R frees only at a later collection, so a scan that the limit cuts
  # into reads would hold several of them at once; a minor collection frees
  # them before the next read.
  collect_between_reads <- plan$width < length(columns) && !is.matrix(scanned) &&
    !scanned$in_memory && !read_natively(scanned)
  if (job$progress) cli::cli_progress_bar("Scanning interactions", total = work$progress)

  distances <- job$statistics && !is.null(job$cis)
  # The native call tells the in-span columns of a group apart itself: a
  # group is never cut into runs.
  fixed_in_span <- shared$fixed$in_span
  if (!is.null(job$model))
    fixed_in_span[rep(job$model$sizes > 1L, job$model$sizes)] <- FALSE
  results <- list()
  records <- 0
  in_span <- logical(length(columns))
  while (!is.null(read <- work$next_read())) {
    input_columns <- columns[read$columns]
    # The prepared read has no names: the native calls take them from the
    # input. Unless its exponents (statistics) or its columns (the
    # covariates' span) are needed first, its preparation waits for the
    # screen that scans it, which prepares each block of columns as it
    # reaches it, within its own region.
    prepared <- prepare_for_model(scanned, job$center, job$impute, shared$basis,
                                  input_columns, plan$threads, storage, work$widest,
                                  names = FALSE, defer = !job$statistics && is.null(shared$basis))
    prepared$names <- scanned_name_options(scanned, input_columns)
    if (distances) prepared$positions <- job$cis$snps$position[input_columns]
    if (!is.null(job$filters))
      prepared$alleles <- read_allele_filter(scanned, input_columns, job$filters, plan$threads)
    in_span[read$columns] <- prepared$in_span
    started <- proc.time()[["elapsed"]]
    calls <- read_calls(read, prepared$in_span, fixed_in_span, work$fixed_blocks, work$df)
    for (call in calls) {
      # An interrupt takes effect between native calls, so that the tally
      # counts exactly the native calls whose lines the file got.
      result <- suspendInterrupts(run_call(scan, call, prepared, job$statistics))
      if (!is.null(job$trans_threshold)) result$cis <- !call$trans
      if (job$return_table) {
        results[[length(results) + 1L]] <- result
        records <- records + nrow(result$table)
        check_records(plan, records, length(read$columns), sink_path(sink))
      }
      if (job$progress && call$progress > 0) cli::cli_progress_update(inc = call$progress)
    }
    work$done(proc.time()[["elapsed"]] - started)
    prepared <- NULL
    if (collect_between_reads) {
      gc(FALSE, full = FALSE)
      native_release_freed_memory()
    }
  }
  on.exit()
  closed <- native_close_scan(scan)
  tally$add(closed)
  native_delete_storage(storage)
  list(results = results, in_span = in_span,
       perfect_fits = closed$perfect_fits + if (is.null(closed$trans)) 0 else
         closed$trans$perfect_fits,
       tally = tally$value())
}

# The settings of the native calls of a job under `plan`, over the prepared
# `shared` inputs (see native_open_scan()).
scan_settings <- function(job, plan, shared) {
  settings <- list(pvalue_threshold = if (job$report_all) NA_real_ else job$pvalue_threshold,
                   threads = plan$threads, file_only = as.integer(!job$return_table),
                   swap = as.integer(job$swap), statistics = job$statistics,
                   exact_kernel = job$exact_kernel, fit_storage = TRUE,
                   screened_columns = plan$screened, histogram_edges = log_pvalue_edges())
  if (!is.null(shared$basis)) {
    settings$basis <- shared$basis
    settings$fixed_in_span <- shared$fixed$in_span
  }
  if (job$statistics) {
    settings$y_exponents <- as.double(shared$y_exponents)
    settings$fixed_exponents <- as.double(shared$fixed$exponents)
    if (!is.null(job$cis)) {
      settings$gene_starts <- job$cis$genes$start
      settings$gene_ends <- job$cis$genes$end
    }
  }
  if (!is.null(job$trans_threshold)) settings$trans_threshold <- job$trans_threshold
  if (!is.null(job$cis)) settings$gene_tops <- TRUE
  c(settings, model_settings(job$model))
}

# The one native call of a planned `call` (see read_calls()) through the
# scan handle `scan`, on the prepared read `read` (see prepare_for_model(),
# with the `names` of its columns and, in a scan that tells distances, their
# `positions`). The call's responses, scanned columns and fixed columns are
# runs, read in place. Returns its result: list(table, statistics).
run_call <- function(scan, call, read, statistics) {
  elements <- list(scanned_columns = column_run(call$scanned),
                   fixed_columns = column_run(call$fixed), df = as.double(call$df),
                   scanned_in_span = call$scanned_in_span, scanned_ranges = call$ranges,
                   trans = isTRUE(call$trans))
  if (!is.null(call$responses)) elements$response_columns <- column_run(call$responses)
  elements[c("scanned_names", "scanned_name_index")] <- read$names
  if (statistics) elements$scanned_exponents <- as.double(read$exponents[call$scanned])
  if (!is.null(read$positions)) elements$scanned_positions <- read$positions[call$scanned]
  if (!is.null(read$alleles)) {
    elements$filtered_pairs <- read$alleles$filtered[call$scanned, , drop = FALSE]
    if (statistics) elements$scanned_maf <- read$alleles$maf[call$scanned]
  }
  native_scan_call(scan, read$centred, elements)
}

# The names of the input's columns `columns` (a read's) as the native call
# takes them apart from the prepared read: the input's names and, per column
# of the read, the index of its own.
scanned_name_options <- function(input, columns) {
  if (is.null(input$columns))
    return(list(column_names(input, columns), seq_along(columns)))
  list(input$columns, as.integer(columns))
}

# A prepared set of predictor columns (a read, or the fixed predictor):
# `centred` as prepare_columns() makes them (the columns `columns` of `m`, a
# matrix, or an input read through prepare_input_columns(); prepared into a
# storage, the storage), with the columns that lie in the covariates' span
# flagged in `in_span` (the native call clears the columns of the basis).
prepare_for_model <- function(m, center, impute, basis, columns = NULL, threads = 1L,
                              into = NULL, held = 0L, names = TRUE, defer = FALSE) {
  prepared <- if (is.matrix(m))
    prepare_columns(m, center, impute, columns, threads, into, held, names, defer) else
    prepare_input_columns(m, columns, center, impute, threads, into, held, names, defer)
  in_storage <- typeof(into) == "externalptr"
  centred <- if (in_storage) into else prepared
  exponents <- if (in_storage) prepared else attr(prepared, "scale_exponent")
  count <- length(exponents)
  in_span <- in_span_of_basis(centred, basis, count, threads)
  list(centred = centred, in_span = in_span, exponents = exponents)
}

# The run of columns `run` (consecutive indices) as the native call takes
# it: its first column from 0 and its count.
column_run <- function(run) {
  # Strictly ascending integers as many as their span are consecutive; both
  # checks are quick on the compact sequences that runs usually are.
  if (length(run) && (is.unsorted(run, strictly = TRUE) ||
                      run[length(run)] - run[1] + 1L != length(run)))
    stop("the columns of a native call are not a run")
  as.integer(c(if (length(run)) run[1] - 1L else 0L, length(run)))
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

# The result table of a scan from the results of its native calls, with the
# columns `titles` (see file_titles()).
combine_results <- function(results, titles) {
  tables <- lapply(results, `[[`, "table")
  # A cis scan without any cis pair makes no native call.
  if (!length(tables))
    tables <- list(data.frame(character(), character(), character(), double()))
  table <- result_table(if (length(tables) == 1L) tables[[1]] else
    native_combine_results(tables), titles[1:4])
  extra <- titles[-(1:4)]
  for (column in setdiff(extra, "cis"))
    table[[column]] <- as.double(unlist(lapply(results, function(result) {
      result$statistics[[column]]
    }), use.names = FALSE))
  if ("cis" %in% extra)
    table$cis <- rep(vapply(results, `[[`, logical(1), "cis"),
                     vapply(results, function(result) nrow(result$table), integer(1)))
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
  attr(sink, "path") <- file
  sink
}

# The path of the file behind a sink, NULL for none.
sink_path <- function(sink) attr(sink, "path")

is_gzip_name <- function(file) grepl("[.]gz$", file, ignore.case = TRUE)

# Closes on an early exit; a write error there must not hide the error that
# stopped the scan, and a sink already closed is left alone.
close_quietly <- function(sink) {
  tryCatch(native_close_result_sink(sink), error = function(e) NULL)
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

# The native tables in the form users get: the given titles (set here, since
# R's data frame constructor may alter titles that are not syntactic names)
# and character name columns whatever R's defaults made of them.
result_table <- function(table, titles) {
  for (column in 1:3)
    if (is.factor(table[[column]])) table[[column]] <- as.character(table[[column]])
  base::names(table) <- titles
  table
}
