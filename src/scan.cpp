/*
 * Checks what R passes in, turns it into a scan context and a call description, and hands both to
 * run_call(). compute_and_save_results() does this in one go with a context on the stack. The
 * other path keeps the context behind a handle: open_scan() reads the settings and clears y and
 * the fixed matrix of the covariate basis once, scan_call() runs any number of column blocks
 * against them, and close_scan() returns the tallies and frees the context. The context and calls
 * hold bare pointers into R's vectors, so those must stay reachable from the handle or the
 * caller's arguments.
 */
#include "scan.h"
#include "screen.h"
#include "conversions.h"
#include "handles.h"
#include "result_file.h"
#include "scan_context.h"
#include "storage.h"

#include <memory>
#include <string>

namespace {

// A matrix without columns passes, since it has no column to name.
void check_column_names(const Rcpp::NumericMatrix& matrix, const char* what) {
    if (matrix.ncol() == 0) return;
    // Dimension names without column names fail here with Rcpp's own message.
    if (matrix_column_names(matrix).size() != matrix.ncol())
        throw Rcpp::exception(tfm::format("matrix %s has no column names", what).c_str());
}

void check_rows(std::size_t rows, std::size_t y_rows, const char* what) {
    if (rows != y_rows)
        throw Rcpp::exception(tfm::format("matrix %s has %d rows, y has %d", what,
                                          static_cast<long long>(rows),
                                          static_cast<long long>(y_rows))
                                  .c_str());
}

void check_rows(const Rcpp::NumericMatrix& matrix, int rows, const char* what) {
    check_rows(static_cast<std::size_t>(matrix.nrow()), static_cast<std::size_t>(rows), what);
}

// A storage whose result cells are not the call's response columns times
// its scanned columns (`needed` says how the message counts them), or whose
// scratch arrays are too short, is refused before the first column.
void check_storage(const Storage& storage, std::size_t responses, std::size_t rows,
                   const MatrixColumns& scanned, std::size_t fixed, const std::string& needed) {
    // Multiplied as doubles so that a huge product cannot wrap around and match by accident. The
    // count must be equal, not just large enough: 3 responses and 1000 scanned columns need 3000
    // cells, and 3001 are refused too.
    const double cells = static_cast<double>(responses) * static_cast<double>(scanned.count);
    if (static_cast<double>(storage.results.size()) != cells)
        throw Rcpp::exception(
            tfm::format("the storage holds %d result cells; this scan needs %s = %.0f",
                        static_cast<long long>(storage.results.size()), needed, cells)
                .c_str());
    // Without fixed or scanned columns there is no pair to test, so the scratch arrays are not
    // required. Otherwise they may be longer than the scan's rows, but not shorter.
    if (fixed == 0 || scanned.count == 0) return;
    if (storage.num_threads < 1)
        throw Rcpp::exception("the storage has no scratch arrays for a worker thread");
    if (storage.num_rows < rows)
        throw Rcpp::exception(
            tfm::format("the storage's scratch arrays hold %d rows; this scan needs %d",
                        static_cast<long long>(storage.num_rows), static_cast<long long>(rows))
                .c_str());
}

MatrixColumns all_columns(const Rcpp::NumericMatrix& matrix) {
    return matrix_columns(matrix, 0, matrix.ncol());
}

// An element that is present but NULL is refused like an absent one.
SEXP required(const Rcpp::List& list, const char* what, const char* name) {
    SEXP value = optional(list, name);
    if (Rf_isNull(value))
        throw Rcpp::exception(tfm::format("`%s` is missing from the %s", name, what).c_str());
    return value;
}

// A double vector element of `length` values. Doubles only: a coerced copy
// would not outlive this call.
const double* doubles(const Rcpp::List& list, const char* what, const char* name,
                      R_xlen_t length) {
    // The result points into the list's own vector and lives no longer than that does. An integer
    // vector is refused even when its values would do.
    const SEXP value = required(list, what, name);
    if (TYPEOF(value) != REALSXP || Rf_xlength(value) != length)
        throw Rcpp::exception(tfm::format("`%s` of the %s must be %d doubles", name, what,
                                          static_cast<long long>(length))
                                  .c_str());
    return REAL(value);
}

// The run `name` of a list as (first from 0, count) within `total` columns;
// all of them without it.
std::pair<std::size_t, std::size_t> column_run(const Rcpp::List& list, const char* what,
                                               const char* name, R_xlen_t total) {
    const SEXP value = optional(list, name);
    if (Rf_isNull(value)) return {0, static_cast<std::size_t>(total)};
    // NA_integer_ is the smallest int and so fails the tests for negative values. The sum is
    // formed in R_xlen_t, where two large ints cannot overflow. Of 10 columns, (4, 6) takes
    // columns 4 to 9 and passes, while (5, 6) would end at 11 and is refused; a count of 0 is
    // allowed.
    if (TYPEOF(value) != INTSXP || Rf_xlength(value) != 2 || INTEGER(value)[0] < 0 ||
        INTEGER(value)[1] < 0 ||
        static_cast<R_xlen_t>(INTEGER(value)[0]) + INTEGER(value)[1] > total)
        throw Rcpp::exception(
            tfm::format("`%s` of the %s must be two integers, the first column (from 0) "
                        "and the count of columns within the matrix's %d",
                        name, what, static_cast<long long>(total))
                .c_str());
    return {static_cast<std::size_t>(INTEGER(value)[0]),
            static_cast<std::size_t>(INTEGER(value)[1])};
}

// An absent flag is false.
bool flag(const Rcpp::List& list, const char* name) {
    const SEXP value = optional(list, name);
    return !Rf_isNull(value) && Rcpp::as<bool>(value);
}

// The names of the call's scanned columns given apart from the matrix:
// `scanned_names` (a character vector) and `scanned_name_index` (per column
// of the matrix, up to the last the call reads, the 1-based index of its
// name there). A prepared block then needs no names of its own, which would
// cost a write to every name's reference count for every block.
bool names_apart(const Rcpp::List& call, MatrixColumns& columns) {
    const SEXP names = optional(call, "scanned_names");
    const SEXP index = optional(call, "scanned_name_index");
    // False tells the caller to use the matrix's own names. Giving one of the two elements without
    // the other does not count as absent: the missing one fails the type test below.
    if (Rf_isNull(names) && Rf_isNull(index)) return false;
    if (TYPEOF(names) != STRSXP || TYPEOF(index) != INTSXP ||
        static_cast<std::size_t>(Rf_xlength(index)) < columns.first + columns.count)
        throw Rcpp::exception(
            "the call elements `scanned_names` and `scanned_name_index` must be a character "
            "vector and, per scanned column, the index of its name there");
    const int* at = INTEGER(index);
    const R_xlen_t count = Rf_xlength(names);
    // `k` counts columns of the whole matrix, not of the call's run: with first 2 and count 3 the
    // index needs at least 5 entries, and entries 2 to 4 are checked. An entry outside the run is
    // not looked at.
    for (std::size_t k = columns.first; k < columns.first + columns.count; ++k)
        if (at[k] == NA_INTEGER || at[k] < 1 || at[k] > count)
            throw Rcpp::exception(tfm::format("the call element `scanned_name_index` must lie "
                                              "between 1 and the %d scanned names",
                                              static_cast<long long>(count))
                                      .c_str());
    // Both point into the call's list, so they hold for the duration of this call.
    columns.names = names;
    columns.name_index = at;
    return true;
}

// Optional: per response column of the call the first and the last of its
// scanned columns (0-based), as a matrix of two integer columns; those a
// trans call leaves out (its cis pairs).
void scanned_ranges(const Rcpp::List& call, ScanCall& scan_call) {
    // Relies on `response_count` and `trans` being set already: the first gives the number of rows
    // to expect, the second whether the ranges are the columns to test or those to leave out.
    const SEXP ranges = optional(call, "scanned_ranges");
    if (Rf_isNull(ranges)) return;
    const R_xlen_t responses = static_cast<R_xlen_t>(scan_call.response_count);
    if (TYPEOF(ranges) != INTSXP || !Rf_isMatrix(ranges) || Rf_ncols(ranges) != 2 ||
        Rf_nrows(ranges) != responses)
        throw Rcpp::exception(
            "scanned_ranges must be an integer matrix of two columns and a row per response "
            "column");
    // R stores matrices by column, so the first columns come before the last ones. With 3
    // responses, elements 0 to 2 are the firsts and 3 to 5 the lasts.
    scan_call.ranges.first = INTEGER(ranges);
    scan_call.ranges.last = INTEGER(ranges) + responses;
    scan_call.ranges.excluded = scan_call.trans;
}

// Optional: `filtered_pairs`, a logical matrix of a row per scanned column
// of the call and a column per group of fixed columns, TRUE where an allele
// filter leaves the pair untested; and `scanned_maf`, per scanned column
// its minor allele frequency.
void allele_filter(const Rcpp::List& call, const ScanContext& scan, ScanCall& scan_call) {
    const SEXP filtered = optional(call, "filtered_pairs");
    if (!Rf_isNull(filtered)) {
        // Without groups each fixed column is a group of its own. Six fixed columns need a filter
        // of 6 columns, but with group starts 0, 2 and 4 one of 3. The count is that of the whole
        // scan, even if the call takes a run of the fixed columns.
        const std::size_t groups =
            scan.settings.group_starts.empty() ? scan.fixed.count : scan.settings.group_starts.size();
        if (TYPEOF(filtered) != LGLSXP || !Rf_isMatrix(filtered) ||
            static_cast<std::size_t>(Rf_nrows(filtered)) != scan_call.scanned.count ||
            static_cast<std::size_t>(Rf_ncols(filtered)) != groups)
            throw Rcpp::exception("filtered_pairs must be a logical matrix of a row per scanned "
                                  "column and a column per group of fixed columns");
        scan_call.filtered = LOGICAL(filtered);
    }
    if (!Rf_isNull(optional(call, "scanned_maf")))
        scan_call.scanned_maf = doubles(call, "call elements", "scanned_maf",
                                        static_cast<R_xlen_t>(scan_call.scanned.count));
}

// The covariate basis of a scan's settings, checked against its rows, with
// the fixed columns' in-span flags.
void basis_setting(const Rcpp::List& settings, ScanContext& scan, R_xlen_t fixed_columns) {
    // Needs `fixed_in_span` sized beforehand, since the flags are stored by index. Without a basis
    // those flags keep their earlier values and `basis_columns` is left as it was.
    const SEXP basis = optional(settings, "basis");
    if (Rf_isNull(basis)) return;
    if (TYPEOF(basis) != REALSXP || !Rf_isMatrix(basis) ||
        static_cast<std::size_t>(Rf_nrows(basis)) != scan.y.rows)
        throw Rcpp::exception(tfm::format("`basis` of the scan settings must be a double matrix "
                                          "of %d rows",
                                          static_cast<long long>(scan.y.rows))
                                  .c_str());
    scan.basis = REAL(basis);
    scan.basis_columns = static_cast<std::size_t>(Rf_ncols(basis));
    // Once there is a basis the flags are mandatory, one per fixed column.
    const SEXP in_span = required(settings, "scan settings", "fixed_in_span");
    if (TYPEOF(in_span) != LGLSXP || Rf_xlength(in_span) != fixed_columns)
        throw Rcpp::exception(
            "`fixed_in_span` of the scan settings must hold a flag per fixed column");
    // Compared with TRUE because R's logicals have three values; NA counts as not in the span.
    for (R_xlen_t c = 0; c < fixed_columns; ++c)
        scan.fixed_in_span[c] = LOGICAL(in_span)[c] == TRUE;
}

// y and the fixed predictor cleared of the basis once for every call: the
// responses the basis explains as zeros, and each run of fixed columns that
// shares its in-span flag by that flag (the interaction is formed from the
// centred, uncleared ones).
void clear_inputs(ScanContext& scan) {
    // Has to run after the basis and its flags are set and, in open_scan(), as the last step on
    // the inputs, because it redirects `y` and `fixed` to buffers the context owns. R's matrices
    // are not changed.
    if (scan.basis_columns == 0) return;
    scan.cleared_y.resize(scan.y.rows * scan.y.count);
    clear_columns(scan, scan.y, vintor::ClearedColumns::explained_zeros, scan.cleared_y.data());
    // From here on the scan reads the cleared copy, so the buffer must not be resized again while
    // the context lives.
    scan.y.values = scan.cleared_y.data();
    scan.cleared_fixed.resize(scan.fixed.rows * scan.fixed.count);
    // Walks over maximal runs of equal flags. Flags F F T T T F give the runs 0-1, 2-4 and 5,
    // cleared in three calls, each writing to the same column positions it read from.
    for (std::size_t first = 0; first < scan.fixed.count;) {
        std::size_t end = first + 1;
        while (end < scan.fixed.count && scan.fixed_in_span[end] == scan.fixed_in_span[first])
            ++end;
        MatrixColumns columns = scan.fixed;
        // Columns lie one after another, so column `first` starts first * rows values in. The
        // source is `fixed_centred`, which stays on the uncleared values after `fixed` is
        // redirected below.
        columns.values = scan.fixed_centred + first * scan.fixed.rows;
        columns.count = end - first;
        clear_columns(scan, columns,
                      scan.fixed_in_span[first] ? vintor::ClearedColumns::zeros
                                                : vintor::ClearedColumns::kept,
                      scan.cleared_fixed.data() + first * scan.fixed.rows);
        first = end;
    }
    scan.fixed.values = scan.cleared_fixed.data();
}

// The test of the scan's settings beyond the classical one: `variance`
// ("classical", "HC0" or "HC3"), `joint`, and the groups of fixed columns
// tested together, `group_starts` (0-based, ascending from 0) with their
// record names `group_names`; `test_df` puts each test's df in the records.
void model_settings(const Rcpp::List& settings, ScanContext& scan) {
    ScanSettings& chosen = scan.settings;
    // Without the setting the model keeps its default variance; "classical" is accepted and
    // changes nothing either.
    const SEXP variance = optional(settings, "variance");
    if (!Rf_isNull(variance)) {
        const std::string name = Rcpp::as<std::string>(variance);
        if (name == "HC0")
            chosen.model.variance = vintor::Variance::hc0;
        else if (name == "HC3")
            chosen.model.variance = vintor::Variance::hc3;
        else if (name != "classical")
            throw Rcpp::exception("`variance` of the scan settings must be \"classical\", "
                                  "\"HC0\" or \"HC3\"");
    }
    chosen.model.joint = flag(settings, "joint");
    chosen.test_df = flag(settings, "test_df");
    const SEXP starts = optional(settings, "group_starts");
    // Names without starts are not looked at. An empty `group_starts` adds no groups, which
    // allele_filter() treats like having none.
    if (Rf_isNull(starts)) return;
    const SEXP names = required(settings, "scan settings", "group_names");
    const R_xlen_t groups = Rf_xlength(starts);
    if (TYPEOF(starts) != INTSXP || TYPEOF(names) != STRSXP || Rf_xlength(names) != groups ||
        (groups > 0 && INTEGER(starts)[0] != 0))
        throw Rcpp::exception("`group_starts` of the scan settings must be integers from 0, "
                              "with a name per group in `group_names`");
    // Starts must rise strictly and stay below the number of fixed columns, so `fixed` has to be
    // set first. With 6 fixed columns 0, 2, 4 passes, while 0, 2, 2 and 0, 6 are refused.
    for (R_xlen_t g = 0; g < groups; ++g) {
        const int start = INTEGER(starts)[g];
        if (start < 0 || static_cast<std::size_t>(start) >= scan.fixed.count ||
            (g > 0 && start <= INTEGER(starts)[g - 1]))
            throw Rcpp::exception("`group_starts` of the scan settings must ascend within the "
                                  "fixed columns");
        chosen.group_starts.push_back(static_cast<std::size_t>(start));
        scan.group_names.push_back(R_CHAR(STRING_ELT(names, g)));
    }
}

// The counts and df are copied into R vectors, so the list stays valid after close_scan() deletes
// the context.
Rcpp::List tally_list(const ScanTally& tally) {
    return Rcpp::List::create(
        Rcpp::Named("counts") = Rcpp::NumericVector(tally.counts.begin(), tally.counts.end()),
        Rcpp::Named("records") = tally.records,
        Rcpp::Named("smallest_pvalue") = tally.smallest_pvalue,
        Rcpp::Named("df") = Rcpp::NumericVector(tally.df.begin(), tally.df.end()),
        Rcpp::Named("perfect_fits") = tally.perfect_fits,
        Rcpp::Named("filtered") = tally.filtered);
}

// Per response in the scan's order: list(pvalue, x, z, beta, se, tests).
Rcpp::List gene_tops_list(const std::vector<GeneTop>& tops) {
    const R_xlen_t count = static_cast<R_xlen_t>(tops.size());
    Rcpp::NumericVector pvalue(count), beta(count), se(count), tests(count);
    Rcpp::CharacterVector x(count), z(count);
    for (R_xlen_t k = 0; k < count; ++k) {
        const GeneTop& top = tops[k];
        pvalue[k] = top.pvalue;
        beta[k] = top.beta;
        se[k] = top.se;
        tests[k] = top.tests;
        // A NaN p-value marks a response without a top pair. Its name pointers are then not read,
        // and R gets NA for both names.
        x[k] = std::isnan(top.pvalue) ? Rcpp::String(NA_STRING) : Rcpp::String(top.x_name);
        z[k] = std::isnan(top.pvalue) ? Rcpp::String(NA_STRING) : Rcpp::String(top.z_name);
    }
    return Rcpp::List::create(Rcpp::Named("pvalue") = pvalue, Rcpp::Named("x") = x,
                              Rcpp::Named("z") = z, Rcpp::Named("beta") = beta,
                              Rcpp::Named("se") = se, Rcpp::Named("tests") = tests);
}

const char* const scan_settings = "scan settings";
const char* const call_elements = "call elements";

}  // namespace

// One complete scan in a single call, without covariates or a statistics list. `swap` makes z the
// scanned matrix and x the fixed one, and the error messages follow that choice. The matrices are
// the caller's arguments, so pointers into them last for the whole call.
Rcpp::DataFrame compute_and_save_results(Rcpp::NumericMatrix y, SEXP x, SEXP z, double threshold,
                                         Rcpp::CharacterVector column_names, int num_threads,
                                         int file_only, int swap, SEXP storage_handle,
                                         SEXP file_handle) {
    const char* scanned_name = swap ? "z" : "x";
    const Rcpp::NumericMatrix scanned(swap ? z : x);
    const Rcpp::NumericMatrix fixed(swap ? x : z);
    ScanContext scan;
    // A null address here means that no result file is written; it is not an error.
    scan.sink = sink_from_handle(file_handle, HandleKind::file);
    scan.storage = storage_from_handle(storage_handle);
    check_rows(scanned, y.nrow(), scanned_name);
    check_rows(fixed, y.nrow(), swap ? "x" : "z");
    check_column_names(y, "y");
    check_column_names(scanned, scanned_name);
    check_column_names(fixed, swap ? "x" : "z");
    if (column_names.size() < 3) throw Rcpp::exception("column_names must hold three titles");
    ScanCall call;
    call.scanned = all_columns(scanned);
    // Checked before any work, because the results go into cells the caller allocated: exactly one
    // per pair of a response and a scanned column.
    check_storage(*scan.storage, y.ncol(), y.nrow(), call.scanned, fixed.ncol(),
                  tfm::format("ncol(y) * ncol(%s)", scanned_name));
    scan.settings.cutoff = threshold;
    scan.settings.swap = swap != 0;
    scan.settings.keep_table = !file_only;
    scan.settings.threads = num_threads;
    scan.y = all_columns(y);
    scan.fixed = all_columns(fixed);
    // No basis is cleared in this routine, so the centred values and the fixed columns are the
    // same memory and no column is flagged as in the span.
    scan.fixed_centred = scan.fixed.values;
    scan.fixed_in_span.assign(scan.fixed.count, false);
    // The rows less 4, as for 100 rows 96. scan_call() is given its df by the caller instead.
    call.df = static_cast<int>(y.nrow()) - 4;
    call.response_count = scan.y.count;
    call.fixed_count = scan.fixed.count;
    return run_call(scan, call, column_names, false, nullptr);
}

SEXP open_scan(Rcpp::NumericMatrix y, Rcpp::NumericMatrix fixed, Rcpp::List settings,
               SEXP storage_handle, SEXP sink_handle) {
    if (Rf_isNull(settings.names())) throw Rcpp::exception("the scan settings must be named");
    // Owned by a unique_ptr until the handle takes over, so that the many checks below can throw
    // without leaking the context.
    std::unique_ptr<ScanContext> scan(new ScanContext());
    ScanSettings& chosen = scan->settings;
    chosen.cutoff_kind = CutoffKind::pvalue;
    // This cutoff is a p-value, unlike the threshold of compute_and_save_results(), which leaves
    // the cutoff kind at its default.
    chosen.cutoff = Rcpp::as<double>(required(settings, scan_settings, "pvalue_threshold"));
    chosen.swap = Rcpp::as<int>(required(settings, scan_settings, "swap")) != 0;
    chosen.keep_table = Rcpp::as<int>(required(settings, scan_settings, "file_only")) == 0;
    chosen.threads = Rcpp::as<int>(required(settings, scan_settings, "threads"));
    chosen.statistics = Rcpp::as<bool>(required(settings, scan_settings, "statistics"));
    chosen.exact_kernel = flag(settings, "exact_kernel");
    chosen.fit_storage = flag(settings, "fit_storage");
    const SEXP screened = optional(settings, "screened_columns");
    if (!Rf_isNull(screened)) {
        const int columns = Rcpp::as<int>(screened);
        // Tested as an int before the conversion to size_t, where a negative number would turn
        // into a huge one.
        if (columns < 1 || static_cast<std::size_t>(columns) > vintor::max_screened_columns)
            throw Rcpp::exception(tfm::format("`screened_columns` must lie in 1 .. %d",
                                              static_cast<int>(vintor::max_screened_columns))
                                      .c_str());
        chosen.screened_columns = static_cast<std::size_t>(columns);
    }
    chosen.canonical_nan = true;
    scan->sink = sink_from_handle(sink_handle, HandleKind::sink);
    scan->storage = storage_from_handle(storage_handle);
    const char* fixed_name = chosen.swap ? "x" : "z";
    check_rows(fixed, y.nrow(), fixed_name);
    check_column_names(y, "y");
    check_column_names(fixed, fixed_name);
    scan->y = all_columns(y);
    scan->fixed = all_columns(fixed);
    scan->fixed_centred = scan->fixed.values;
    // Sized here for basis_setting(), which writes the flags by index and leaves them false when
    // there is no basis.
    scan->fixed_in_span.assign(scan->fixed.count, false);
    basis_setting(settings, *scan, fixed.ncol());
    if (chosen.statistics) {
        // These pointers go into vectors of `settings`, which the handle keeps alive for the later
        // calls.
        scan->y_exponents = doubles(settings, scan_settings, "y_exponents", y.ncol());
        scan->fixed_exponents = doubles(settings, scan_settings, "fixed_exponents", fixed.ncol());
        // Gene positions are read for scans with statistics, and `gene_ends` becomes mandatory as
        // soon as `gene_starts` is given.
        if (!Rf_isNull(optional(settings, "gene_starts"))) {
            scan->gene_starts = doubles(settings, scan_settings, "gene_starts", y.ncol());
            scan->gene_ends = doubles(settings, scan_settings, "gene_ends", y.ncol());
        }
    }
    if (flag(settings, "gene_tops")) {
        chosen.gene_tops = true;
        // One entry per response of the whole scan, kept in the context so that successive calls
        // can add to the same entries.
        scan->gene_tops.resize(scan->y.count);
    }
    const SEXP trans_threshold = optional(settings, "trans_threshold");
    if (!Rf_isNull(trans_threshold)) {
        // A trans threshold is what turns on the two classes; scan_call() refuses a trans call
        // without it.
        chosen.classes = true;
        chosen.trans_cutoff = Rcpp::as<double>(trans_threshold);
    }
    model_settings(settings, *scan);
    const SEXP edges = optional(settings, "histogram_edges");
    if (!Rf_isNull(edges)) {
        const Rcpp::NumericVector log_edges(edges);
        // Written as !(edge >= 0) so that NaN is refused as well. Equal neighbours pass, falling
        // ones do not.
        for (R_xlen_t b = 0; b < log_edges.size(); ++b)
            if (!(log_edges[b] >= 0.0) || (b > 0 && log_edges[b] < log_edges[b - 1]))
                throw Rcpp::exception("the histogram edges must be ascending numbers from 0");
        scan->log_edges.assign(log_edges.begin(), log_edges.end());
        // Two more counts than edges: 3 edges get 5. The trans tally starts as a copy, so both
        // have the same shape and begin at zero.
        scan->tally.counts.assign(scan->log_edges.size() + 2, 0.0);
        scan->trans_tally.counts = scan->tally.counts;
    }
    clear_inputs(*scan);
    // The handle keeps what the scan reads: the matrices and the handles of
    // its storage and sink, looked up again by every call.
    const Rcpp::List kept = Rcpp::List::create(y, fixed, settings, storage_handle, sink_handle);
    // The context is released after the handle exists. If making the handle throws, the unique_ptr
    // still owns the context and frees it.
    SEXP handle = make_owning_handle(scan.get(), HandleKind::scan, kept);
    scan.release();
    return handle;
}

Rcpp::List scan_call(SEXP scan_handle, SEXP scanned_sexp, Rcpp::List call) {
    ScanContext* scan = scan_from_handle(scan_handle);
    if (scan == nullptr) throw Rcpp::exception("the scan is closed");
    if (Rf_isNull(call.names()) && call.size() > 0)
        throw Rcpp::exception("the call elements must be named");
    // The list open_scan() stored in the handle: y, fixed, settings, storage handle, sink handle,
    // so 3 and 4 are the last two.
    const Rcpp::List kept(R_ExternalPtrProtected(scan_handle));
    // Freed storages and closed sinks are refused, not written to.
    scan->storage = storage_from_handle(kept[3]);
    scan->sink = sink_from_handle(kept[4], HandleKind::sink);
    const ScanSettings& settings = scan->settings;
    const char* scanned_name = settings.swap ? "z" : "x";
    // Either an R matrix or a block held by a storage; `is_matrix` tells which, and the two differ
    // below in where names come from.
    const ColumnBlock scanned = column_block(scanned_sexp, true);
    check_rows(scanned.rows, scan->y.rows, scanned_name);
    ScanCall scan_call;
    scan_call.df = Rcpp::as<double>(required(call, call_elements, "df"));
    const auto responses = column_run(call, call_elements, "response_columns", scan->y.count);
    scan_call.response_first = responses.first;
    scan_call.response_count = responses.second;
    const auto columns = column_run(call, call_elements, "scanned_columns",
                                    static_cast<R_xlen_t>(scanned.columns));
    // A matrix run brings its column names along. A block has none, so its names are R's NULL for
    // now and the pointer is moved by hand: with 200 rows and first column 10 it starts at value
    // 2000.
    scan_call.scanned = scanned.is_matrix
                            ? matrix_columns(Rcpp::NumericMatrix(scanned_sexp), columns.first,
                                             columns.second)
                            : MatrixColumns{scanned.values + columns.first * scanned.rows,
                                            scanned.rows, columns.second, R_NilValue,
                                            columns.first};
    // Names given apart take precedence, even for a matrix. Without them a matrix must have its
    // own, and a block is refused because its records could not be named.
    if (!names_apart(call, scan_call.scanned)) {
        if (!scanned.is_matrix)
            throw Rcpp::exception("a call on a storage's block needs `scanned_names`");
        check_column_names(Rcpp::NumericMatrix(scanned_sexp), scanned_name);
    }
    const auto fixed = column_run(call, call_elements, "fixed_columns", scan->fixed.count);
    scan_call.fixed_first = fixed.first;
    scan_call.fixed_count = fixed.second;
    scan_call.scanned_in_span = flag(call, "scanned_in_span");
    // Must be set before scanned_ranges(), which reads it to decide whether the ranges are
    // excluded.
    scan_call.trans = flag(call, "trans");
    if (scan_call.trans && !settings.classes)
        throw Rcpp::exception("a trans call needs a scan with a trans threshold");
    // Holds one value per column of the call's run, so element 0 belongs to the run's first
    // column. `scanned_name_index`, by contrast, is counted from the matrix's first column.
    if (settings.statistics)
        scan_call.scanned_exponents = doubles(call, call_elements, "scanned_exponents",
                                              static_cast<R_xlen_t>(columns.second));
    // Positions are of use only against gene positions; without those the element is ignored, not
    // refused.
    if (scan->gene_starts != nullptr && !Rf_isNull(optional(call, "scanned_positions")))
        scan_call.scanned_positions = doubles(call, call_elements, "scanned_positions",
                                              static_cast<R_xlen_t>(columns.second));
    scanned_ranges(call, scan_call);
    allele_filter(call, *scan, scan_call);
    // The storage's result cells are fitted to the call's, within those it
    // was made with, and keep what they held: a scan of calls of many shapes
    // reuses one storage, and cells outside a call's ranges are never read.
    Storage& storage = *scan->storage;
    const std::size_t cells = scan_call.response_count * scan_call.scanned.count;
    // Resizing within the capacity does not move the cells. A storage made with 1000 cells shrinks
    // to 300 for one call and grows back to 800 for the next. A call that needs more than the
    // capacity leaves the size alone and is refused by check_storage() below.
    if (settings.fit_storage && cells <= storage.results.capacity()) storage.results.resize(cells);
    // Uses no more threads than both the scan's settings and the storage allow.
    fault_in(storage.results, storage.results_faulted,
             std::min(settings.threads, storage.num_threads));
    // Chooses the wording of the error message and nothing else: the matrix's own dimensions
    // describe the need only when the call covers all responses and scanned columns.
    const bool whole = scan_call.response_count == scan->y.count &&
                       scan_call.scanned.count == scanned.columns;
    // Has to follow the resize, since it demands an exact match and would refuse a storage that
    // was just about to be fitted.
    check_storage(storage, scan_call.response_count, scan->y.rows, scan_call.scanned,
                  scan_call.fixed_count,
                  whole ? tfm::format("ncol(y) * ncol(%s)", scanned_name)
                        : tfm::format("the call's response columns * its %s columns",
                                      scanned_name));
    // Filled in by run_call() through the pointer and returned beside the table.
    Rcpp::List statistics;
    const Rcpp::DataFrame table =
        run_call(*scan, scan_call, Rcpp::CharacterVector::create("y", "x", "z"), true,
                 &statistics);
    return Rcpp::List::create(Rcpp::Named("table") = table,
                              Rcpp::Named("statistics") = statistics);
}

// Closing a scan again finds a null address and returns NULL, whereas scan_call() treats a closed
// scan as an error. The first close is the one that yields the tallies.
SEXP close_scan(SEXP scan_handle) {
    ScanContext* scan = scan_from_handle(scan_handle);
    if (scan == nullptr) return R_NilValue;
    // The R lists are built before anything is torn down, because they read from the context.
    // "trans" and "genes" are added for scans that have classes or gene tops, so callers look them
    // up by name.
    Rcpp::List tally = tally_list(scan->tally);
    if (scan->settings.classes) tally.push_back(tally_list(scan->trans_tally), "trans");
    if (scan->settings.gene_tops) tally.push_back(gene_tops_list(scan->gene_tops), "genes");
    // The context is unregistered and the handle cleared before the delete, so neither can lead to
    // freed memory. Dropping the protected list lets R collect the matrices and settings even
    // while the handle itself is still held.
    unregister_handle(scan);
    R_ClearExternalPtr(scan_handle);
    R_SetExternalPtrProtected(scan_handle, R_NilValue);
    delete scan;
    return tally;
}
