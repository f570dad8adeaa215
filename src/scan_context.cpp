#include "scan_context.h"
#include "basis.h"
#include "cells.h"
#include "cutoff.h"
#include "partial_result.h"
#include "result_file.h"
#include "screen.h"
#include "conversions.h"
#include "storage.h"
#include "threads.h"

#include <R_ext/Utils.h>
#include <algorithm>
#include <cmath>

namespace {

void check_interrupt_once(void*) { R_CheckUserInterrupt(); }

void check_user_interrupt() {
    if (R_ToplevelExec(check_interrupt_once, nullptr) == FALSE)
        throw Rcpp::internal::InterruptedException();
}

const char* const write_failed =
    "writing the result file failed (disk full or I/O error); the scan stopped";

// The histogram of a call at `terms`, counting into `tally` for a team of up
// to the storage's scratch sets; `tally` holds the largest |r| of up to
// `screened` fixed columns screened together (see fixed_columns_records()),
// the histogram those of the first.
vintor::CellHistogram call_histogram(const DegreesTerms& terms, std::size_t bins, int threads,
                                     std::size_t screened, const ScanCall& call,
                                     CallTally& tally) {
    const std::size_t rows = threads > 0 ? static_cast<std::size_t>(threads) : 0;
    tally.counts.assign(2 * rows * (bins + 2), 0);
    tally.largest.assign(rows * screened, -1.0);
    tally.largest_cell.assign(rows * screened, 0);
    return vintor::CellHistogram{terms.padded_edges.data(), bins,
                                 terms.slots,               terms.slot_bins.data(),
                                 tally.counts.data(),       tally.largest.data(),
                                 tally.largest_cell.data(), call.ranges};
}

}  // namespace

void ScanTally::add(const CallTally& call) {
    const std::size_t width = counts.size();
    for (std::size_t row = 0; width > 0 && row < call.counts.size() / width; ++row)
        for (std::size_t b = 0; b < width; ++b)
            counts[b] += static_cast<double>(call.counts[row * width + b]);
    // The filtered cells are NaN cells of the histogram, told apart.
    if (width > 0) counts[width - 1] -= call.filtered;
    filtered += call.filtered;
    records += call.records;
    perfect_fits += call.perfect_fits;
    if (!std::isnan(call.smallest_pvalue) &&
        (std::isnan(smallest_pvalue) || call.smallest_pvalue < smallest_pvalue))
        smallest_pvalue = call.smallest_pvalue;
    for (const double call_df : call.df) {
        const auto at = std::lower_bound(df.begin(), df.end(), call_df);
        if (at == df.end() || *at != call_df) df.insert(at, call_df);
    }
}

std::size_t ScanContext::group_end(std::size_t first) const {
    const auto next =
        std::upper_bound(settings.group_starts.begin(), settings.group_starts.end(), first);
    return next == settings.group_starts.end() ? (settings.group_starts.empty() ? first + 1
                                                                                : fixed.count)
                                               : *next;
}

std::size_t ScanContext::group_of(std::size_t first) const {
    return static_cast<std::size_t>(
        std::lower_bound(settings.group_starts.begin(), settings.group_starts.end(), first) -
        settings.group_starts.begin());
}

namespace {

bool terms_for(const DegreesTerms& made, double df, double threshold, double tested) {
    return made.df == df && made.tested == tested &&
           (made.threshold == threshold || (std::isnan(made.threshold) && std::isnan(threshold)));
}

// Terms made by the session's earlier scans, the latest last: a scan of the
// same test, threshold and histogram as one before meets the same terms, and
// making them again (the cut-off's bisection, the histogram's edges) took
// half a millisecond on R's thread a scan, a few per cent of a small one.
// Read and written on R's thread only.
struct SessionTerms {
    CutoffKind kind;
    std::vector<double> log_edges;
    DegreesTerms terms;
};
constexpr std::size_t session_terms_kept = 16;
std::vector<SessionTerms> session_terms;

}  // namespace

const DegreesTerms& ScanContext::terms_at(double df, double threshold, double tested) {
    for (const DegreesTerms& made : terms)
        if (terms_for(made, df, threshold, tested)) return made;
    for (const SessionTerms& kept : session_terms)
        if (kept.kind == settings.cutoff_kind && kept.log_edges == log_edges &&
            terms_for(kept.terms, df, threshold, tested)) {
            terms.push_back(kept.terms);
            return terms.back();
        }
    DegreesTerms made;
    made.df = df;
    made.threshold = threshold;
    made.tested = tested;
    made.cut = settings.cutoff_kind == CutoffKind::correlation
                   ? threshold
                   // p(r) is not monotone to the last bit, so the cut-off
                   // only pre-selects, with a margin; the filter decides on
                   // each p-value.
                   : vintor::correlation_cutoff(threshold * (1 + 1e-9), df, tested);
    if (!log_edges.empty()) {
        const std::size_t bins = log_edges.size();
        made.padded_edges.resize(bins + 2, std::numeric_limits<double>::infinity());
        vintor::correlation_edges(log_edges.data(), bins, df, made.padded_edges.data(), tested);
        made.slots = vintor::histogram_slots(made.padded_edges.data(), bins);
        made.slot_bins.resize(made.slots + 1);
        vintor::fill_slot_bins(made.padded_edges.data(), bins, made.slots,
                               made.slot_bins.data());
    }
    if (session_terms.size() == session_terms_kept) session_terms.erase(session_terms.begin());
    session_terms.push_back(SessionTerms{settings.cutoff_kind, log_edges, made});
    terms.push_back(std::move(made));
    return terms.back();
}

namespace {

// What every fixed column of one call shares.
struct CallFrame {
    MatrixColumns responses;
    MatrixColumns scanned;
    const double* scanned_centred;
    bool fixed_in_span;
    double df;
    // The call's p-value threshold (NaN: every cell), with a p-value cut-off.
    double threshold;
    const DegreesTerms* terms;
    const vintor::CellHistogram* histogram;
    int threads;
};

// The model of the kernel for fixed column `fixed` of the scan.
vintor::KernelModel cell_model(const ScanContext& scan, const ScanCall& call,
                               const CallFrame& frame, std::size_t fixed) {
    if (scan.basis_columns == 0)
        return vintor::plain_model(frame.scanned.values, scan.fixed.column(fixed));
    return vintor::KernelModel{frame.scanned_centred, scan.fixed_centred + fixed * scan.fixed.rows,
                               scan.basis,            scan.basis_columns,
                               call.scanned_in_span,  frame.fixed_in_span};
}

// The records of the cells in the storage that `filter` lets through,
// appended to the scan's result and written to its sink; the call's
// smallest p-value and, for a cis call, its genes' best combinations noted.
void emit_records(ScanContext& scan, const ScanCall& call, const RecordFilter& filter,
                  CallTally& tally) {
    Storage& storage = *scan.storage;
    note_smallest_pvalue(storage, filter, tally);
    if (scan.settings.gene_tops && !call.trans)
        note_gene_tops(storage, filter, scan.gene_tops.data() + call.response_first);
    Result& result = scan.result;
    const std::size_t begin = result.size();
    filter_and_annotate_results(storage, filter, result, tally);
    tally.records += static_cast<double>(result.size() - begin);
    check_user_interrupt();
    if (scan.sink != nullptr) {
        write_records(*scan.sink, result, begin, result.size());
        if (scan.sink->failed) throw Rcpp::exception(write_failed);
    }
    if (!scan.settings.keep_table) result.clear();
}

// The filter of the records of the fixed columns from `first` of a call, at
// `df` under the cut-off `cut` (and p-value `threshold`, NaN: none); the
// caller says whose cells they are.
RecordFilter call_filter(const ScanContext& scan, const ScanCall& call, const CallFrame& frame,
                         std::size_t first, double df, double cut, double threshold) {
    const ScanSettings& settings = scan.settings;
    RecordFilter filter{};
    filter.cells = scan.storage->results.data();
    filter.histogram = frame.histogram;
    filter.responses = &frame.responses;
    filter.scanned = &frame.scanned;
    filter.scanned_centred = frame.scanned_centred;
    filter.fixed_name = scan.group_names.empty() ? scan.fixed.name(first)
                                                 : scan.group_names[scan.group_of(first)];
    filter.df = df;
    filter.cut = cut;
    filter.pvalue_threshold = threshold;
    filter.swap = settings.swap;
    filter.canonical_nan = settings.canonical_nan;
    filter.statistics = settings.statistics;
    if (settings.statistics) {
        filter.response_exponents = scan.y_exponents + call.response_first;
        filter.scanned_exponents = call.scanned_exponents;
        filter.fixed_exponent = scan.fixed_exponents[first];
    }
    filter.ranges = call.ranges;
    if (scan.gene_starts != nullptr) {
        filter.response_starts = scan.gene_starts + call.response_first;
        filter.response_ends = scan.gene_ends + call.response_first;
    }
    filter.scanned_positions = call.trans ? nullptr : call.scanned_positions;
    filter.threads = frame.threads;
    filter.test_df = settings.test_df;
    return filter;
}

// The kernel's call and the cells request of fixed column `fixed`.
CellsRequest fixed_column_request(const ScanContext& scan, const ScanCall& call,
                                  const CallFrame& frame, std::size_t fixed) {
    const ScanSettings& settings = scan.settings;
    vintor::KernelCall kernel_call{};
    kernel_call.y = frame.responses.values;
    kernel_call.n = frame.responses.rows;
    kernel_call.p = frame.responses.count;
    kernel_call.scanned = frame.scanned.values;
    kernel_call.m = frame.scanned.count;
    kernel_call.fixed_column = scan.fixed.column(fixed);
    kernel_call.model = cell_model(scan, call, frame, fixed);
    kernel_call.histogram = frame.histogram;
    // Excluded ranges leave few cells out: the screen computes all.
    const vintor::CellRanges computed = call.ranges.excluded ? vintor::CellRanges{} : call.ranges;
    return CellsRequest{kernel_call,
                        settings.cutoff_kind == CutoffKind::pvalue &&
                            !std::isnan(frame.threshold) && !settings.exact_kernel,
                        frame.terms->cut,
                        computed.first,
                        computed.last,
                        frame.threads,
                        settings.gene_tops && !call.trans};
}

// The records of `count` fixed columns from `first`, each tested alone by
// the kernel's classical test, appended to the scan's result and written to
// its sink column by column. Where the screen computes their cells, it
// takes up to the scan's screened_columns of them in one region, the first
// column's cells in the storage's results and the others' in its
// screened_results; else the kernel computes one column at a time.
void fixed_columns_records(ScanContext& scan, const ScanCall& call, const CallFrame& frame,
                           std::size_t first, std::size_t count, CallTally& tally) {
    const ScanSettings& settings = scan.settings;
    Storage& storage = *scan.storage;
    const bool by_pvalue = settings.cutoff_kind == CutoffKind::pvalue;
    const std::size_t cells = frame.responses.count * frame.scanned.count;
    const std::size_t rows = static_cast<std::size_t>(storage.num_threads);
    CellsRequest requests[vintor::max_screened_columns];
    vintor::CellHistogram histograms[vintor::max_screened_columns];
    std::vector<std::size_t> passing[vintor::max_screened_columns];
    std::vector<double> floors[vintor::max_screened_columns];
    std::vector<vintor::ResponseTopCells> top_cells[vintor::max_screened_columns];
    const bool screen = screens(fixed_column_request(scan, call, frame, first));
    const std::size_t together = screen ? settings.screened_columns : 1;
    for (std::size_t from = first; from < first + count; from += together) {
        const std::size_t columns = std::min(together, first + count - from);
        double* const later = columns > 1 ? storage.screened_results.room_for(
                                                (columns - 1) * cells, frame.threads)
                                          : nullptr;
        for (std::size_t e = 0; e < columns; ++e) {
            CellsRequest& request = requests[e];
            request = fixed_column_request(scan, call, frame, from + e);
            request.call.results = e == 0 ? storage.results.data() : later + (e - 1) * cells;
            if (frame.histogram != nullptr) {
                histograms[e] = *frame.histogram;
                histograms[e].largest = tally.largest.data() + e * rows;
                histograms[e].largest_cell = tally.largest_cell.data() + e * rows;
                request.call.histogram = &histograms[e];
            }
            if (screen && request.exact_tops) {
                gene_top_floors(scan.gene_tops.data() + call.response_first,
                                call.response_count, frame.df, floors[e]);
                top_cells[e].assign(frame.responses.count, vintor::ResponseTopCells());
                request.top_floors = floors[e].data();
                request.top_cells = top_cells[e].data();
            }
        }
        if (screen) compute_screened_cells(storage, requests, columns, passing);
        for (std::size_t e = 0; e < columns; ++e) {
            const CellsRequest& request = requests[e];
            if (!screen) compute_kernel_cells(storage, request);
            RecordFilter filter =
                call_filter(scan, call, frame, from + e, frame.df, frame.terms->cut,
                            by_pvalue ? frame.threshold : NAN);
            filter.cells = request.call.results;
            filter.histogram = request.call.histogram;
            filter.fixed_column = request.call.fixed_column;
            filter.model = request.call.model;
            filter.listed = screen ? &passing[e] : nullptr;
            filter.top_cells = screen && request.exact_tops ? top_cells[e].data() : nullptr;
            emit_records(scan, call, filter, tally);
        }
    }
}

// The screen of a group's sweep (see model_sweep()) in `buffers`: the
// squared responses for the sandwich, each thread's scratch, and for the
// sandwich the responses and their squares in single precision where the
// samples are few enough for its bound; made by the sweep's team.
void attach_screen(vintor::ModelSweep& sweep, double cut, CallBuffers& buffers) {
    const std::size_t n = sweep.model->rows(), p = sweep.p;
    const std::size_t team = static_cast<std::size_t>(sweep.team_size);
    const bool robust = sweep.model->robust();
    // Single precision halves the sandwich's five products a cell; the
    // classical screen's one or two gain less than its wider bound costs in
    // cells computed exactly (bench/HISTORY.md).
    bool single = robust && vintor::single_screen(n);
    buffers.scratch.resize(team * vintor::screen_doubles(n));
    if (robust) buffers.squared.resize(n * p);
    if (single) {
        buffers.single_responses.resize(n * p);
        buffers.single_squared.resize(n * p);
        buffers.single_scratch.resize(team * vintor::single_floats(n));
    }
    // Responses of the scale of one (prepared, then cleared) round to floats
    // without overflow; larger values leave the products to double.
    std::vector<char> in_range(p, 1);
    vintor::for_each_item(sweep.team_size, robust ? p : 0, [&](std::size_t k) {
        const double* response = sweep.responses + k * n;
        double* squared = buffers.squared.data() + k * n;
        for (std::size_t i = 0; i < n; ++i) squared[i] = response[i] * response[i];
        if (!single) return;
        float* single_response = buffers.single_responses.data() + k * n;
        float* single_squared = buffers.single_squared.data() + k * n;
        for (std::size_t i = 0; i < n; ++i) {
            in_range[k] &= std::fabs(response[i]) <= 1e6;
            single_response[i] = static_cast<float>(response[i]);
            single_squared[i] = static_cast<float>(squared[i]);
        }
    });
    single = single && std::all_of(in_range.begin(), in_range.end(), [](char ok) { return ok; });
    sweep.cut = cut;
    sweep.squared_responses = buffers.squared.data();
    sweep.screen_scratch = buffers.scratch.data();
    sweep.isa = vintor::best_kernel_isa();
    if (!single) return;
    sweep.single_responses = buffers.single_responses.data();
    sweep.single_squared = buffers.single_squared.data();
    sweep.single_scratch = buffers.single_scratch.data();
}

// The records of a group of `count` fixed columns from `first` tested by a
// GroupModel: its cells by the model's sweep, counted into the call's
// histogram rows at the group's own edges, then filtered as the kernel's
// are, each record's statistic refitted with the sweep's bits.
void group_records(ScanContext& scan, const ScanCall& call, const CallFrame& frame,
                   std::size_t first, std::size_t count, CallTally& tally) {
    const ScanSettings& settings = scan.settings;
    Storage& storage = *scan.storage;
    const std::size_t n = frame.responses.rows, p = frame.responses.count,
                      m = frame.scanned.count;
    const vintor::GroupModel model(vintor::GroupInputs{
        n, count, scan.fixed.column(first), scan.fixed_centred + first * n, scan.basis,
        scan.basis_columns, settings.model});
    const double tested = static_cast<double>(model.tested());
    const DegreesTerms& terms = scan.terms_at(model.df(), frame.threshold, tested);
    tally.df.push_back(model.df());
    vintor::CellHistogram histogram{};
    if (frame.histogram != nullptr) {
        histogram = *frame.histogram;
        histogram.edges = terms.padded_edges.data();
        histogram.slots = terms.slots;
        histogram.slot_bins = terms.slot_bins.data();
    }
    // Per cell a few passes over the rows per tested column; per scanned
    // column its side, cleared of the covariates and the group's columns.
    const double cells = static_cast<double>(p) * static_cast<double>(m);
    const int team = vintor::team_size(
        frame.threads,
        static_cast<double>(n) *
            (cells * (4.0 + 2.0 * tested) +
             static_cast<double>(m) * 8.0 * static_cast<double>(scan.basis_columns + 2 * count)));
    CallBuffers& buffers = scan.call_buffers;
    buffers.responses.resize(n * p);
    buffers.yy.resize(p);
    buffers.ee.resize(p);
    buffers.sides.resize(static_cast<std::size_t>(team) * vintor::side_run * model.side_size());
    buffers.residuals.resize(static_cast<std::size_t>(team) * n);
    const double* responses = buffers.responses.data();
    const double *yy = buffers.yy.data(), *ee = buffers.ee.data();
    model.clear_responses(frame.responses.values, p, buffers.responses.data(), buffers.yy.data(),
                          buffers.ee.data(),
                          vintor::team_size(frame.threads, 4.0 * static_cast<double>(n * p * count)));
    vintor::ModelSweep sweep{
        &model, responses, yy, ee, p, frame.scanned.values, frame.scanned_centred, m,
        storage.results.data(), call.ranges, frame.histogram != nullptr ? &histogram : nullptr,
        team, buffers.sides.data(), buffers.residuals.data()};
    const std::size_t group = scan.group_of(first);
    if (call.filtered != nullptr) {
        sweep.filtered = call.filtered + group * m;
        for (std::size_t j = 0; j < m; ++j)
            if (sweep.filtered[j] != 0)
                for (std::size_t k = 0; k < p; ++k)
                    tally.filtered += call.ranges.holds(k, static_cast<long long>(j)) ? 1.0 : 0.0;
    }
    // The screen (see model_sweep()) where records need p below a threshold
    // and no gene needs its best cell's bits.
    if (model.screens() && settings.cutoff_kind == CutoffKind::pvalue &&
        !std::isnan(frame.threshold) && !settings.exact_kernel &&
        !(settings.gene_tops && !call.trans))
        attach_screen(sweep, terms.cut, buffers);
    vintor::model_sweep(sweep);
    ModelCells model_cells(model, responses, yy, ee, frame.scanned.values, frame.scanned_centred,
                           sweep.filtered);
    RecordFilter filter = call_filter(scan, call, frame, first, model.df(), terms.cut,
                                      frame.threshold);
    filter.histogram = frame.histogram != nullptr ? &histogram : nullptr;
    filter.model_cells = &model_cells;
    filter.tested = tested;
    if (settings.statistics) filter.scanned_maf = call.scanned_maf;
    emit_records(scan, call, filter, tally);
}

}  // namespace

Rcpp::DataFrame run_call(ScanContext& scan, const ScanCall& call,
                         const Rcpp::CharacterVector& titles, bool flush,
                         Rcpp::List* statistics) {
    const ScanSettings& settings = scan.settings;
    Storage& storage = *scan.storage;
    CallFrame frame;
    frame.threads = std::min(settings.threads, storage.num_threads);
    frame.responses = scan.y;
    frame.responses.values = scan.y.column(call.response_first);
    frame.responses.first = call.response_first;
    frame.responses.count = call.response_count;
    frame.scanned = call.scanned;
    frame.scanned_centred = call.scanned.values;
    frame.fixed_in_span = false;
    for (std::size_t c = call.fixed_first; c < call.fixed_first + call.fixed_count; ++c)
        frame.fixed_in_span = frame.fixed_in_span || scan.fixed_in_span[c];
    frame.df = call.df;
    frame.threshold = call.trans ? settings.trans_cutoff : settings.cutoff;
    frame.terms = &scan.terms_at(frame.df, frame.threshold);
    const std::size_t fixed_end = call.fixed_first + call.fixed_count;
    // A column the kernel's classical test takes alone; consecutive ones are
    // screened together.
    const auto alone = [&](std::size_t c) {
        return scan.group_end(c) == c + 1 && settings.model.variance == vintor::Variance::classical &&
               !settings.model.joint && call.filtered == nullptr;
    };
    // A preparation pending in the storage's block is left to the screen
    // where the screen alone reads the call's columns (every fixed column
    // screened alone, nothing cleared of covariates); else it is completed
    // here. Records' statistics need the exponents, which the preparation
    // gives only when it is not deferred.
    if (storage.pending_columns.pending()) {
        bool screened = scan.basis_columns == 0 && !settings.statistics;
        for (std::size_t c = call.fixed_first; screened && c < fixed_end; ++c)
            screened = alone(c) && screens(fixed_column_request(scan, call, frame, c));
        if (!screened) storage.pending_columns.complete(frame.threads);
    }
    if (scan.basis_columns > 0) {
        CallBuffers::Cells<double>& cleared = scan.call_buffers.scanned;
        cleared.resize(frame.scanned.rows * frame.scanned.count);
        clear_columns(scan, frame.scanned,
                      call.scanned_in_span ? vintor::ClearedColumns::zeros
                                           : vintor::ClearedColumns::kept,
                      cleared.data());
        frame.scanned.values = cleared.data();
    }
    CallTally tally;
    vintor::CellHistogram histogram{};
    frame.histogram = nullptr;
    if (!scan.log_edges.empty()) {
        histogram = call_histogram(*frame.terms, scan.log_edges.size(), storage.num_threads,
                                   settings.screened_columns, call, tally);
        frame.histogram = &histogram;
    }
    scan.result = Result();
    if (settings.classes) scan.result.cis = call.trans ? 0 : 1;
    scan.result.has_statistics = settings.statistics;
    scan.result.has_distances = scan.gene_starts != nullptr;
    scan.result.has_test_df = settings.test_df;
    scan.result.has_maf = settings.statistics && call.scanned_maf != nullptr;
    bool kernel_columns = false;
    for (std::size_t c = call.fixed_first; c < fixed_end;) {
        if (alone(c)) {
            std::size_t end = c + 1;
            while (end < fixed_end && alone(end)) ++end;
            fixed_columns_records(scan, call, frame, c, end - c, tally);
            kernel_columns = true;
            c = end;
            continue;
        }
        const std::size_t end = scan.group_end(c);
        if (end > fixed_end)
            throw Rcpp::exception("the fixed columns of a call end within a group");
        group_records(scan, call, frame, c, end - c, tally);
        c = end;
    }
    if (kernel_columns || call.fixed_count == 0) tally.df.push_back(frame.df);
    if (scan.sink != nullptr && flush) {
        scan.sink->end_chunk();
        if (scan.sink->failed) throw Rcpp::exception(write_failed);
    }
    (call.trans ? scan.trans_tally : scan.tally).add(tally);
    Rcpp::DataFrame table = settings.keep_table ? scan.result.as_data_frame(titles)
                                                : list_data_frame(Rcpp::List());
    if (settings.keep_table && settings.statistics && statistics != nullptr)
        *statistics = scan.result.statistics_columns();
    scan.result = Result();
    return table;
}

void clear_columns(const ScanContext& scan, const MatrixColumns& centred,
                   vintor::ClearedColumns rule, double* cleared) {
    // Clearing a column costs two passes over it per basis column, whose
    // sums run in long double at about four steps a value.
    const int team = vintor::team_size(
        std::min(scan.settings.threads, scan.storage->num_threads),
        8.0 * static_cast<double>(centred.count) * static_cast<double>(centred.rows) *
            static_cast<double>(scan.basis_columns));
    vintor::clear_of_basis(centred.values, centred.rows, centred.count, scan.basis,
                           scan.basis_columns, rule, cleared, team);
}
