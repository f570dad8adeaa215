#ifndef VINTOR_SCAN_CONTEXT_H
#define VINTOR_SCAN_CONTEXT_H

#include <Rcpp.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "basis.h"
#include "columns.h"
#include "kernel.h"
#include "model_kernel.h"
#include "partial_result.h"
#include "result.h"
#include "storage.h"

class ResultSink;
class Storage;

// What selects a scan's records: an |r| bound (`correlation`: |r| above it;
// one that is not finite reports every cell), or a p-value threshold
// (`pvalue`: p below it, exactly; NaN reports every cell), for which an |r|
// cut-off per degrees of freedom only pre-selects.
enum class CutoffKind { correlation, pvalue };

// What holds for every call of one scan.
struct ScanSettings {
    CutoffKind cutoff_kind = CutoffKind::correlation;
    double cutoff = std::numeric_limits<double>::quiet_NaN();
    // z is scanned and x fixed; the records still name x before z.
    bool swap = false;
    // Records come back as a table, not only through the sink.
    bool keep_table = true;
    // Threads asked for (the storage's scratch sets cap them).
    int threads = 1;
    // Records carry beta, se and t.
    bool statistics = false;
    // Every cell from the kernel, also where the screen could pre-select.
    bool exact_kernel = false;
    // Every NaN p-value is R's NaN, as the result file writes it.
    bool canonical_nan = false;
    // Each call fits the storage's result cells to its own, within those the
    // storage was made with.
    bool fit_storage = false;
    // The p-value threshold of trans calls (see ScanCall::trans); its records
    // and those of the other calls (cis) carry their class.
    bool classes = false;
    double trans_cutoff = std::numeric_limits<double>::quiet_NaN();
    // The cis calls keep each response's best combination (see GeneTop).
    bool gene_tops = false;
    // The tests beyond the classical test of each fixed column alone (see
    // ModelTest), and the groups of fixed columns tested together, as the
    // first column of each (ascending from 0; empty: every column alone).
    // A group of one column under the classical test of its interaction is
    // the kernel's; every other group is a GroupModel's.
    vintor::ModelTest model;
    std::vector<std::size_t> group_starts;
    // Records carry their test's degrees of freedom (with statistics).
    bool test_df = false;
    // The most fixed columns one screen takes at once (see
    // screened_kernel()); the storage holds their result cells.
    std::size_t screened_columns = 1;
};

// What an |r| cut-off and the histogram need at one call's degrees of
// freedom; made once per value of df a scan meets.
struct DegreesTerms {
    double df;
    double threshold;
    // Coefficients tested (see test_pvalue()).
    double tested;
    // |r| pre-selection; NaN or beyond 1: every cell.
    double cut;
    // The histogram's |r| edges (bins of them, then two +inf) and slots.
    std::vector<double> padded_edges;
    std::size_t slots = 0;
    std::vector<std::uint32_t> slot_bins;
};

// Counts of one call, added to the scan's when the call has finished.
struct CallTally {
    // Reported cells whose residual is at the level of rounding.
    double perfect_fits = 0.0;
    double records = 0.0;
    // The p-value of the call's largest |r| (NaN until one is seen).
    double smallest_pvalue = std::numeric_limits<double>::quiet_NaN();
    // Per thread two rows of bins + 2 counts (see CellHistogram), and its
    // largest |r| and that cell.
    std::vector<std::uint64_t> counts;
    std::vector<double> largest;
    std::vector<std::size_t> largest_cell;
    // The residual degrees of freedom of the call's tests.
    std::vector<double> df;
    // Cells an allele filter left untested (among the NaN counts).
    double filtered = 0.0;
};

// Counts over the calls a scan has finished.
struct ScanTally {
    std::vector<double> counts;  // bins + 2: the p-value bins, p = 0, NaN
    double records = 0.0;
    double perfect_fits = 0.0;
    double smallest_pvalue = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> df;  // ascending, each once
    // Cells an allele filter left untested, counted apart from the NaN ones.
    double filtered = 0.0;

    void add(const CallTally& call);
};

// Memory of the calls of a scan, kept from call to call so that a call
// reuses pages the last one mapped: its scanned columns cleared of the
// covariates and, for its group models, the cleared
// responses (n x p, with their squared norms before and after), the team's
// sides and residuals, and the screen's squared responses, scratch and
// single-precision copies. Every element is written before it is read.
struct CallBuffers {
    template <class T>
    using Cells = std::vector<T, UninitialisedAllocator<T>>;
    Cells<double> responses, yy, ee, sides, residuals, squared, scratch;
    // A call's scanned columns cleared of the covariates (for every call).
    Cells<double> scanned;
    Cells<float> single_responses, single_squared, single_scratch;
};

// One scan, opened once: the settings, the prepared responses and fixed
// predictor (cleared of the covariate basis once, here, when there is one),
// the storage and the sink, the degrees-of-freedom terms met so far, the
// tally and the records of the current call. The matrices belong to R
// objects that the scan's handle keeps (or, for the registered scan, the
// call's arguments).
struct ScanContext {
    ScanSettings settings;
    Storage* storage = nullptr;
    ResultSink* sink = nullptr;
    // The responses and the fixed predictor the kernel reads (cleared when
    // there is a basis), and their centred, uncleared values.
    MatrixColumns y{};
    MatrixColumns fixed{};
    const double* fixed_centred = nullptr;
    std::vector<double> cleared_y, cleared_fixed;
    // An orthonormal basis of the covariates (n x basis_columns), or none.
    const double* basis = nullptr;
    std::size_t basis_columns = 0;
    // Per fixed column: whether it lies in the covariates' span.
    std::vector<bool> fixed_in_span;
    // Per group of fixed columns (see ScanSettings::group_starts) its name
    // in the records, an element of the settings the handle keeps.
    std::vector<const char*> group_names;
    // Power-of-two exponents the prepared columns were scaled by (with
    // statistics).
    const double* y_exponents = nullptr;
    const double* fixed_exponents = nullptr;
    // Upper ends of the histogram's bins in -log10 p; empty: no histogram.
    std::vector<double> log_edges;
    // Per response, where its gene starts and ends along its chromosome:
    // records of calls with scanned positions then carry their distance.
    const double* gene_starts = nullptr;
    const double* gene_ends = nullptr;
    std::vector<GeneTop> gene_tops;
    std::vector<DegreesTerms> terms;
    // The counts of every call; with classes, of the cis calls, and those of
    // the trans calls apart.
    ScanTally tally;
    ScanTally trans_tally;
    Result result;
    CallBuffers call_buffers;

    // The terms at `df` (and `tested` coefficients) under the cut-off
    // `threshold`, made on first use.
    const DegreesTerms& terms_at(double df, double threshold, double tested = 1.0);
    // The end of the group of fixed columns that starts at `first`.
    std::size_t group_end(std::size_t first) const;
    // The index of that group.
    std::size_t group_of(std::size_t first) const;
};

// One call of a scan: responses (a run of the scan's) against the scanned
// columns of `scanned` (a run of a prepared block, cleared here when the scan
// has a basis) and the fixed columns fixed_first .. fixed_first +
// fixed_count - 1. With ranges, response k is paired only with the scanned
// columns first[k] .. last[k] of the call (0-based, both ends included; none
// when first > last), or, when they are `excluded`, with all others.
struct ScanCall {
    // Residual degrees of freedom of every cell of the call.
    double df = 0.0;
    std::size_t response_first = 0;
    std::size_t response_count = 0;
    MatrixColumns scanned{};
    const double* scanned_exponents = nullptr;
    bool scanned_in_span = false;
    std::size_t fixed_first = 0;
    std::size_t fixed_count = 0;
    vintor::CellRanges ranges;
    // The call tests trans pairs, under the scan's trans threshold.
    bool trans = false;
    // Per scanned column its position along its chromosome, for the
    // distances of the records; null: the records have none (NA).
    const double* scanned_positions = nullptr;
    // Per scanned column and group of fixed columns (a column-major matrix
    // of a row per scanned column), nonzero where an allele filter leaves
    // the pairs untested; null: none. And per scanned column its minor
    // allele frequency, for the records (with statistics).
    const int* filtered = nullptr;
    const double* scanned_maf = nullptr;
};

// Runs one call: the records of every fixed column of the call, written to
// the scan's sink (flushed when `flush`) and, when the scan keeps a table,
// returned as one titled by `titles` (with its statistics in `statistics`, an empty list
// without); the call's counts join the scan's tally once it has finished.
Rcpp::DataFrame run_call(ScanContext& scan, const ScanCall& call,
                         const Rcpp::CharacterVector& titles, bool flush,
                         Rcpp::List* statistics);

// `centred` cleared of the scan's basis by `rule` into `cleared` (rows x
// count doubles), by a team sized by the work.
void clear_columns(const ScanContext& scan, const MatrixColumns& centred,
                   vintor::ClearedColumns rule, double* cleared);

#endif
