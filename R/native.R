# Thin wrappers of the registered native routines. They take and return the
# native handles unchanged; argument checking belongs to the user API.

native_create_storage <- function(num_results, num_rows, num_threads) {
  .Call(`_vintor_create_storage`, num_results, num_rows, num_threads)
}

native_delete_storage <- function(storage) {
  invisible(.Call(`_vintor_delete_storage`, storage))
}

# The package's own scans write through a result sink: a plain or a gzip
# file, or none for the handle of native_create_fake_pointer().
native_open_result_sink <- function(path, compress) {
  .Call(`_vintor_open_result_sink`, path, compress)
}

native_write_sink_header <- function(sink, column_names) {
  invisible(.Call(`_vintor_write_sink_header`, sink, column_names))
}

native_close_result_sink <- function(sink) {
  invisible(.Call(`_vintor_close_result_sink`, sink))
}

native_create_fake_pointer <- function() {
  .Call(`_vintor_create_fake_pointer`)
}

native_combine_results <- function(tables) {
  .Call(`_vintor_combine_results`, tables)
}

# The package's own scan: `options` is a named list of `cutoff` (|r|
# pre-selection, NA for every cell), `pvalue_threshold` (records need p below
# it; NA: the cut-off decides), `df` (residual degrees of freedom of every
# cell), `threads`, `file_only`, `swap`, `statistics` (records carry beta, se
# and t, with the `*_exponents` of the prepared columns), optionally the
# covariate model (`basis`, `scanned_in_span`, `fixed_in_span`; y, x and z
# are then centred and uncleared, and the scan clears them of the basis),
# `response_columns` and `scanned_columns` (each c(first, count), first from
# 0: the run of columns of y and of the scanned predictor the scan reads in
# place, all of them without), `scanned_ranges` (cis pairs, per response of
# the run) and `histogram_edges` (ascending |r| edges to count every cell
# by); the `*_exponents` hold one value per column of the runs. Returns
# list(table, statistics, perfect_fits, records, histogram, smallest_pvalue).
# Its lines go through `sink`.
native_scan_with_options <- function(y, x, z, options, storage, sink) {
  .Call(`_vintor_scan_with_options`, y, x, z, options, storage, sink)
}

# Columns `columns` of the double, integer or logical matrix `m` (1-based
# indices, NULL for all), read in place. `options`: `threads`, and either
# `survey = TRUE` (returns list(missing, constant): per column its count of
# NA and NaN values and whether its observed values exist and are all
# equal) or `center` and `impute` (returns the prepared double matrix, see
# prepare_columns()).
native_prepare_columns <- function(m, columns, options) {
  .Call(`_vintor_prepare_columns`, m, columns, options)
}
