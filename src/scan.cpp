#include "scan.h"
#include "basis.h"
#include "conversions.h"
#include "handles.h"
#include "partial_result.h"
#include "result.h"
#include "result_sink.h"
#include "storage.h"

#include <algorithm>
#include <memory>
#include <string>

namespace {

void check_column_names(const Rcpp::NumericMatrix& matrix, const char* what) {
    if (matrix.ncol() == 0) return;
    // Dimension names without column names fail here with Rcpp's own message.
    if (matrix_column_names(matrix).size() != matrix.ncol())
        throw Rcpp::exception(tfm::format("matrix %s has no column names", what).c_str());
}

void check_rows(const Rcpp::NumericMatrix& matrix, int rows, const char* what) {
    if (matrix.nrow() != rows)
        throw Rcpp::exception(
            tfm::format("matrix %s has %d rows, y has %d", what, matrix.nrow(), rows).c_str());
}

// Matrices the kernel and the filter would otherwise read out of bounds
// are refused here, before the first column. A scanned matrix whose names
// come apart (see scanned_names_option()) needs none of its own.
void check_matrices(const Rcpp::NumericMatrix& y, const Rcpp::NumericMatrix& scanned,
                    const Rcpp::NumericMatrix& fixed, const char* scanned_name,
                    const char* fixed_name, const Rcpp::CharacterVector& column_names,
                    bool scanned_named_apart = false) {
    const int n = y.nrow();
    check_rows(scanned, n, scanned_name);
    check_rows(fixed, n, fixed_name);
    check_column_names(y, "y");
    if (!scanned_named_apart) check_column_names(scanned, scanned_name);
    check_column_names(fixed, fixed_name);
    if (column_names.size() < 3) throw Rcpp::exception("column_names must hold three titles");
}

// A storage whose result cells are not the call's response columns times
// its scanned columns (`needed` says how the message counts them), or whose
// scratch arrays are too short, is refused likewise.
void check_storage(const Storage& storage, const MatrixColumns& y, const MatrixColumns& scanned,
                   const MatrixColumns& fixed, const std::string& needed) {
    const double cells = static_cast<double>(y.count) * static_cast<double>(scanned.count);
    if (static_cast<double>(storage.results.size()) != cells)
        throw Rcpp::exception(
            tfm::format("the storage holds %d result cells; this scan needs %s = %.0f",
                        static_cast<long long>(storage.results.size()), needed, cells)
                .c_str());
    const bool has_work = fixed.count > 0 && scanned.count > 0;
    if (!has_work) return;
    if (storage.num_threads < 1)
        throw Rcpp::exception("the storage has no scratch arrays for a worker thread");
    if (storage.num_rows < y.rows)
        throw Rcpp::exception(
            tfm::format("the storage's scratch arrays hold %d rows; this scan needs %d",
                        static_cast<long long>(storage.num_rows), static_cast<long long>(y.rows))
                .c_str());
}

void check_interrupt_once(void*) { R_CheckUserInterrupt(); }

void check_user_interrupt() {
    if (R_ToplevelExec(check_interrupt_once, nullptr) == FALSE)
        throw Rcpp::internal::InterruptedException();
}

const char* const write_failed =
    "writing the result file failed (disk full or I/O error); the scan stopped";

// Record lines through the C stream of a file handle (none when null).
struct StreamOutput {
    std::FILE* stream;
    void write(const PartialResult& partial) {
        if (stream == nullptr) return;
        partial.write(stream);
        if (std::ferror(stream)) throw Rcpp::exception(write_failed);
    }
    void end_call() {}
};

// Record lines through a result sink (none when null); the lines of a call
// reach the file when it ends.
struct SinkOutput {
    ResultSink* sink;
    void write(const PartialResult& partial) {
        if (sink == nullptr) return;
        write_records(*sink, partial);
        if (sink->failed) throw Rcpp::exception(write_failed);
    }
    void end_call() {
        if (sink == nullptr) return;
        sink->end_chunk();
        if (sink->failed) throw Rcpp::exception(write_failed);
    }
};

StreamOutput stream_output(SEXP file_handle) { return StreamOutput{stream_from_handle(file_handle)}; }
SinkOutput sink_output(SEXP sink_handle) { return SinkOutput{sink_from_handle(sink_handle)}; }

// The loop shared by both scan routines over checked columns; `options` and
// `tally` are null for the registered one, which writes through a file
// handle, the package's own through a sink handle. With `statistics` (not
// null) the records' beta, se and t columns are filled in too.
template <class Output>
Rcpp::DataFrame run_scan(const MatrixColumns& y, const MatrixColumns& scanned,
                         const MatrixColumns& fixed, double threshold,
                         Rcpp::CharacterVector column_names, int num_threads, int file_only,
                         int swap, Storage* storage, Output output, const ScanOptions* options,
                         ScanTally* tally, Rcpp::List* statistics = nullptr) {
    Result result;
    storage->scanned_products_kept = false;
    for (int c = 0; c < static_cast<int>(fixed.count); ++c) {
        std::unique_ptr<PartialResult> partial(
            new PartialResult(storage, num_threads, threshold, swap));
        partial->options = options;
        partial->tally = tally;
        partial->compute(y, scanned, fixed, c);
        if (tally != nullptr) tally->records += static_cast<double>(partial->pvalues.size());
        check_user_interrupt();
        output.write(*partial);
        if (!file_only) {
            result.add(partial.get());
            partial.release();
        }
    }
    output.end_call();
    if (file_only) return as_data_frame(R_NilValue);
    if (statistics != nullptr) *statistics = statistics_columns(result);
    return result.as_data_frame(column_names);
}

MatrixColumns all_columns(const Rcpp::NumericMatrix& matrix) {
    return matrix_columns(matrix, 0, matrix.ncol());
}

SEXP required(const Rcpp::List& options, const char* name) {
    SEXP value = optional(options, name);
    if (Rf_isNull(value))
        throw Rcpp::exception(tfm::format("the scan options have no element `%s`", name).c_str());
    return value;
}

// A double matrix option with `rows` rows and `columns` columns (or any
// number of columns when `columns` is negative).
// Doubles only: a coerced copy would not outlive this call.
const double* matrix_option(const Rcpp::List& options, const char* name, int rows, int columns,
                            int* columns_found = nullptr) {
    const SEXP value = required(options, name);
    if (TYPEOF(value) != REALSXP || !Rf_isMatrix(value))
        throw Rcpp::exception(
            tfm::format("the scan option `%s` must be a double matrix", name).c_str());
    const Rcpp::NumericMatrix matrix(value);
    if (matrix.nrow() != rows || (columns >= 0 && matrix.ncol() != columns))
        throw Rcpp::exception(
            tfm::format("the scan option `%s` has %d x %d values; this scan needs %d rows%s", name,
                        matrix.nrow(), matrix.ncol(), rows,
                        columns >= 0 ? tfm::format(" and %d columns", columns) : std::string())
                .c_str());
    if (columns_found != nullptr) *columns_found = matrix.ncol();
    return matrix.begin();
}

const double* vector_option(const Rcpp::List& options, const char* name, R_xlen_t length) {
    const SEXP value = required(options, name);
    if (TYPEOF(value) != REALSXP)
        throw Rcpp::exception(
            tfm::format("the scan option `%s` must be a double vector", name).c_str());
    const Rcpp::NumericVector vector(value);
    if (vector.size() != length)
        throw Rcpp::exception(
            tfm::format("the scan option `%s` has %d values; this scan needs %d", name,
                        static_cast<long long>(vector.size()), static_cast<long long>(length))
                .c_str());
    return vector.begin();
}

// The columns of `centred` cleared of the scan's covariate basis, by
// `rule`, into `cleared`, which the returned view reads.
MatrixColumns cleared_of_basis(const MatrixColumns& centred, const ScanOptions& options,
                               vintor::ClearedColumns rule, int team_size,
                               Rcpp::NumericMatrix& cleared) {
    cleared = Rcpp::NumericMatrix(Rcpp::no_init(centred.rows, centred.count));
    vintor::clear_of_basis(centred.values, centred.rows, centred.count, options.basis,
                           options.basis_columns, rule, cleared.begin(), team_size);
    MatrixColumns view = centred;
    view.values = cleared.begin();
    return view;
}

// The columns of `matrix` that the call reads in place: the option `name`
// gives the first of them (from 0) and their count; all without it.
MatrixColumns columns_option(const Rcpp::List& options, const char* name,
                             const Rcpp::NumericMatrix& matrix) {
    const SEXP value = optional(options, name);
    if (Rf_isNull(value)) return all_columns(matrix);
    const R_xlen_t total = matrix.ncol();
    if (TYPEOF(value) != INTSXP || Rf_xlength(value) != 2 || INTEGER(value)[0] < 0 ||
        INTEGER(value)[1] < 0 ||
        static_cast<R_xlen_t>(INTEGER(value)[0]) + INTEGER(value)[1] > total)
        throw Rcpp::exception(
            tfm::format("the scan option `%s` must be two integers, the first column (from 0) "
                        "and the count of columns within the matrix's %d",
                        name, static_cast<long long>(total))
                .c_str());
    return matrix_columns(matrix, INTEGER(value)[0], INTEGER(value)[1]);
}

// The names of the call's scanned columns given apart from the matrix: the
// option `scanned_names` (a character vector) and `scanned_name_index` (per
// column of the matrix, up to the last the call reads, the 1-based index of
// its name there). A prepared block then needs no names of its own, which
// would cost a write to every name's reference count for every block.
void scanned_names_option(const Rcpp::List& options, MatrixColumns& columns) {
    const SEXP names = optional(options, "scanned_names");
    const SEXP index = optional(options, "scanned_name_index");
    if (Rf_isNull(names) && Rf_isNull(index)) return;
    if (TYPEOF(names) != STRSXP || TYPEOF(index) != INTSXP ||
        static_cast<std::size_t>(Rf_xlength(index)) < columns.first + columns.count)
        throw Rcpp::exception(
            "the scan options `scanned_names` and `scanned_name_index` must be a character "
            "vector and, per scanned column, the index of its name there");
    const int* at = INTEGER(index);
    const R_xlen_t count = Rf_xlength(names);
    for (std::size_t k = columns.first; k < columns.first + columns.count; ++k)
        if (at[k] == NA_INTEGER || at[k] < 1 || at[k] > count)
            throw Rcpp::exception(tfm::format("the scan option `scanned_name_index` must lie "
                                              "between 1 and the %d scanned names",
                                              static_cast<long long>(count))
                                      .c_str());
    columns.names = names;
    columns.name_index = at;
}

}  // namespace

Rcpp::List statistics_columns(const Result& result) {
    const R_xlen_t rows = result.size();
    Rcpp::NumericVector beta(allocate_vector(REALSXP, rows));
    Rcpp::NumericVector se(allocate_vector(REALSXP, rows));
    Rcpp::NumericVector t(allocate_vector(REALSXP, rows));
    R_xlen_t offset = 0;
    for (const PartialResult* partial : result.partial_results) {
        std::copy(partial->betas.begin(), partial->betas.end(), beta.begin() + offset);
        std::copy(partial->standard_errors.begin(), partial->standard_errors.end(),
                  se.begin() + offset);
        std::copy(partial->t_statistics.begin(), partial->t_statistics.end(), t.begin() + offset);
        offset += static_cast<R_xlen_t>(partial->pvalues.size());
    }
    return Rcpp::List::create(Rcpp::Named("beta") = beta, Rcpp::Named("se") = se,
                              Rcpp::Named("t") = t);
}

Rcpp::DataFrame compute_and_save_results(Rcpp::NumericMatrix y, SEXP x, SEXP z, double threshold,
                                         Rcpp::CharacterVector column_names, int num_threads,
                                         int file_only, int swap, SEXP storage_handle,
                                         SEXP file_handle) {
    const char* scanned_name = swap ? "z" : "x";
    const Rcpp::NumericMatrix scanned(swap ? z : x);
    const Rcpp::NumericMatrix fixed(swap ? x : z);
    StreamOutput output = stream_output(file_handle);
    Storage* storage = storage_from_handle(storage_handle);
    check_matrices(y, scanned, fixed, scanned_name, swap ? "x" : "z", column_names);
    const MatrixColumns scan_y = all_columns(y), scan_scanned = all_columns(scanned),
                        scan_fixed = all_columns(fixed);
    check_storage(*storage, scan_y, scan_scanned, scan_fixed,
                  tfm::format("ncol(y) * ncol(%s)", scanned_name));
    return run_scan(scan_y, scan_scanned, scan_fixed, threshold, column_names, num_threads,
                    file_only, swap, storage, output, nullptr, nullptr);
}

Rcpp::List scan_with_options(Rcpp::NumericMatrix y, SEXP x, SEXP z, Rcpp::List options,
                             SEXP storage_handle, SEXP sink_handle) {
    if (Rf_isNull(options.names())) throw Rcpp::exception("the scan options must be named");
    const int swap = Rcpp::as<int>(required(options, "swap"));
    const int file_only = Rcpp::as<int>(required(options, "file_only"));
    const int num_threads = Rcpp::as<int>(required(options, "threads"));
    const double cutoff = Rcpp::as<double>(required(options, "cutoff"));
    ScanOptions scan_options{};
    scan_options.pvalue_threshold = Rcpp::as<double>(required(options, "pvalue_threshold"));
    scan_options.df = Rcpp::as<double>(required(options, "df"));
    const char* scanned_name = swap ? "z" : "x";
    const Rcpp::NumericMatrix scanned(swap ? z : x);
    const Rcpp::NumericMatrix fixed(swap ? x : z);
    const Rcpp::CharacterVector titles = Rcpp::CharacterVector::create("y", "x", "z");
    SinkOutput output = sink_output(sink_handle);
    Storage* storage = storage_from_handle(storage_handle);
    const bool named_apart = !Rf_isNull(optional(options, "scanned_names"));
    check_matrices(y, scanned, fixed, scanned_name, swap ? "x" : "z", titles, named_apart);
    // The responses and the scanned columns of the call, read in place: a
    // cis pass is a run of each within the prepared matrices.
    MatrixColumns scan_y = columns_option(options, "response_columns", y);
    MatrixColumns scan_scanned = columns_option(options, "scanned_columns", scanned);
    scanned_names_option(options, scan_scanned);
    MatrixColumns scan_fixed = all_columns(fixed);
    const bool whole = scan_y.count == static_cast<std::size_t>(y.ncol()) &&
                       scan_scanned.count == static_cast<std::size_t>(scanned.ncol());
    // Optional: the storage's result cells are fitted to the call's, within
    // those it was made with, and keep what they held. A scan of passes of
    // many shapes then reuses one storage; cells outside a pass's ranges
    // are never read.
    const SEXP fit = optional(options, "fit_storage");
    const std::size_t cells = scan_y.count * scan_scanned.count;
    if (!Rf_isNull(fit) && Rcpp::as<bool>(fit) && cells <= storage->results.capacity())
        storage->results.resize(cells);
    check_storage(*storage, scan_y, scan_scanned, scan_fixed,
                  whole ? tfm::format("ncol(y) * ncol(%s)", scanned_name)
                        : tfm::format("the call's response columns * its %s columns",
                                      scanned_name));
    const int n = y.nrow();
    // With covariates y, x and z come centred and uncleared: the interaction
    // is formed from them, and the scan clears them of the basis for the
    // projections, the responses and predictors the basis explains as zeros.
    Rcpp::NumericMatrix cleared_y, cleared_scanned, cleared_fixed;
    if (!Rf_isNull(optional(options, "basis"))) {
        int basis_columns = 0;
        scan_options.basis = matrix_option(options, "basis", n, -1, &basis_columns);
        scan_options.basis_columns = static_cast<std::size_t>(basis_columns);
        scan_options.scanned_centred = scan_scanned.values;
        scan_options.fixed_centred = scan_fixed.values;
        scan_options.scanned_in_span = Rcpp::as<bool>(required(options, "scanned_in_span"));
        scan_options.fixed_in_span = Rcpp::as<bool>(required(options, "fixed_in_span"));
        // Clearing a column costs two passes over it per basis column, whose
        // sums run in long double at about four steps a value.
        const auto team = [&](const MatrixColumns& columns) {
            return kernel_team_size(*storage, num_threads,
                                    8.0 * static_cast<double>(columns.count) * n * basis_columns);
        };
        const auto in_span = [](bool flag) {
            return flag ? vintor::ClearedColumns::zeros : vintor::ClearedColumns::kept;
        };
        scan_y = cleared_of_basis(scan_y, scan_options, vintor::ClearedColumns::explained_zeros,
                                  team(scan_y), cleared_y);
        scan_scanned = cleared_of_basis(scan_scanned, scan_options,
                                        in_span(scan_options.scanned_in_span),
                                        team(scan_scanned), cleared_scanned);
        scan_fixed = cleared_of_basis(scan_fixed, scan_options,
                                      in_span(scan_options.fixed_in_span), team(scan_fixed),
                                      cleared_fixed);
    }
    scan_options.statistics = Rcpp::as<bool>(required(options, "statistics"));
    const SEXP exact_kernel = optional(options, "exact_kernel");
    scan_options.exact_kernel = !Rf_isNull(exact_kernel) && Rcpp::as<bool>(exact_kernel);
    const R_xlen_t responses = static_cast<R_xlen_t>(scan_y.count);
    if (scan_options.statistics) {
        scan_options.response_exponents = vector_option(options, "response_exponents", responses);
        scan_options.scanned_exponents = vector_option(
            options, "scanned_exponents", static_cast<R_xlen_t>(scan_scanned.count));
        scan_options.fixed_exponents = vector_option(options, "fixed_exponents", fixed.ncol());
    }
    // Optional: a matrix of two integer columns, per response column of the
    // call the first and the last of its scanned columns (0-based).
    const SEXP ranges = optional(options, "scanned_ranges");
    if (!Rf_isNull(ranges)) {
        if (TYPEOF(ranges) != INTSXP || !Rf_isMatrix(ranges) || Rf_ncols(ranges) != 2 ||
            Rf_nrows(ranges) != responses)
            throw Rcpp::exception(
                "scanned_ranges must be an integer matrix of two columns and a row per response "
                "column");
        scan_options.scanned_first = INTEGER(ranges);
        scan_options.scanned_last = INTEGER(ranges) + responses;
    }
    ScanTally tally;
    const SEXP edges_option = optional(options, "histogram_edges");
    Rcpp::NumericVector edges;
    if (!Rf_isNull(edges_option)) {
        edges = Rcpp::NumericVector(edges_option);
        for (R_xlen_t b = 0; b < edges.size(); ++b)
            if (!(edges[b] >= 0.0) || (b > 0 && edges[b] < edges[b - 1]))
                throw Rcpp::exception("the histogram edges must be ascending numbers from 0");
        tally.count_cells(edges.begin(), edges.size(), storage->num_threads,
                          scan_options.scanned_first, scan_options.scanned_last);
    }
    Rcpp::List statistics;
    Rcpp::DataFrame table =
        run_scan(scan_y, scan_scanned, scan_fixed, cutoff, titles, num_threads, file_only, swap,
                 storage, output, &scan_options, &tally,
                 scan_options.statistics ? &statistics : nullptr);
    const std::vector<double> counts = tally.histogram_counts();
    return Rcpp::List::create(
        Rcpp::Named("table") = table, Rcpp::Named("statistics") = statistics,
        Rcpp::Named("perfect_fits") = tally.perfect_fits, Rcpp::Named("records") = tally.records,
        Rcpp::Named("histogram") = Rcpp::NumericVector(counts.begin(), counts.end()),
        Rcpp::Named("smallest_pvalue") = tally.smallest_pvalue);
}
