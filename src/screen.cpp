// The screen of a thresholded scan: every cell's correlation from inner
// products, at the speed of a matrix product, and the kernel's own sequence
// only for the cells that may be reported.
//
// For a scanned column s, the fixed column f and the centred interaction w
// (cleared of the covariate basis), let F = f - a s with a = f.s / s.s, and
// G = w cleared of s and F; the kernel's cell is r = G.E / (|G| |E|) with E
// the response y cleared of s and F. As G is orthogonal to s and F, G.E =
// G.y, and |E|^2 = y.y - (y.s)^2 / s.s - (y.F)^2 / F.F with y.F = y.f -
// a y.s: per cell, two dot products (y.s and y.G, one matrix product of the
// responses with the columns s and G of a block) and a few scalar steps.
// y.s does not involve f, so the fixed columns screened together share it
// instead of computing half the product again.
//
// The bound. With u = 2^-53 and g = (n + K + 16) u / (1 - (n + K + 16) u)
// (K basis columns), every dot product, in any order and with fused
// multiply-adds, is within g |a| |b| of its exact value. Let kf = |f| / |F|,
// ky = |y| / |E| and kg = |s o f| / |G| (s o f the uncentred product the
// interaction is formed of), all at least 1. To first order, the kernel's E
// is within g |y| (5 + 8 kf) of the exact one, its G within 3 g |s o f|
// (K + 4 + kf) (the centring, K + 2 projections and the error of F carried
// by the coefficient on F, at most |G| / |F|), and its r therefore within
// g [ky (5 + 8 kf) + 6 (1 + ky) (K + 4 + kf) kg] of the exact r. The
// screen's G has the same bound; its y.G adds g ky, and its |E|^2, from a
// difference of squares, is within g |y|^2 (5 + 10 kf + 5 kf^2) of the
// exact one, a relative error of g ky^2 (1 + kf)^2 5 / 2 in |E|. Both
// together stay below
//     bound = 16 g [ky^2 (1 + kf)^2 + (1 + ky) (K + 4 + kf) kg],
// and second-order terms are negligible while each condition number is at
// most 1e4 and the bound at most 1e-6. A cell is screened out only when
// those hold, every squared norm lies in [1e-280, 1e280] (no overflow, and
// underflow far below the bound), and |r| + 10 bound < cut. Any other cell
// (NaN and infinite inputs, collinear s and f, an interaction or response
// nearly explained, a tiny or huge scale, a cell near the cut) is given the
// kernel's value.
#include "screen.h"
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>


namespace vintor {

namespace {

// Scanned columns of a block of the product, and response columns of one
// step through it: the block's columns s and G and the step's responses
// stay in L2 while the product runs over them.
constexpr std::size_t block_scanned = 16;
constexpr std::size_t block_responses = 64;
static_assert(block_scanned >= kernel_cells_chunk, "G's buffer gathers the kernel's cells");

constexpr double bound_factor = 16.0;
// Below sqrt(1 - 1e-6): near-exact fits are always the kernel's.
constexpr double highest_cut = 0.9999994;

// What the cells of each response column share, one entry per column; the
// norm is NaN where the screen cannot bound the column's cells.
struct ResponseTerms {
    std::vector<double> yy, norm, yf;
};

// A screened cell that may hold the largest kernel |r| of the call: its
// index in results, its |r| as screened and its margin.
struct Candidate {
    std::size_t cell;
    double value;
    double margin;
};

// One thread's running values, for the cells the histogram counts: the lower
// bound of the largest kernel |r| they show, the largest kernel value (and
// its cell) among those given the kernel's bits, and the screened cells
// that may still exceed the lower bound. The largest kernel |r| of the call
// is that of a kernel cell or of a candidate: a cell below the final lower
// bound by more than its margin cannot hold it.
struct ThreadBounds {
    double lower = -std::numeric_limits<double>::infinity();
    double kernel_largest = -1.0;
    std::size_t kernel_largest_cell = 0;
    std::vector<Candidate> candidates;

    // A cell of screened |r| r within `margin` of its kernel value.
    void screened(double r, double margin, std::size_t cell) {
        lower = std::max(lower, r - margin);
        if (r + margin < lower) return;
        candidates.push_back(Candidate{cell, r, margin});
        // Drop the candidates the bound has passed, so the list stays short.
        // By their screened values: the region may be refitting the cells of
        // finished blocks meanwhile.
        if (candidates.size() >= 2 * pruned_size + 64) {
            candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                            [&](const Candidate& c) {
                                                return c.value + c.margin < lower;
                                            }),
                             candidates.end());
            pruned_size = candidates.size();
        }
    }
    void kernel(double r, std::size_t cell) {
        lower = std::max(lower, r);
        if (r > kernel_largest || (r == kernel_largest && cell < kernel_largest_cell)) {
            kernel_largest = r;
            kernel_largest_cell = cell;
        }
    }

private:
    std::size_t pruned_size = 0;
};

// Responses [begin, end): the run of those whose ranges meet scanned
// columns [from, to), all of them without ranges.
struct ResponseRun {
    std::size_t begin, end;
};

ResponseRun responses_meeting(const int* first, const int* last, std::size_t p,
                              std::size_t from, std::size_t to) {
    if (first == nullptr) return ResponseRun{0, p};
    ResponseRun run{p, p};
    const long long low = static_cast<long long>(from), high = static_cast<long long>(to) - 1;
    for (std::size_t k = 0; k < p; ++k)
        if (first[k] <= last[k] && first[k] <= high && last[k] >= low) {
            if (run.begin == p) run.begin = k;
            run.end = k + 1;
        }
    return run;
}

// The largest |r| response k holds over its ranges in `results`, -1 for none.
double response_top(const double* results, std::size_t p, std::size_t k, std::size_t begin,
                    std::size_t end) {
    double top = -1.0;
    for (std::size_t i = begin; i < end; ++i) top = std::max(top, std::fabs(results[k + i * p]));
    return top;
}

// Gives the kernel's bits to every cell of response k (within its ranges)
// whose |r| lies within `margin` of `top`, the response's largest: with
// `margin` twice the widest error of a screened cell of the response, plus
// response_top_slack, every cell within the slack of the largest kernel |r|
// is among them, and every other cell lies further below it than the
// slack. Run in scratch set t with `gathered` (n * block_scanned doubles),
// once every block the response's ranges meet is screened.
void refit_response_top(const KernelCall& call, const CellRanges& ranges, std::size_t k,
                        double top, double margin, int t, double* gathered, double fixed_norm,
                        KernelIsa isa) {
    const std::size_t p = call.p;
    const double* const results = call.results;
    for (std::size_t i = ranges.begin(k), end = ranges.end(k, call.m); i < end; ++i)
        if (std::fabs(results[k + i * p]) >= top - margin)
            kernel_cells(call, ColumnCells{i, &k, 1, t, gathered, fixed_norm, isa});
}

// The blocks of block_scanned columns that scanned columns [begin, end) meet.
std::size_t first_block(std::size_t begin) { return begin / block_scanned; }
std::size_t end_block(std::size_t end) { return (end + block_scanned - 1) / block_scanned; }

// The refits of the responses' tops within the screen's region: each
// response counts the blocks its ranges meet that are still to be screened,
// and the thread that screens the last of them refits the response's top at
// once in every fixed column, each with the widest margin of those blocks,
// and finds its top cells (when asked). The refits need no region of their
// own, whose end would wait for the team's slowest thread once more.
// A response's best cell over the fixed columns is its smallest p-value
// (they share its degrees of freedom), so a column whose screened top lies
// more than the margins below another's keeps its screened values, as does
// one below the response's floor.
class TopRefits {
public:
    TopRefits(const KernelCall* calls, const ScreenRequest* requests, std::size_t columns,
              std::size_t blocks, const double* fixed_norms, KernelIsa isa)
        : calls_(calls), requests_(requests), columns_(columns), blocks_(blocks),
          ranges_{requests[0].first, requests[0].last, false}, fixed_norms_(fixed_norms),
          isa_(isa), block_widest_(columns * blocks),
          blocks_left_(new std::atomic<std::size_t>[calls[0].p]) {
        for (std::size_t k = 0; k < calls[0].p; ++k) {
            const std::size_t begin = ranges_.begin(k), end = ranges_.end(k, calls[0].m);
            blocks_left_[k].store(end > begin ? end_block(end) - first_block(begin) : 0,
                                  std::memory_order_relaxed);
        }
    }

    // Block `block`, of the responses `run`, is screened in every fixed
    // column, its screened cells in column e within widest[e] of their
    // kernel values: the tops of the responses whose last block it was,
    // refit in scratch set t with `gathered` (n * block_scanned doubles). The
    // count's release and acquire make every block's cells and margins
    // visible to the thread that refits.
    void screened(std::size_t block, ResponseRun run, const double* widest, int t,
                  double* gathered) {
        for (std::size_t e = 0; e < columns_; ++e) block_widest_[e * blocks_ + block] = widest[e];
        const std::size_t m = calls_[0].m, p = calls_[0].p;
        const std::size_t i0 = block * block_scanned, i1 = std::min(m, i0 + block_scanned);
        for (std::size_t k = run.begin; k < run.end; ++k) {
            const std::size_t begin = ranges_.begin(k), end = ranges_.end(k, m);
            if (begin >= i1 || end <= i0 ||
                blocks_left_[k].fetch_sub(1, std::memory_order_acq_rel) != 1)
                continue;
            double tops[max_screened_columns], margins[max_screened_columns];
            double floor = -1.0;
            for (std::size_t e = 0; e < columns_; ++e) {
                double widest_error = 0.0;
                for (std::size_t b = first_block(begin); b < end_block(end); ++b)
                    widest_error = std::max(widest_error, block_widest_[e * blocks_ + b]);
                margins[e] = 2.0 * widest_error + response_top_slack;
                tops[e] = response_top(calls_[e].results, p, k, begin, end);
                if (requests_[e].top_floors != nullptr)
                    floor = std::max(floor, requests_[e].top_floors[k]);
                // The kernel's largest |r| in column e is at least
                // tops[e] - margins[e]: a bound on the response's best.
                if (tops[e] >= 0.0)
                    floor = std::max(floor, tops[e] - margins[e] - 2.0 * response_top_slack);
            }
            for (std::size_t e = 0; e < columns_; ++e) {
                if (tops[e] >= 0.0 && !(tops[e] + margins[e] < floor))
                    refit_response_top(calls_[e], ranges_, k, tops[e], margins[e], t, gathered,
                                       fixed_norms_[e], isa_);
                if (requests_[e].top_cells != nullptr)
                    find_response_top_cells(calls_[e].results, p, k, begin, end,
                                            requests_[e].top_cells[k]);
            }
        }
    }

private:
    const KernelCall* const calls_;
    const ScreenRequest* const requests_;
    const std::size_t columns_, blocks_;
    const CellRanges ranges_;
    const double* const fixed_norms_;
    const KernelIsa isa_;
    // Per fixed column, per block.
    std::vector<double> block_widest_;
    const std::unique_ptr<std::atomic<std::size_t>[]> blocks_left_;
};

// After the region, on this thread: the candidates that may still hold the
// largest |r| of a fixed column get the kernel's bits (they are few, and
// another parallel region would wait for every thread of the team once
// more), and each thread's entry of the histogram its largest kernel value.
// A candidate was counted by its screened value, whose error is far below a
// bin. `gathered` and `list` are scratch set 0's.
void largest_kernel_cells(const KernelCall& call, std::vector<ThreadBounds>& bounds,
                          double fixed_norm, double* gathered, std::size_t* list,
                          KernelIsa isa) {
    const std::size_t p = call.p;
    const double* const results = call.results;
    double lower = -std::numeric_limits<double>::infinity();
    for (const ThreadBounds& own : bounds) lower = std::max(lower, own.lower);
    for (std::size_t owner = 0; owner < bounds.size(); ++owner) {
        ThreadBounds& own = bounds[owner];
        std::vector<Candidate>& candidates = own.candidates;
        candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                        [&](const Candidate& c) {
                                            return std::fabs(results[c.cell]) + c.margin < lower;
                                        }),
                         candidates.end());
        std::sort(candidates.begin(), candidates.end(),
                  [](const Candidate& a, const Candidate& b) { return a.cell < b.cell; });
        for (std::size_t first = 0; first < candidates.size();) {
            const std::size_t i = candidates[first].cell / p;
            std::size_t count = 0, next = first;
            for (; next < candidates.size() && candidates[next].cell / p == i; ++next)
                list[count++] = candidates[next].cell % p;
            kernel_cells(call, ColumnCells{i, list, count, 0, gathered, fixed_norm, isa});
            for (std::size_t c = first; c < next; ++c) {
                const double r = std::fabs(results[candidates[c].cell]);
                if (!std::isnan(r)) own.kernel(r, candidates[c].cell);
            }
            first = next;
        }
        call.histogram->largest[owner] = own.kernel_largest;
        call.histogram->largest_cell[owner] = own.kernel_largest_cell;
    }
}

}  // namespace

// One region, kept whole: each block's preparation (where it waits, see
// PendingColumns), terms, products, screened cells, exact refits and
// histogram counting (and the refits of the tops it completes), for every
// fixed column of the call, share the block's buffers
// while they are in cache, and splitting the steps into functions would pass
// a dozen of them by argument. The steps are commented in order.
void screened_kernel(const KernelCall* calls, const ScreenRequest* requests,
                     std::size_t columns) {
    const KernelCall& call = calls[0];
    const ScreenRequest& request = requests[0];
    const double* const y = call.y;
    const std::size_t n = call.n, p = call.p, m = call.m;
    const double* const scanned = call.scanned;
    const KernelModel& model = call.model;
    const int *const first = request.first, *const last = request.last;
    const std::size_t E = columns;
    // The CPU does not change during a session.
    static const KernelIsa isa = best_kernel_isa();
    const ScreenRoutines& screen = screen_routines(isa);
    const double cut = std::min(request.cut, highest_cut);
    const double u = std::ldexp(1.0, -53);
    const double length = static_cast<double>(n + model.basis_columns + 16);
    const double g = length * u / (1.0 - length * u);
    const std::size_t T = static_cast<std::size_t>(call.team_size);
    const std::size_t blocks = (m + block_scanned - 1) / block_scanned;
    // Each thread's scratch, written before it is read: left unset, so that
    // a call does not clear a megabyte on this thread first. With several
    // fixed columns, a thread keeps the y.s of its block (p per scanned
    // column) from the first fixed column's product for the others.
    const std::unique_ptr<double[]> buffers(new double[T * block_scanned * n]);
    const std::unique_ptr<double[]> tiles(new double[T * block_responses * 2 * block_scanned]);
    const std::unique_ptr<double[]> kept_ys(new double[E > 1 ? T * block_scanned * p : 0]);
    const std::unique_ptr<std::size_t[]> listed(new std::size_t[T * p]);
    // Per fixed column: its norms, the terms of its responses (y.y is theirs
    // alike), its threads' bounds and the passing cells of its blocks. An
    // allocation that fails in the team (a list of passing cells or of
    // candidates growing) is thrown again after it.
    struct Column {
        double fixed_norm, ff;
        std::vector<double> norm, yf;
        std::vector<ThreadBounds> bounds;
        std::vector<std::vector<std::size_t>> passing_in_block;
    };
    std::vector<Column> fixed(E);
    double fixed_norms[max_screened_columns];
    std::vector<double> yy(p);
    // On this thread: a few dot products a response cost less than the
    // barrier a team would wait at before its blocks.
    for (std::size_t k = 0; k < p; ++k) yy[k] = screen.dot(y + k * n, y + k * n, n);
    for (std::size_t e = 0; e < E; ++e) {
        Column& column = fixed[e];
        const double* const fixed_column = calls[e].fixed_column;
        column.fixed_norm = fixed_norms[e] = fixed_column_norm(fixed_column, n);
        column.ff = screen.dot(fixed_column, fixed_column, n);
        column.norm.resize(p);
        column.yf.resize(p);
        for (std::size_t k = 0; k < p; ++k) {
            const double yf = screen.dot(y + k * n, fixed_column, n);
            column.norm[k] = screen_square_in_range(yy[k]) && std::isfinite(yf)
                                 ? std::sqrt(yy[k])
                                 : std::numeric_limits<double>::quiet_NaN();
            column.yf[k] = yf;
        }
        column.bounds.resize(T);
        column.passing_in_block.resize(requests[e].passing != nullptr ? blocks : 0);
    }
    const std::unique_ptr<TopRefits> tops(
        request.exact_tops ? new TopRefits(calls, requests, E, blocks, fixed_norms, isa) : nullptr);
    const CellHistogram* const histogram = call.histogram;
    // Blocks go to whichever thread is free: candidates cluster in a few
    // columns, and the threads of a shared machine do not keep one pace.
    // A block's cells do not depend on the thread that screens them.
    WorkQueue queue(blocks);
    run_team(call.team_size, [&](int t) {
        const std::size_t ts = static_cast<std::size_t>(t);
        double* const G = buffers.get() + ts * block_scanned * n;
        double* const tile = tiles.get() + ts * block_responses * 2 * block_scanned;
        double* const ys = kept_ys.get() + (E > 1 ? ts * block_scanned * p : 0);
        std::size_t* const list = listed.get() + ts * p;
        // Only the cells the histogram counts may hold the largest |r|.
        const auto counted = [histogram](std::size_t k, std::size_t i) {
            return histogram == nullptr || histogram->ranges.holds(k, static_cast<long long>(i));
        };
        // The thread's bounds after a block of the histogram's cells with
        // margins up to `widest`: counted while the block's cells are still in
        // cache. Every cell is taken to be within the block's widest margin:
        // the block needs a second look only when its largest |r| comes that
        // close to the lower bound.
        const auto bound_block = [&](const KernelCall& column_call, ThreadBounds& own,
                                     std::size_t i0, std::size_t width, ResponseRun run,
                                     double widest) {
            const double* const results = column_call.results;
            const CellHistogram& counts = *column_call.histogram;
            count_histogram_cells(results, p, i0, i0 + width, counts, t, run.begin, run.end);
            const double largest = counts.largest[ts];
            if (largest < 0.0) return;
            own.lower = std::max(own.lower, largest - widest);
            if (largest + widest < own.lower) return;
            for (std::size_t i = i0; i < i0 + width; ++i)
                for (std::size_t k = run.begin; k < run.end; ++k) {
                    const double r = std::fabs(results[k + i * p]);
                    if (r + widest >= own.lower && counted(k, i)) own.screened(r, widest, k + i * p);
                }
        };
        for (std::size_t block; queue.take(block);) {
            const std::size_t i0 = block * block_scanned;
            const std::size_t width = std::min(block_scanned, m - i0);
            const ResponseRun run = responses_meeting(first, last, p, i0, i0 + width);
            if (run.begin == run.end) continue;
            if (request.pending != nullptr) request.pending->prepare(request.pending_first + i0, width);
            // Per fixed column, the widest margin of the block's screened cells.
            double widest_of[max_screened_columns];
            for (std::size_t e = 0; e < E; ++e) {
                const KernelCall& column_call = calls[e];
                Column& column = fixed[e];
                double* const results = column_call.results;
                ThreadBounds& own = column.bounds[ts];
                ScreenColumnTerms terms[block_scanned];
                // The product's columns: the block's G, then, for the first
                // fixed column, its s; the others read y.s from `ys`.
                const double* product_columns[2 * block_scanned];
                double& widest = widest_of[e];
                widest = 0.0;
                screen.terms(ScreenTerms{scanned + i0 * n, model.scanned_centred + i0 * n,
                                         column_call.fixed_column, column_call.model.fixed_centred,
                                         column.ff, model.basis, model.basis_columns, n, width, G,
                                         terms});
                for (std::size_t c = 0; c < width; ++c) {
                    product_columns[c] = G + c * n;
                    product_columns[width + c] = scanned + (i0 + c) * n;
                }
                for (std::size_t k0 = run.begin; k0 < run.end; k0 += block_responses) {
                    const std::size_t kb = std::min(block_responses, run.end - k0);
                    screen.product(ScreenProduct{y, n, k0, kb, product_columns,
                                                 e == 0 ? 2 * width : width, tile});
                    for (std::size_t c = 0; c < width; ++c) {
                        const double* column_ys = tile + (width + c) * kb;
                        if (E > 1) {
                            double* const kept = ys + c * p + k0;
                            if (e == 0)
                                std::copy(column_ys, column_ys + kb, kept);
                            else
                                column_ys = kept;
                        }
                        const ScreenColumnTerms& column_terms = terms[c];
                        double* const out = results + (i0 + c) * p + k0;
                        if (!column_terms.usable) {
                            std::fill(out, out + kb, std::numeric_limits<double>::quiet_NaN());
                            continue;
                        }
                        widest = std::max(
                            widest,
                            screen.cells(ScreenCells{
                                column_terms.a, column_terms.inverse_ss, column_terms.inverse_ff,
                                column_terms.inverse_g, column_terms.fixed_term,
                                column_terms.interaction_term, yy.data() + k0,
                                column.yf.data() + k0, column.norm.data() + k0, column_ys,
                                tile + c * kb, kb, bound_factor * g, cut, out}));
                    }
                }
                for (std::size_t i = i0; i < i0 + width; ++i) {
                    std::size_t count = 0;
                    for (std::size_t k = run.begin; k < run.end; ++k)
                        if (std::isnan(results[k + i * p])) list[count++] = k;
                    if (count == 0) continue;
                    kernel_cells(column_call,
                                 ColumnCells{i, list, count, t, G, column.fixed_norm, isa});
                    if (!column.passing_in_block.empty())
                        for (std::size_t c = 0; c < count; ++c)
                            if (std::fabs(results[list[c] + i * p]) > cut)
                                column.passing_in_block[block].push_back(list[c] + i * p);
                    if (histogram == nullptr) continue;
                    for (std::size_t c = 0; c < count; ++c) {
                        const std::size_t k = list[c];
                        const double r = std::fabs(results[k + i * p]);
                        if (!std::isnan(r) && counted(k, i)) own.kernel(r, k + i * p);
                    }
                }
                if (histogram != nullptr) bound_block(column_call, own, i0, width, run, widest);
            }
            if (tops != nullptr) tops->screened(block, run, widest_of, t, G);
        }
    });
    for (std::size_t e = 0; e < E; ++e) {
        Column& column = fixed[e];
        if (requests[e].passing != nullptr) {
            std::vector<std::size_t>& passing = *requests[e].passing;
            passing.clear();
            for (const std::vector<std::size_t>& cells : column.passing_in_block)
                passing.insert(passing.end(), cells.begin(), cells.end());
        }
        if (histogram == nullptr) continue;
        largest_kernel_cells(calls[e], column.bounds, column.fixed_norm, buffers.get(),
                             listed.get(), isa);
    }
}

}  // namespace vintor
