#ifndef VINTOR_SCAN_H
#define VINTOR_SCAN_H

#include <Rcpp.h>

class Result;

// One whole scan: for each column of the fixed predictor (z, or x when `swap`
// is set) the kernel over every scanned column and response column, the
// filter, the record lines and the collected data frame.
Rcpp::DataFrame compute_and_save_results(Rcpp::NumericMatrix y, SEXP x, SEXP z, double threshold,
                                         Rcpp::CharacterVector column_names, int num_threads,
                                         int file_only, int swap, SEXP storage_handle,
                                         SEXP file_handle);

// A scan of the package's own (see R/native.R for the options): the
// p-value threshold decides exactly which records are kept, and the scan's
// counts come back beside its table, as list(table, statistics,
// perfect_fits, records, histogram, smallest_pvalue); statistics is list(beta, se,
// t) for the table's records, or an empty list. Its record lines go through
// a result sink handle (a plain or gzip file), flushed to the file at the
// end of the call, so that an interrupted scan keeps every finished call's
// lines.
Rcpp::List scan_with_options(Rcpp::NumericMatrix y, SEXP x, SEXP z, Rcpp::List options,
                             SEXP storage_handle, SEXP sink_handle);

// The beta, se and t of a scan's records, in the order of its data frame.
Rcpp::List statistics_columns(const Result& result);

#endif
