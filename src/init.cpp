// Registration and call glue of the .Call routines: the eight of the scan
// library, then the package's own scan entry, result-sink routines and the
// preparation of column blocks. Each routine enters Rcpp's RNG scope,
// converts its typed arguments one statement at a time from the last to the
// first (so that, whatever the compiler, the message of a bad call names the
// later argument), calls the inner function and holds its result;
// BEGIN_RCPP / END_RCPP turn exceptions into R conditions and interrupts
// into R interrupts.

#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "combine.h"
#include "conversions.h"
#include "prepare.h"
#include "result_file.h"
#include "result_sink.h"
#include "scan.h"
#include "storage.h"
#include "threads.h"


extern "C" SEXP _vintor_compute_and_save_results(SEXP y_sexp, SEXP x, SEXP z, SEXP threshold_sexp,
                                                 SEXP column_names_sexp, SEXP num_threads_sexp,
                                                 SEXP file_only_sexp, SEXP swap_sexp,
                                                 SEXP storage_handle, SEXP file_handle) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const int swap = Rcpp::as<int>(swap_sexp);
    const int file_only = Rcpp::as<int>(file_only_sexp);
    const int num_threads = Rcpp::as<int>(num_threads_sexp);
    const Rcpp::CharacterVector column_names(column_names_sexp);
    const double threshold = Rcpp::as<double>(threshold_sexp);
    const Rcpp::NumericMatrix y(y_sexp);
    result = compute_and_save_results(y, x, z, threshold, column_names, num_threads, file_only,
                                      swap, storage_handle, file_handle);
    return result;
    END_RCPP
}

extern "C" SEXP _vintor_scan_with_options(SEXP y_sexp, SEXP x, SEXP z, SEXP options_sexp,
                                          SEXP storage_handle, SEXP sink_handle) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const Rcpp::List options = as_list(options_sexp);
    const Rcpp::NumericMatrix y(y_sexp);
    result = scan_with_options(y, x, z, options, storage_handle, sink_handle);
    return result;
    END_RCPP
}

extern "C" SEXP _vintor_write_header(SEXP file_handle, SEXP column_names_sexp) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    const Rcpp::CharacterVector column_names(column_names_sexp);
    write_header(file_handle, column_names);
    return R_NilValue;
    END_RCPP
}

extern "C" SEXP _vintor_open_output_file(SEXP file_name_sexp) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const Rcpp::CharacterVector file_name(file_name_sexp);
    result = open_output_file(file_name);
    return result;
    END_RCPP
}

extern "C" SEXP _vintor_close_output_file(SEXP file_handle) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    close_output_file(file_handle);
    return R_NilValue;
    END_RCPP
}

extern "C" SEXP _vintor_create_fake_pointer() {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    result = create_fake_pointer();
    return result;
    END_RCPP
}

extern "C" SEXP _vintor_combine_results(SEXP tables_sexp) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const Rcpp::List tables = as_list(tables_sexp);
    result = combine_results(tables);
    return result;
    END_RCPP
}

extern "C" SEXP _vintor_create_storage(SEXP num_results_sexp, SEXP num_rows_sexp,
                                       SEXP num_threads_sexp) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const int num_threads = Rcpp::as<int>(num_threads_sexp);
    const int num_rows = Rcpp::as<int>(num_rows_sexp);
    const int num_results = Rcpp::as<int>(num_results_sexp);
    result = create_storage(num_results, num_rows, num_threads);
    return result;
    END_RCPP
}

extern "C" SEXP _vintor_delete_storage(SEXP storage_handle) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    delete_storage(storage_handle);
    return R_NilValue;
    END_RCPP
}

extern "C" SEXP _vintor_open_result_sink(SEXP path_sexp, SEXP compress_sexp) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const int compress = Rcpp::as<int>(compress_sexp);
    const Rcpp::CharacterVector path(path_sexp);
    result = open_result_sink(path, compress);
    return result;
    END_RCPP
}

extern "C" SEXP _vintor_write_sink_header(SEXP sink_handle, SEXP column_names_sexp) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    const Rcpp::CharacterVector column_names(column_names_sexp);
    write_sink_header(sink_handle, column_names);
    return R_NilValue;
    END_RCPP
}

extern "C" SEXP _vintor_close_result_sink(SEXP sink_handle) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    close_result_sink(sink_handle);
    return R_NilValue;
    END_RCPP
}

// R frees the blocks read and prepared for a chunk of columns only at a
// later collection, and glibc keeps freed blocks of a chunk's size in its
// heap once its mmap threshold has grown to that size: unreturned, they add
// about a chunk to the resident memory of a scan read chunk by chunk.
static void release_freed_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

extern "C" SEXP _vintor_prepare_columns(SEXP m, SEXP columns, SEXP options_sexp) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const Rcpp::List options = as_list(options_sexp);
    result = prepare_columns(m, columns, options);
    release_freed_memory();
    return result;
    END_RCPP
}

static const R_CallMethodDef call_methods[] = {
    {"_vintor_compute_and_save_results", (DL_FUNC)&_vintor_compute_and_save_results, 10},
    {"_vintor_write_header", (DL_FUNC)&_vintor_write_header, 2},
    {"_vintor_open_output_file", (DL_FUNC)&_vintor_open_output_file, 1},
    {"_vintor_close_output_file", (DL_FUNC)&_vintor_close_output_file, 1},
    {"_vintor_create_fake_pointer", (DL_FUNC)&_vintor_create_fake_pointer, 0},
    {"_vintor_combine_results", (DL_FUNC)&_vintor_combine_results, 1},
    {"_vintor_create_storage", (DL_FUNC)&_vintor_create_storage, 3},
    {"_vintor_delete_storage", (DL_FUNC)&_vintor_delete_storage, 1},
    {"_vintor_scan_with_options", (DL_FUNC)&_vintor_scan_with_options, 6},
    {"_vintor_open_result_sink", (DL_FUNC)&_vintor_open_result_sink, 2},
    {"_vintor_write_sink_header", (DL_FUNC)&_vintor_write_sink_header, 2},
    {"_vintor_close_result_sink", (DL_FUNC)&_vintor_close_result_sink, 1},
    {"_vintor_prepare_columns", (DL_FUNC)&_vintor_prepare_columns, 3},
    {NULL, NULL, 0}};

extern "C" void R_init_vintor(DllInfo* dll) {
    R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}

// The workers wait in this library's code: they end before it goes.
extern "C" void R_unload_vintor(DllInfo*) { vintor::stop_workers(); }
