#ifndef VINTOR_SCAN_H
#define VINTOR_SCAN_H

#include <Rcpp.h>

// One whole scan: for each column of the fixed predictor (z, or x when `swap`
// is set) the kernel over every scanned column and response column, the
// filter, the record lines and the collected data frame.
Rcpp::DataFrame compute_and_save_results(Rcpp::NumericMatrix y, SEXP x, SEXP z, double threshold,
                                         Rcpp::CharacterVector column_names, int num_threads,
                                         int file_only, int swap, SEXP storage_handle,
                                         SEXP file_handle);

// The same scan with its record lines going through a result sink handle
// (the package's own scan path), flushed to the file at the end of
// the call so that an interrupted scan keeps every finished call's lines.
Rcpp::DataFrame scan_to_sink(Rcpp::NumericMatrix y, SEXP x, SEXP z, double threshold,
                             Rcpp::CharacterVector column_names, int num_threads, int file_only,
                             int swap, SEXP storage_handle, SEXP sink_handle);

#endif
