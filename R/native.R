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

# The package's own scans run through a scan handle, opened once per scan
# over the prepared `y` and `fixed` predictor (the predictor whose columns
# each call takes one at a time), a storage and a sink. `settings` is a named
# list of `pvalue_threshold` (records need p below it; NA: every cell),
# `threads`, `file_only`,
# `swap`, `statistics` (records carry beta, se and t, with `y_exponents` and
# `fixed_exponents`, the scale exponents of the prepared columns),
# `exact_kernel`, `fit_storage` (each call fits the storage's cells to its
# own), `screened_columns` (the most fixed columns a screen takes at once,
# 1 when absent), `histogram_edges` (ascending -log10 p edges to count every cell by)
# and optionally the covariate model: `basis` with `fixed_in_span` (a flag
# per fixed column); y and the fixed predictor are then centred and
# uncleared, and the scan clears them of the basis once.
native_open_scan <- function(y, fixed, settings, storage, sink) {
  .Call(`_vintor_open_scan`, y, fixed, settings, storage, sink)
}

# One native scan call of the prepared block `scanned` (a double matrix, or
# the storage whose block the read was prepared into): `call` is a named
# list of `scanned_columns`, `response_columns` and `fixed_columns` (each
# c(first, count), first from 0: the runs of the block, of y and of the fixed
# predictor the call reads in place, all of them without), `df` (the
# residual degrees of freedom of its cells), `scanned_in_span`
# (the block's run lies in the covariates' span), `scanned_ranges` (cis
# pairs, per response of the run), `scanned_names` and `scanned_name_index`
# (the block's names given apart) and, with statistics, `scanned_exponents`
# (one per column of the run). Returns list(table, statistics); its lines go
# through the scan's sink, flushed when it returns.
native_scan_call <- function(scan, scanned, call) {
  .Call(`_vintor_scan_call`, scan, scanned, call)
}

# Closes a scan handle: the tally of the calls it finished, as
# list(counts, records, smallest_pvalue, df, perfect_fits); NULL when it was
# closed before.
native_close_scan <- function(scan) {
  .Call(`_vintor_close_scan`, scan)
}

# The |r| cut-off that selects p < pvalue_threshold on `df` degrees of
# freedom (see src/cutoff.h); NA for every cell.
native_correlation_cutoff <- function(pvalue_threshold, df) {
  .Call(`_vintor_correlation_cutoff`, as.double(pvalue_threshold), as.double(df))
}

# The columns of the double matrix `m` cleared of the orthonormal `basis`.
native_clear_of_basis <- function(m, basis, threads = 1L) {
  .Call(`_vintor_clear_of_basis`, m, basis, as.integer(threads))
}

# The columns `columns` (1-based) of the double matrix `m` or of the block a
# storage's reads were prepared into (`m` the storage), as a double matrix.
native_block_columns <- function(m, columns) {
  .Call(`_vintor_block_columns`, m, as.integer(columns))
}

# The dot products of the first `count` columns of the double matrix `m`
# (or of a storage's block) with each column of `probes`: a row per probe, a
# column per column of m.
native_probe_columns <- function(m, count, probes, threads = 1L) {
  .Call(`_vintor_probe_columns`, m, as.integer(count), probes, as.integer(threads))
}

# The CPUs R's thread may run on (its affinity mask); 0 where the system
# does not say.
native_allowed_cpus <- function() {
  .Call(`_vintor_allowed_cpus`)
}

# Returns the heap's freed memory to the system (glibc only).
native_release_freed_memory <- function() {
  invisible(.Call(`_vintor_release_freed_memory`))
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

# The same of the variants `columns` (1-based) of a .bed file, `bed` being
# list(path, samples, variants), with `names` (one per column, or NULL) for
# the prepared matrix's column names. A file that is not a variant-major
# .bed of that size raises a "std::runtime_error" condition naming it.
native_prepare_bed_columns <- function(bed, columns, names, options) {
  .Call(`_vintor_prepare_bed_columns`, bed, columns, names, options)
}

# Per gene, eigenMT's effective number of tests of the columns first[k] ..
# last[k] (1-based; none when first[k] > last[k]) of the double matrix
# `genotypes`, checked natively (see src/eigenmt.h).
native_effective_tests <- function(genotypes, first, last, window, variance, threads) {
  .Call(`_vintor_effective_tests`, genotypes, as.integer(first), as.integer(last),
        as.integer(window), as.double(variance), as.integer(threads))
}
