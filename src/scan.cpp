#include "scan.h"
#include "conversions.h"
#include "handles.h"
#include "partial_result.h"
#include "result.h"
#include "storage.h"

#include <memory>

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

}  // namespace

namespace {

// The loop shared by both scan routines; `options` and `tally` are null for
// the registered one.
Rcpp::DataFrame run_scan(Rcpp::NumericMatrix y, SEXP x, SEXP z, double threshold,
                         Rcpp::CharacterVector column_names, int num_threads, int file_only,
                         int swap, SEXP storage_handle, SEXP file_handle,
                         const ScanOptions* options, ScanTally* tally) {
    const char* scanned_name = swap ? "z" : "x";
    const char* fixed_name = swap ? "x" : "z";
    Rcpp::NumericMatrix scanned(swap ? z : x);
    Rcpp::NumericMatrix fixed(swap ? x : z);
    std::FILE* stream = stream_from_handle(file_handle);
    Storage* storage = storage_from_handle(storage_handle);
    check_scan(y, scanned, fixed, scanned_name, fixed_name, column_names, *storage);

    Result result;
    for (int c = 0; c < fixed.ncol(); ++c) {
        std::unique_ptr<PartialResult> partial(
            new PartialResult(storage, num_threads, threshold, swap));
        partial->options = options;
        partial->tally = tally;
        partial->compute(y, scanned, fixed, c);
        check_user_interrupt();
        if (stream != nullptr) {
            partial->write(stream);
            if (std::ferror(stream))
                throw Rcpp::exception(
                    "writing the result file failed (disk full or I/O error); the scan stopped");
        }
        if (!file_only) {
            result.add(partial.get());
            partial.release();
        }
    }
    if (file_only) return as_data_frame(R_NilValue);
    return result.as_data_frame(column_names);
}

// An element of the options list by name; refused when it is missing.
SEXP option(const Rcpp::List& options, const char* name) {
    const Rcpp::CharacterVector names = options.names();
    for (R_xlen_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return options[i];
    throw Rcpp::exception(tfm::format("the scan options have no element `%s`", name).c_str());
}

}  // namespace

Rcpp::DataFrame compute_and_save_results(Rcpp::NumericMatrix y, SEXP x, SEXP z, double threshold,
                                         Rcpp::CharacterVector column_names, int num_threads,
                                         int file_only, int swap, SEXP storage_handle,
                                         SEXP file_handle) {
    return run_scan(y, x, z, threshold, column_names, num_threads, file_only, swap,
                    storage_handle, file_handle, nullptr, nullptr);
}

Rcpp::List scan_with_options(Rcpp::NumericMatrix y, SEXP x, SEXP z, Rcpp::List options,
                             SEXP storage_handle, SEXP file_handle) {
    if (Rf_isNull(options.names())) throw Rcpp::exception("the scan options must be named");
    const int swap = Rcpp::as<int>(option(options, "swap"));
    const int file_only = Rcpp::as<int>(option(options, "file_only"));
    const int num_threads = Rcpp::as<int>(option(options, "threads"));
    const double cutoff = Rcpp::as<double>(option(options, "cutoff"));
    ScanOptions scan_options;
    scan_options.pvalue_threshold = Rcpp::as<double>(option(options, "pvalue_threshold"));
    ScanTally tally{0.0};
    const Rcpp::CharacterVector titles = Rcpp::CharacterVector::create("y", "x", "z");
    Rcpp::DataFrame table = run_scan(y, x, z, cutoff, titles, num_threads, file_only, swap,
                                     storage_handle, file_handle, &scan_options, &tally);
    return Rcpp::List::create(Rcpp::Named("table") = table,
                              Rcpp::Named("perfect_fits") = tally.perfect_fits);
}
