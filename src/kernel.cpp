// refit_cell must round exactly as the kernel's passes do: src/Makevars
// builds this file without contraction into fused multiply-adds.

#include "kernel.h"
#include "kernel_share.h"
#include "threads.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vintor {

void find_response_top_cells(const double* results, std::size_t p, std::size_t k,
                             std::size_t begin, std::size_t end, ResponseTopCells& found) {
    // Running values of their own, which the results cannot alias.
    std::size_t tests = 0;
    double largest = -1.0;
    for (std::size_t j = begin; j < end; ++j) {
        const double r = std::fabs(results[k + j * p]);
        tests += !std::isnan(r);
        largest = r > largest ? r : largest;
    }
    found.tests = static_cast<double>(tests);
    found.cells.clear();
    if (largest < 0.0) return;
    const double least = largest - response_top_slack;
    for (std::size_t j = begin; j < end; ++j) {
        const double r = results[k + j * p];
        if (std::fabs(r) >= least || is_near_exact(r)) found.cells.push_back(k + j * p);
    }
}

double dot_product(const double* a, const double* b, std::size_t n) {
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) sum += a[j] * b[j];
    return sum;
}

namespace {

// v -= (v . basis / basis_norm2) * basis
void project_off(double* v, const double* basis, double basis_norm2, std::size_t n) {
    const double coefficient = dot_product(v, basis, n) / basis_norm2;
    for (std::size_t j = 0; j < n; ++j) v[j] -= coefficient * basis[j];
}

}  // namespace

KernelModel plain_model(const double* scanned, const double* fixed_column) {
    return KernelModel{scanned, fixed_column, nullptr, 0, false, false};
}

CellFit refit_cell(const double* response, const double* s, const double* s_centred,
                   const double* f, const KernelModel& model, std::size_t n, double* E,
                   double* F, double* G) {
    const double infinity = std::numeric_limits<double>::infinity();
    const double ss = model.scanned_in_span ? infinity : dot_product(s, s, n);
    for (std::size_t j = 0; j < n; ++j) F[j] = f[j];
    for (std::size_t j = 0; j < n; ++j) G[j] = s_centred[j] * model.fixed_centred[j];
    double total = 0.0;
    for (std::size_t j = 0; j < n; ++j) total += G[j];
    const double mean = total / static_cast<double>(n);
    for (std::size_t j = 0; j < n; ++j) G[j] -= mean;
    project_off(F, s, ss, n);
    const double ff = model.fixed_in_span ? infinity : dot_product(F, F, n);
    for (std::size_t l = 0; l < model.basis_columns; ++l)
        project_off(G, model.basis + l * n, 1.0, n);
    project_off(G, s, ss, n);
    project_off(G, F, ff, n);
    CellFit fit;
    fit.gg = dot_product(G, G, n);
    for (std::size_t j = 0; j < n; ++j) E[j] = response[j];
    fit.yy = dot_product(E, E, n);
    project_off(E, s, ss, n);
    project_off(E, F, ff, n);
    fit.ee = dot_product(E, E, n);
    fit.ge = dot_product(G, E, n);
    project_off(E, G, fit.gg, n);
    fit.rss = dot_product(E, E, n);
    return fit;
}

namespace {

typedef void (*ShareFunction)(const KernelShare&);

ShareFunction share_function(KernelIsa isa) {
    return VINTOR_FOR_ISA(isa, scan_share_portable, scan_share_avx2, scan_share_avx512);
}

}  // namespace

double fixed_column_norm(const double* fixed_column, std::size_t n) {
    return std::sqrt(dot_product(fixed_column, fixed_column, n));
}

namespace {

// A share of the fixed column on scratch set `set`; the caller names its
// responses, scanned columns, results and run.
KernelShare scratch_share(std::size_t n, const double* fixed_column, double fixed_norm,
                          const KernelModel& model, const KernelScratch& scratch, int set,
                          std::size_t block_columns) {
    KernelShare share;
    share.n = n;
    share.fixed_column = fixed_column;
    share.fixed_norm = fixed_norm;
    share.model = model;
    share.response = scratch.response[set];
    share.fixed = scratch.fixed[set];
    share.interaction = scratch.interaction[set];
    share.capacity = scratch.capacity;
    share.block_columns = block_columns;
    return share;
}

}  // namespace

void kernel_cells(const KernelCall& call, const ColumnCells& cells) {
    // A column's cells have the same bits in any company: every cell is its
    // own lane, and its sums run over its own rows only.
    const std::size_t n = call.n;
    KernelModel column_model = call.model;
    column_model.scanned_centred = call.model.scanned_centred + cells.column * n;
    KernelShare share = scratch_share(n, call.fixed_column, cells.fixed_norm, column_model,
                                      call.scratch, cells.set, 0);
    share.scanned = call.scanned + cells.column * n;
    share.begin = 0;
    share.end = 1;
    const ShareFunction run_share = share_function(cells.isa);
    double chunk_cells[kernel_cells_chunk];
    for (std::size_t first = 0; first < cells.count; first += kernel_cells_chunk) {
        const std::size_t chunk = std::min(kernel_cells_chunk, cells.count - first);
        for (std::size_t c = 0; c < chunk; ++c) {
            const double* response = call.y + cells.responses[first + c] * n;
            std::copy(response, response + n, cells.gathered + c * n);
        }
        share.y = cells.gathered;
        share.p = chunk;
        share.results = chunk_cells;
        run_share(share);
        for (std::size_t c = 0; c < chunk; ++c)
            call.results[cells.responses[first + c] + cells.column * call.p] = chunk_cells[c];
    }
}

std::size_t histogram_slots(const double* edges, std::size_t bins) {
    double spacing = 1.0;
    for (std::size_t b = 1; b < bins && edges[b] < 0.5; ++b)
        if (edges[b] > edges[b - 1]) spacing = std::min(spacing, edges[b] - edges[b - 1]);
    std::size_t slots = 4096;
    while (slots < 65536 && static_cast<double>(slots) * spacing < 1.0) slots *= 2;
    return slots;
}

void fill_slot_bins(const double* edges, std::size_t bins, std::size_t slots,
                    std::uint32_t* slot_bins) {
    for (std::size_t slot = 0; slot <= slots; ++slot) {
        const double lowest = static_cast<double>(slot) / static_cast<double>(slots);
        slot_bins[slot] =
            static_cast<std::uint32_t>(std::upper_bound(edges, edges + bins, lowest) - edges);
    }
}

// Adds the cells of scanned columns [begin, end) to thread t's rows of the
// histogram. Bins of p-values are finest where |r| is small, and most cells
// are there: one step from the slot's bin finds almost every cell's bin
// without a branch to mispredict.
void count_histogram_cells(const double* results, std::size_t p, std::size_t begin,
                           std::size_t end, const CellHistogram& histogram, int t,
                           std::size_t first_response, std::size_t end_response) {
    const std::size_t width = histogram.bins + 2;
    std::uint64_t* const rows[2] = {
        histogram.counts + static_cast<std::size_t>(t) * 2 * width,
        histogram.counts + (static_cast<std::size_t>(t) * 2 + 1) * width};
    const double* edges = histogram.edges;
    const double scale = static_cast<double>(histogram.slots);
    double largest = -1.0;
    std::uint64_t nan_cells = 0;
    std::size_t largest_cell = 0;
    // Column by column, so that a response's range is a comparison, not a
    // division of the cell's index.
    for (std::size_t j = begin; j < end; ++j) {
        const long long column = static_cast<long long>(j);
        for (std::size_t k = first_response; k < end_response; ++k) {
            if (!histogram.ranges.holds(k, column)) continue;
            const std::size_t cell = j * p + k;
            const double r = std::fabs(results[cell]);
            if (std::isnan(r)) {
                ++nan_cells;
                continue;
            }
            if (r > largest) {
                largest = r;
                largest_cell = cell;
            }
            const double scaled = r * scale;
            const std::size_t slot =
                scaled < scale ? static_cast<std::size_t>(scaled) : histogram.slots;
            std::size_t bin = histogram.slot_bins[slot];
            bin += edges[bin] <= r;
            while (edges[bin] <= r) ++bin;
            ++rows[cell & 1][bin];
        }
    }
    rows[0][histogram.bins + 1] += nan_cells;
    histogram.largest[t] = largest;
    histogram.largest_cell[t] = largest_cell;
}

void count_run_cells(const double* results, std::size_t p, std::size_t begin, std::size_t end,
                     const CellHistogram& histogram, int t, RunLargest& largest) {
    count_histogram_cells(results, p, begin, end, histogram, t, 0, p);
    const double value = histogram.largest[t];
    const std::size_t cell = histogram.largest_cell[t];
    if (value > largest.value || (value == largest.value && cell < largest.cell)) {
        largest.value = value;
        largest.cell = cell;
    }
}

void interaction_kernel(const KernelCall& call, const KernelTuning& tuning) {
    const ShareFunction run_share = share_function(tuning.isa);
    const double fixed_norm = fixed_column_norm(call.fixed_column, call.n);
    const CellHistogram* const histogram = call.histogram;
    // Runs of scanned columns go to whichever thread is free, a few per
    // thread, so that a thread the machine holds back delays the region by
    // one run at most; a run of a tile's 64 columns or more costs the share
    // nothing more than one long share, and runs of whole groups of 8 keep
    // every share in full vector tiles.
    const std::size_t m = call.m;
    const std::size_t team = static_cast<std::size_t>(call.team_size);
    const std::size_t run =
        std::max<std::size_t>(8, std::min<std::size_t>(64, m / (4 * team)) / 8 * 8);
    WorkQueue runs((m + run - 1) / run);
    run_team(call.team_size, [&](int t) {
        KernelShare share = scratch_share(call.n, call.fixed_column, fixed_norm, call.model,
                                          call.scratch, t, tuning.block_columns);
        share.y = call.y;
        share.p = call.p;
        share.scanned = call.scanned;
        share.results = call.results;
        RunLargest largest;
        for (std::size_t at; runs.take(at);) {
            share.begin = at * run;
            share.end = std::min(share.begin + run, m);
            run_share(share);
            if (histogram != nullptr)
                count_run_cells(call.results, call.p, share.begin, share.end, *histogram, t,
                                largest);
        }
        if (histogram != nullptr) largest.store(*histogram, t);
    });
}

void interaction_kernel(const KernelCall& call) {
    // The CPU does not change during a session.
    static const KernelTuning tuning{best_kernel_isa(), 0};
    interaction_kernel(call, tuning);
}

}  // namespace vintor
