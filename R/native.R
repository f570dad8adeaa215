# Thin wrappers of the registered native routines. They take and return the
# native handles unchanged; argument checking belongs to the user API.

native_create_storage <- function(num_results, num_rows, num_threads) {
  .Call(`_vintor_create_storage`, num_results, num_rows, num_threads)
}

native_delete_storage <- function(storage) {
  invisible(.Call(`_vintor_delete_storage`, storage))
}

native_open_output_file <- function(file_name) {
  .Call(`_vintor_open_output_file`, file_name)
}

native_create_fake_pointer <- function() {
  .Call(`_vintor_create_fake_pointer`)
}

native_write_header <- function(file, column_names) {
  invisible(.Call(`_vintor_write_header`, file, column_names))
}

native_close_output_file <- function(file) {
  invisible(.Call(`_vintor_close_output_file`, file))
}

native_combine_results <- function(tables) {
  .Call(`_vintor_combine_results`, tables)
}

# The package's own scan: `options` is a named list of `cutoff` (|r|
# pre-selection, NA for every cell), `pvalue_threshold` (records need p below
# it; NA: the cut-off decides), `threads`, `file_only` and `swap`. Returns
# list(table, perfect_fits).
native_scan_with_options <- function(y, x, z, options, storage, file) {
  .Call(`_vintor_scan_with_options`, y, x, z, options, storage, file)
}
