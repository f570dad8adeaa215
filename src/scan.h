#ifndef VINTOR_SCAN_H
#define VINTOR_SCAN_H

#include <Rcpp.h>

// One whole scan by the registered routine: for each column of the fixed
// predictor (z, or x when `swap` is set) the kernel over every scanned
// column and response column, the records of |r| above `threshold` (every
// cell when it is not finite), written to the file of `file_handle` and
// collected into the returned data frame (an empty one with `file_only`).
Rcpp::DataFrame compute_and_save_results(Rcpp::NumericMatrix y, SEXP x, SEXP z, double threshold,
                                         Rcpp::CharacterVector column_names, int num_threads,
                                         int file_only, int swap, SEXP storage_handle,
                                         SEXP file_handle);

// The package's own scans (see R/native.R for the settings and the calls):
// a scan handle over the prepared responses and fixed predictor, the
// covariate basis, the settings, the storage and the sink, given once; its
// calls pass only their columns, runs and ranges, and return list(table,
// statistics); closing it returns the tally of the calls it finished, as
// list(counts, records, smallest_pvalue, df, perfect_fits), and NULL for a
// scan already closed.
SEXP open_scan(Rcpp::NumericMatrix y, Rcpp::NumericMatrix fixed, Rcpp::List settings,
               SEXP storage_handle, SEXP sink_handle);
Rcpp::List scan_call(SEXP scan_handle, SEXP scanned, Rcpp::List call);
SEXP close_scan(SEXP scan_handle);

#endif
