// Registration and call glue of the .Call routines: the eight of the scan
// library, then the package's own: the result sink, the scan handle (open,
// call, close), the preparation of column blocks, the p-value cut-off, the
// clearing of covariates, the release of freed memory, the preparation of
// column blocks from a .bed file and eigenMT's effective numbers of tests.
// Each routine enters Rcpp's RNG scope, converts its typed arguments one
// statement at a time from the last to the first (so that, whatever the
// compiler, the message of a bad call names the later argument), calls the
// inner function and holds its result; BEGIN_RCPP / END_RCPP turn
// exceptions into R conditions and interrupts into R interrupts.

#include <Rcpp.h>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>
#include <R_ext/Rdynload.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "combine.h"
#include "conversions.h"
#include "cutoff.h"
#include "basis.h"
#include "eigenmt.h"
#include "handles.h"
#include "prepare.h"
#include "result_file.h"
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

extern "C" SEXP _vintor_open_scan(SEXP y_sexp, SEXP fixed_sexp, SEXP settings_sexp,
                                  SEXP storage_handle, SEXP sink_handle) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const Rcpp::List settings = as_list(settings_sexp);
    const Rcpp::NumericMatrix fixed(fixed_sexp);
    const Rcpp::NumericMatrix y(y_sexp);
    result = open_scan(y, fixed, settings, storage_handle, sink_handle);
    return result;
    END_RCPP
}

extern "C" SEXP _vintor_scan_call(SEXP scan_handle, SEXP scanned_sexp, SEXP call_sexp) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const Rcpp::List call = as_list(call_sexp);
    result = scan_call(scan_handle, scanned_sexp, call);
    return result;
    END_RCPP
}

extern "C" SEXP _vintor_close_scan(SEXP scan_handle) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    result = close_scan(scan_handle);
    return result;
    END_RCPP
}

extern "C" SEXP _vintor_prepare_columns(SEXP m, SEXP columns, SEXP options_sexp) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const Rcpp::List options = as_list(options_sexp);
    result = prepare_columns(m, columns, options);
    return result;
    END_RCPP
}

// `bed` is list(path, samples, variants) of a .bed file.
extern "C" SEXP _vintor_prepare_bed_columns(SEXP bed_sexp, SEXP columns, SEXP names,
                                            SEXP options_sexp) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    const Rcpp::List options = as_list(options_sexp);
    const Rcpp::List bed = as_list(bed_sexp);
    const double variants = Rcpp::as<double>(bed[2]);
    const double samples = Rcpp::as<double>(bed[1]);
    const std::string path = Rcpp::as<std::string>(bed[0]);
    if (!(samples >= 0) || !(variants >= 0))
        throw Rcpp::exception("the samples and variants of a .bed file must be counts");
    result = prepare_bed_columns(path, static_cast<std::size_t>(samples),
                                 static_cast<std::size_t>(variants), columns, names, options);
    return result;
    END_RCPP
}

extern "C" SEXP _vintor_correlation_cutoff(SEXP pvalue_threshold_sexp, SEXP df_sexp) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    const double df = Rcpp::as<double>(df_sexp);
    const double pvalue_threshold = Rcpp::as<double>(pvalue_threshold_sexp);
    const double cutoff = vintor::correlation_cutoff(pvalue_threshold, df);
    return Rcpp::wrap(std::isnan(cutoff) ? NA_REAL : cutoff);
    END_RCPP
}

// A double matrix of the columns `columns` (1-based) of a double matrix or
// of a storage's block (see column_block()).
extern "C" SEXP _vintor_block_columns(SEXP m_sexp, SEXP columns_sexp) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    const Rcpp::IntegerVector columns(columns_sexp);
    const ColumnBlock m = column_block(m_sexp);
    for (const int c : columns)
        if (c == NA_INTEGER || c < 1 || static_cast<std::size_t>(c) > m.columns)
            throw Rcpp::exception("the columns must lie within the block");
    Rcpp::NumericMatrix chosen(Rcpp::no_init(static_cast<int>(m.rows), columns.size()));
    for (R_xlen_t k = 0; k < columns.size(); ++k) {
        const double* from = m.values + static_cast<std::size_t>(columns[k] - 1) * m.rows;
        std::copy(from, from + m.rows, chosen.begin() + k * static_cast<R_xlen_t>(m.rows));
    }
    return chosen;
    END_RCPP
}

// The columns of `m` cleared of the orthonormal `basis` (see
// clear_of_basis()), every column kept.
extern "C" SEXP _vintor_clear_of_basis(SEXP m_sexp, SEXP basis_sexp, SEXP threads_sexp) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    const int threads = Rcpp::as<int>(threads_sexp);
    const Rcpp::NumericMatrix basis(basis_sexp);
    const Rcpp::NumericMatrix m(m_sexp);
    if (basis.nrow() != m.nrow()) throw Rcpp::exception("the basis and the columns differ in rows");
    Rcpp::NumericMatrix cleared(Rcpp::no_init(m.nrow(), m.ncol()));
    const double work = 8.0 * m.nrow() * static_cast<double>(m.ncol()) * basis.ncol();
    vintor::clear_of_basis(m.begin(), m.nrow(), m.ncol(), basis.begin(), basis.ncol(),
                           vintor::ClearedColumns::kept, cleared.begin(),
                           vintor::team_size(threads, work));
    return cleared;
    END_RCPP
}

// The dot products of the first `count` columns of the double matrix `m`
// (or of a storage's block, see column_block()) with each column of
// `probes` (see probe_columns()): a matrix of a row per probe and a column
// per column of m.
extern "C" SEXP _vintor_probe_columns(SEXP m_sexp, SEXP count_sexp, SEXP probes_sexp,
                                      SEXP threads_sexp) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    const int threads = Rcpp::as<int>(threads_sexp);
    const Rcpp::NumericMatrix probes(probes_sexp);
    const int count = Rcpp::as<int>(count_sexp);
    const ColumnBlock m = column_block(m_sexp);
    if (static_cast<std::size_t>(probes.nrow()) != m.rows)
        throw Rcpp::exception("the probes and the columns differ in rows");
    if (count == NA_INTEGER || count < 0 || static_cast<std::size_t>(count) > m.columns)
        throw Rcpp::exception("count must be at most the columns of m");
    Rcpp::NumericMatrix products(Rcpp::no_init(probes.ncol(), count));
    const double work = 2.0 * static_cast<double>(m.rows) * count * probes.ncol();
    vintor::probe_columns(m.values, m.rows, count, probes.begin(), probes.ncol(),
                          products.begin(), vintor::team_size(threads, work));
    return products;
    END_RCPP
}

// Per gene, eigenMT's effective number of tests of the columns first[k] ..
// last[k] (1-based, inclusive; none when first[k] > last[k]) of the double
// matrix `genotypes` (see src/eigenmt.h), with its arguments checked.
extern "C" SEXP _vintor_effective_tests(SEXP genotypes_sexp, SEXP first_sexp, SEXP last_sexp,
                                        SEXP window_sexp, SEXP variance_sexp,
                                        SEXP threads_sexp) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    const int threads = Rcpp::as<int>(threads_sexp);
    const double variance = Rcpp::as<double>(variance_sexp);
    const int window = Rcpp::as<int>(window_sexp);
    const Rcpp::IntegerVector last(last_sexp);
    const Rcpp::IntegerVector first(first_sexp);
    const Rcpp::NumericMatrix genotypes(genotypes_sexp);
    if (!(variance > 0.0 && variance <= 1.0))
        throw Rcpp::exception("variance must be in (0, 1]");
    if (window == NA_INTEGER || window < 1) throw Rcpp::exception("window must be at least 1");
    if (first.size() != last.size())
        throw Rcpp::exception("first and last must give one run of columns per gene");
    const R_xlen_t genes = first.size(), columns = genotypes.ncol();
    std::vector<std::ptrdiff_t> from(genes), to(genes);
    for (R_xlen_t k = 0; k < genes; ++k) {
        if (first[k] == NA_INTEGER || last[k] == NA_INTEGER)
            throw Rcpp::exception("first and last must not be NA");
        if (first[k] <= last[k] && (first[k] < 1 || last[k] > columns))
            throw Rcpp::exception(("gene " + std::to_string(k + 1) + "'s columns " +
                                   std::to_string(first[k]) + " .. " + std::to_string(last[k]) +
                                   " are not among the " + std::to_string(columns) +
                                   " columns of the genotypes")
                                      .c_str());
        from[k] = first[k] - 1;
        to[k] = last[k] - 1;
    }
    if (!std::all_of(genotypes.begin(), genotypes.end(), [](double g) { return std::isfinite(g); }))
        throw Rcpp::exception("the genotypes must be finite: impute missing values first");
    Rcpp::NumericVector tests(Rcpp::no_init(genes));
    vintor::effective_tests_of_genes(genotypes.begin(), genotypes.nrow(), from.data(), to.data(),
                                     genes, window, variance, threads, tests.begin());
    return tests;
    END_RCPP
}

// R frees the blocks read and prepared for a read of columns only at a
// later collection, and glibc keeps freed blocks of a read's size in its
// heap once its mmap threshold has grown to that size: unreturned, they add
// about a read to the resident memory of a scan. The scan returns them
// after each collection between its reads.
extern "C" SEXP _vintor_release_freed_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    return R_NilValue;
}

extern "C" SEXP _vintor_allowed_cpus() { return Rf_ScalarInteger(vintor::allowed_cpus()); }

static const R_CallMethodDef call_methods[] = {
    {"_vintor_compute_and_save_results", (DL_FUNC)&_vintor_compute_and_save_results, 10},
    {"_vintor_write_header", (DL_FUNC)&_vintor_write_header, 2},
    {"_vintor_open_output_file", (DL_FUNC)&_vintor_open_output_file, 1},
    {"_vintor_close_output_file", (DL_FUNC)&_vintor_close_output_file, 1},
    {"_vintor_create_fake_pointer", (DL_FUNC)&_vintor_create_fake_pointer, 0},
    {"_vintor_combine_results", (DL_FUNC)&_vintor_combine_results, 1},
    {"_vintor_create_storage", (DL_FUNC)&_vintor_create_storage, 3},
    {"_vintor_delete_storage", (DL_FUNC)&_vintor_delete_storage, 1},
    {"_vintor_open_scan", (DL_FUNC)&_vintor_open_scan, 5},
    {"_vintor_scan_call", (DL_FUNC)&_vintor_scan_call, 3},
    {"_vintor_close_scan", (DL_FUNC)&_vintor_close_scan, 1},
    {"_vintor_open_result_sink", (DL_FUNC)&_vintor_open_result_sink, 2},
    {"_vintor_write_sink_header", (DL_FUNC)&_vintor_write_sink_header, 2},
    {"_vintor_close_result_sink", (DL_FUNC)&_vintor_close_result_sink, 1},
    {"_vintor_prepare_columns", (DL_FUNC)&_vintor_prepare_columns, 3},
    {"_vintor_correlation_cutoff", (DL_FUNC)&_vintor_correlation_cutoff, 2},
    {"_vintor_clear_of_basis", (DL_FUNC)&_vintor_clear_of_basis, 3},
    {"_vintor_block_columns", (DL_FUNC)&_vintor_block_columns, 2},
    {"_vintor_probe_columns", (DL_FUNC)&_vintor_probe_columns, 4},
    {"_vintor_release_freed_memory", (DL_FUNC)&_vintor_release_freed_memory, 0},
    {"_vintor_prepare_bed_columns", (DL_FUNC)&_vintor_prepare_bed_columns, 4},
    {"_vintor_effective_tests", (DL_FUNC)&_vintor_effective_tests, 6},
    {"_vintor_allowed_cpus", (DL_FUNC)&_vintor_allowed_cpus, 0},
    {NULL, NULL, 0}};

extern "C" void R_init_vintor(DllInfo* dll) {
    R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}

// The workers wait in this library's code: they end before it goes.
extern "C" void R_unload_vintor(DllInfo*) { vintor::stop_workers(); }
