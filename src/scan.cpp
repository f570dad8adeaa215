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

// Everything the kernel and the filter would otherwise read or write out of
// bounds is refused here, before the first column.
void check_scan(const Rcpp::NumericMatrix& y, const Rcpp::NumericMatrix& scanned,
                const Rcpp::NumericMatrix& fixed, const char* scanned_name,
                const char* fixed_name, const Rcpp::CharacterVector& column_names,
                const Storage& storage) {
    const int n = y.nrow();
    check_rows(scanned, n, scanned_name);
    check_rows(fixed, n, fixed_name);
    check_column_names(y, "y");
    check_column_names(scanned, scanned_name);
    check_column_names(fixed, fixed_name);
    if (column_names.size() < 3) throw Rcpp::exception("column_names must hold three titles");
    const double cells = static_cast<double>(y.ncol()) * static_cast<double>(scanned.ncol());
    if (static_cast<double>(storage.results.size()) != cells)
        throw Rcpp::exception(
            tfm::format("the storage holds %d result cells; this scan needs ncol(y) * ncol(%s) = %.0f",
                        static_cast<long long>(storage.results.size()), scanned_name, cells)
                .c_str());
    const bool has_work = fixed.ncol() > 0 && scanned.ncol() > 0;
    if (!has_work) return;
    if (storage.num_threads < 1)
        throw Rcpp::exception("the storage has no scratch arrays for a worker thread");
    if (storage.num_rows < static_cast<std::size_t>(n))
        throw Rcpp::exception(
            tfm::format("the storage's scratch arrays hold %d rows; this scan needs %d",
                        static_cast<long long>(storage.num_rows), n)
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

// The loop shared by both scan routines; `options` and `tally` are null for
// the registered one, which writes through a file handle, the package's own
// through a sink handle. With `statistics` (not null) the records' beta, se
// and t columns are filled in too.
template <class Output>
Rcpp::DataFrame run_scan(Rcpp::NumericMatrix y, SEXP x, SEXP z, double threshold,
                         Rcpp::CharacterVector column_names, int num_threads, int file_only,
                         int swap, SEXP storage_handle, SEXP file_handle,
                         Output (*output_of)(SEXP), const ScanOptions* options,
                         ScanTally* tally, Rcpp::List* statistics = nullptr) {
    const char* scanned_name = swap ? "z" : "x";
    const char* fixed_name = swap ? "x" : "z";
    Rcpp::NumericMatrix scanned(swap ? z : x);
    Rcpp::NumericMatrix fixed(swap ? x : z);
    Output output = output_of(file_handle);
    Storage* storage = storage_from_handle(storage_handle);
    check_scan(y, scanned, fixed, scanned_name, fixed_name, column_names, *storage);

    Result result;
    storage->scanned_products_kept = false;
    for (int c = 0; c < fixed.ncol(); ++c) {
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

// `centred` cleared of the scan's covariate basis, by `rule`, in a new
// matrix with the same dimension names.
Rcpp::NumericMatrix cleared_of_basis(const Rcpp::NumericMatrix& centred, const ScanOptions& options,
                                     vintor::ClearedColumns rule, int team_size) {
    Rcpp::NumericMatrix cleared(Rcpp::no_init(centred.nrow(), centred.ncol()));
    cleared.attr("dimnames") = centred.attr("dimnames");
    vintor::clear_of_basis(centred.begin(), centred.nrow(), centred.ncol(), options.basis,
                           options.basis_columns, rule, cleared.begin(), team_size);
    return cleared;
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
    return run_scan(y, x, z, threshold, column_names, num_threads, file_only, swap,
                    storage_handle, file_handle, stream_output, nullptr, nullptr);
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
    const Rcpp::NumericMatrix scanned(swap ? z : x);
    const Rcpp::NumericMatrix fixed(swap ? x : z);
    const int n = y.nrow();
    // With covariates y, x and z come centred and uncleared: the interaction
    // is formed from them, and the scan clears them of the basis for the
    // projections, the responses and predictors the basis explains as zeros.
    Rcpp::NumericMatrix scan_y = y, scan_scanned = scanned, scan_fixed = fixed;
    if (!Rf_isNull(optional(options, "basis"))) {
        check_rows(scanned, n, swap ? "z" : "x");
        check_rows(fixed, n, swap ? "x" : "z");
        int basis_columns = 0;
        scan_options.basis = matrix_option(options, "basis", n, -1, &basis_columns);
        scan_options.basis_columns = static_cast<std::size_t>(basis_columns);
        scan_options.scanned_centred = scanned.begin();
        scan_options.fixed_centred = fixed.begin();
        scan_options.scanned_in_span = Rcpp::as<bool>(required(options, "scanned_in_span"));
        scan_options.fixed_in_span = Rcpp::as<bool>(required(options, "fixed_in_span"));
        const int team = kernel_team_size(*storage_from_handle(storage_handle), num_threads);
        const auto in_span = [](bool flag) {
            return flag ? vintor::ClearedColumns::zeros : vintor::ClearedColumns::kept;
        };
        scan_y = cleared_of_basis(y, scan_options, vintor::ClearedColumns::explained_zeros, team);
        scan_scanned =
            cleared_of_basis(scanned, scan_options, in_span(scan_options.scanned_in_span), team);
        scan_fixed =
            cleared_of_basis(fixed, scan_options, in_span(scan_options.fixed_in_span), team);
    }
    scan_options.statistics = Rcpp::as<bool>(required(options, "statistics"));
    const SEXP exact_kernel = optional(options, "exact_kernel");
    scan_options.exact_kernel = !Rf_isNull(exact_kernel) && Rcpp::as<bool>(exact_kernel);
    if (scan_options.statistics) {
        scan_options.response_exponents = vector_option(options, "response_exponents", y.ncol());
        scan_options.scanned_exponents = vector_option(options, "scanned_exponents", scanned.ncol());
        scan_options.fixed_exponents = vector_option(options, "fixed_exponents", fixed.ncol());
    }
    // Optional: an ncol(y) x 2 integer matrix of the first and the last
    // scanned column (0-based) of each response column.
    const SEXP ranges = optional(options, "scanned_ranges");
    if (!Rf_isNull(ranges)) {
        if (TYPEOF(ranges) != INTSXP || !Rf_isMatrix(ranges) || Rf_ncols(ranges) != 2 ||
            Rf_nrows(ranges) != y.ncol())
            throw Rcpp::exception(
                "scanned_ranges must be an integer matrix of two columns and a row per response "
                "column");
        scan_options.scanned_first = INTEGER(ranges);
        scan_options.scanned_last = INTEGER(ranges) + y.ncol();
    }
    ScanTally tally;
    const SEXP edges_option = optional(options, "histogram_edges");
    Rcpp::NumericVector edges;
    if (!Rf_isNull(edges_option)) {
        edges = Rcpp::NumericVector(edges_option);
        for (R_xlen_t b = 0; b < edges.size(); ++b)
            if (!(edges[b] >= 0.0) || (b > 0 && edges[b] < edges[b - 1]))
                throw Rcpp::exception("the histogram edges must be ascending numbers from 0");
        tally.count_cells(edges.begin(), edges.size(),
                          storage_from_handle(storage_handle)->num_threads,
                          scan_options.scanned_first, scan_options.scanned_last);
    }
    const Rcpp::CharacterVector titles = Rcpp::CharacterVector::create("y", "x", "z");
    Rcpp::List statistics;
    Rcpp::DataFrame table =
        run_scan(scan_y, swap ? scan_fixed : scan_scanned, swap ? scan_scanned : scan_fixed,
                 cutoff, titles, num_threads, file_only, swap, storage_handle,
                 sink_handle, sink_output, &scan_options, &tally,
                 scan_options.statistics ? &statistics : nullptr);
    const std::vector<double> counts = tally.histogram_counts();
    return Rcpp::List::create(
        Rcpp::Named("table") = table, Rcpp::Named("statistics") = statistics,
        Rcpp::Named("perfect_fits") = tally.perfect_fits, Rcpp::Named("records") = tally.records,
        Rcpp::Named("histogram") = Rcpp::NumericVector(counts.begin(), counts.end()),
        Rcpp::Named("smallest_pvalue") = tally.smallest_pvalue);
}
