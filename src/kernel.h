#ifndef VINTOR_KERNEL_H
#define VINTOR_KERNEL_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "isa.h"

namespace vintor {

// Per-thread scratch of one scan: entry t of each array belongs to thread t
// of the parallel region and holds `capacity` doubles.
struct KernelScratch {
    double* const* response;
    double* const* fixed;
    double* const* interaction;
    std::size_t capacity;
    int num_sets;
};

// How a thread arranges its work; none of it changes a cell's bits.
struct KernelTuning {
    KernelIsa isa;
    // Response columns per cache block; 0 sizes blocks from the scratch
    // capacity and a budget that keeps a block in a core's L2 cache.
    std::size_t block_columns;
};

// What the cells are cleared of beyond the scanned and the fixed column,
// in scans with covariates. The scanned and fixed columns the kernel is
// given are then cleared of the covariates (and the responses too); the
// interaction is formed from their centred, uncleared versions (the product
// of cleared columns is not the cleared product), centred, cleared of each
// column of the orthonormal `basis` in turn, then of the cleared scanned and
// fixed columns. A predictor in the covariates' span is given cleared to
// zeros and flagged: it is not projected off, as lm() drops it.
struct KernelModel {
    const double* scanned_centred;  // m columns beside `scanned`
    const double* fixed_centred;    // n doubles beside `fixed_column`
    const double* basis;            // n x basis_columns
    std::size_t basis_columns;
    bool scanned_in_span;  // every scanned column of the call
    bool fixed_in_span;
};

// The cells of a call that count, per response k and scanned column j: all
// (`first` null); those with first[k] <= j <= last[k]; or, `excluded`, all
// others (a trans call of a scan whose cis pairs another call tests).
struct CellRanges {
    const int* first = nullptr;
    const int* last = nullptr;
    bool excluded = false;

    bool holds(std::size_t k, long long j) const {
        return first == nullptr || ((j >= first[k] && j <= last[k]) != excluded);
    }
    // The run of scanned columns [begin, end) of `m` that response k holds,
    // for ranges that are not excluded.
    std::size_t begin(std::size_t k) const {
        return first == nullptr ? 0 : static_cast<std::size_t>(std::max(first[k], 0));
    }
    std::size_t end(std::size_t k, std::size_t m) const {
        if (first == nullptr) return m;
        return first[k] > last[k] ? begin(k)
                                  : std::min(m, static_cast<std::size_t>(last[k]) + 1);
    }
};

// Cells whose |r| lies this close below the largest of their response's are
// near-ties for its smallest p-value, which p(r) does not order to the last
// bit: each gets its own p-value.
constexpr double response_top_slack = 1e-9;

// Below this 1 - r^2 has lost more than a millionth of its relative
// accuracy to cancellation, and the statistic comes from the residual.
constexpr double near_exact_fit = 1e-6;

// Inline for the loops over cells; its callers are built rounding as
// written (src/Makevars), so that every file draws the line at one r.
inline bool is_near_exact(double r) { return 1.0 - r * r < near_exact_fit; }

// The cells of one response that may hold its smallest p-value: those
// within response_top_slack of its largest |r|, and the near-exact fits,
// ascending; and its count of cells with a value.
struct ResponseTopCells {
    double tests = 0.0;
    std::vector<std::size_t> cells;
};

// The top cells of response k over scanned columns [begin, end) of
// `results` (p responses a column), as indices of `results`.
void find_response_top_cells(const double* results, std::size_t p, std::size_t k,
                             std::size_t begin, std::size_t end, ResponseTopCells& found);

// Counts of a kernel call's cells by bin of |r| (bins of p-values whose
// edges the caller turned into edges of |r| at the scan's degrees of
// freedom): bin b < bins holds the cells with edges[b - 1] <= |r| <
// edges[b] (edges[-1] standing for 0), bin `bins` those with |r| >=
// edges[bins - 1], bin bins + 1 the NaN cells. Thread t adds to rows 2t and
// 2t + 1 of `counts` (rows of bins + 2; two, so that cells in one bin do not
// wait on each other's additions) and keeps its largest |r| and that cell's
// index in largest[t] and largest_cell[t] (-1 and 0 when it has no cell with
// a value), so that nothing is shared within the region.
struct CellHistogram {
    // bins edges, then two +inf.
    const double* edges;
    std::size_t bins;
    // For each of slots + 1 slots of |r| in [0, 1], the bin of the slot's
    // lowest |r|: a cell's bin is found from its slot in a step, rarely more.
    std::size_t slots;
    const std::uint32_t* slot_bins;
    std::uint64_t* counts;
    double* largest;
    std::size_t* largest_cell;
    // The cells counted.
    CellRanges ranges;
};

// The slots for `bins` ascending `edges`: a power of two, so fine that most
// slots below |r| = 0.5, where the cells are, hold at most one edge.
std::size_t histogram_slots(const double* edges, std::size_t bins);

// slot_bins for `edges`, slots + 1 entries.
void fill_slot_bins(const double* edges, std::size_t bins, std::size_t slots,
                    std::uint32_t* slot_bins);

// The model of a scan without covariates.
KernelModel plain_model(const double* scanned, const double* fixed_column);

// The cells of one fixed predictor column (see interaction_kernel()).
// Matrices are column-major with n rows; `fixed_column` points at n doubles.
struct KernelCall {
    const double* y;            // n x p responses
    std::size_t n;
    std::size_t p;
    const double* scanned;      // n x m scanned columns
    std::size_t m;
    const double* fixed_column; // n doubles
    KernelModel model;
    double* results;            // p * m cells
    KernelScratch scratch;
    int team_size;
    const CellHistogram* histogram = nullptr;
};

// For the call's fixed column, writes results[k + i * p] for every response
// column k < p and scanned column i < m: the correlation of response k with
// the interaction s_i * f after both are cleared of s_i and of f (and the
// interaction of its mean) by successive single-column projections. A cell
// is NaN when the columns it is cleared of explain the interaction, the
// fixed column or the response up to rounding (see kernel_share.h): its
// correlation would be rounding noise.
//
// Every cell is the same sequence of IEEE double operations whatever the
// team size, instruction set or blocking: dot products are sums from 0 in
// increasing row order, with no fused multiply-add. Runs of scanned columns
// go to whichever thread is free; nothing is allocated or thrown
// inside the region, and no cell beyond p * m is touched. Requires
// 1 <= team_size <= scratch.num_sets, scratch.capacity >= n, and an
// available `tuning.isa`.
// With a histogram (not null), each thread also counts the cells it wrote
// and keeps the largest |r| of them (the lowest cell of a tie).
void interaction_kernel(const KernelCall& call, const KernelTuning& tuning);

// The same with the widest available instruction set and default blocking.
void interaction_kernel(const KernelCall& call);

// One cell worked through step by step in the kernel's own sequence of
// operations, so that ge and gg have the kernel's bits, then the response
// also cleared of the interaction: the fit's residual sum of squares as a
// sum of squared residuals. Where 1 - r^2 is small it has lost its digits to
// cancellation; rss has not. E, F and G hold n doubles each.
struct CellFit {
    double ge;   // G.E
    double gg;   // G.G
    double ee;   // E.E, E cleared of s and F
    double rss;  // residual sum of squares of the full fit
    double yy;   // the response column's squared norm
};
CellFit refit_cell(const double* response, const double* scanned_column,
                   const double* scanned_centred, const double* fixed_column,
                   const KernelModel& model, std::size_t n, double* E, double* F, double* G);

// a . b as the kernel sums it: from 0, in increasing row order, without fused
// multiply-adds.
double dot_product(const double* a, const double* b, std::size_t n);

// |f| of a fixed column as the kernel computes it.
double fixed_column_norm(const double* fixed_column, std::size_t n);

// Response columns the gather buffer of kernel_cells holds.
constexpr std::size_t kernel_cells_chunk = 16;

// Cells of one scanned column of a kernel call (see kernel_cells()).
struct ColumnCells {
    std::size_t column;
    const std::size_t* responses;  // `count` response columns
    std::size_t count;
    int set;                       // the scratch set of the calling thread
    double* gathered;              // n * kernel_cells_chunk doubles
    double fixed_norm;             // fixed_column_norm() of the call's fixed column
    KernelIsa isa;
};

// The cells of scanned column `cells.column` of `call` against the response
// columns cells.responses[0], ..., cells.responses[count - 1], with exactly
// the bits interaction_kernel gives them, written to results[k + column * p].
// Run by the calling thread alone (also inside a parallel region) in
// scratch set `cells.set`; the call's m, team size and histogram are not
// used.
void kernel_cells(const KernelCall& call, const ColumnCells& cells);

// Adds the cells of scanned columns [begin, end) of `results` (p response
// columns each) to row t of the histogram, and sets its largest |r|; only
// responses [first_response, end_response) may hold cells the histogram
// counts.
void count_histogram_cells(const double* results, std::size_t p, std::size_t begin,
                           std::size_t end, const CellHistogram& histogram, int t,
                           std::size_t first_response, std::size_t end_response);

// A thread's largest |r| over the runs it counted, the lowest cell on a tie.
struct RunLargest {
    double value = -1.0;
    std::size_t cell = 0;
    // Into the histogram's entry of thread t, once its runs are counted.
    void store(const CellHistogram& histogram, int t) const {
        histogram.largest[t] = value;
        histogram.largest_cell[t] = cell;
    }
};

// count_histogram_cells() of one run of a thread's, its largest |r| kept in
// `largest`.
void count_run_cells(const double* results, std::size_t p, std::size_t begin, std::size_t end,
                     const CellHistogram& histogram, int t, RunLargest& largest);

}  // namespace vintor

#endif
