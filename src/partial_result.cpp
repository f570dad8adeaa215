// The filter's statistics must round as written, as the cut-offs of
// cutoff.cpp assume: src/Makevars builds this file without contraction.

#include "partial_result.h"
#include "cutoff.h"
#include "result.h"
#include "scan_context.h"
#include "storage.h"
#include "threads.h"

#include <Rmath.h>
#include <algorithm>
#include <cmath>

namespace {

using vintor::is_near_exact;

// The statistic of a cell and, for records with statistics, the x:z
// coefficient and its standard error in the units of the prepared columns.
struct CellStatistic {
    double t;
    double beta;
    double se;
    // The F statistic of a test of several coefficients.
    double f;
};

// From a refit of the cell (its residual sum of squares a sum of squared
// residuals, as lm() has it) where 1 - r^2 has lost its digits, or where the
// record needs its coefficient. On the residual route a residual variance at
// the level of rounding of the fitted values' variance (summary.lm()'s rule)
// is an exact fit: what is left of the residual is rounding, which lm()'s
// QR finds as zeros, so the fit gets t = +-Inf, se = 0 and p = 0 as lm()
// gives it, and is counted in `perfect_fits`.
CellStatistic refit_statistic(double r, bool near_exact, const vintor::CellFit& fit, double df,
                              std::size_t n, double* perfect_fits) {
    CellStatistic statistic;
    // A cell without a value (an explained column, a missing value) has no
    // coefficient either, though its sums may be finite.
    statistic.beta = std::isnan(r) ? r : fit.ge / fit.gg;
    if (near_exact) {
        double residual_variance = fit.rss / df;
        const double fitted_variance = (fit.yy - fit.rss) / static_cast<double>(n - 1);
        if (residual_variance < 1e-30 * fitted_variance) {
            residual_variance = 0.0;
            if (perfect_fits != nullptr) ++*perfect_fits;
        }
        statistic.t = fit.ge / (std::sqrt(fit.gg) * std::sqrt(residual_variance));
        statistic.se = std::sqrt(residual_variance) / std::sqrt(fit.gg);
    } else {
        statistic.t = vintor::t_from_correlation(r, df);
        statistic.se = std::sqrt(fit.ee) * std::sqrt(1.0 - r * r) /
                       (std::sqrt(fit.gg) * std::sqrt(df));
    }
    return statistic;
}

// The statistic of cell i of value r: from r alone unless it is a near-exact
// fit or the record needs its coefficient.
CellStatistic statistic_of(Storage& storage, const RecordFilter& filter, std::size_t i, double r,
                           bool near_exact, bool refit, double* perfect_fits) {
    const bool several = filter.tested != 1.0;
    if (!(near_exact || refit)) {
        CellStatistic statistic;
        statistic.t = several ? NAN : vintor::t_from_correlation(r, filter.df);
        // As test_pvalue() has it, so that the cut-off selects exactly.
        statistic.f = several ? r * r * filter.df / (filter.tested * (1.0 - r * r)) : NAN;
        return statistic;
    }
    const MatrixColumns& y = *filter.responses;
    const std::size_t p = y.count, n = y.rows, k = i % p, j = i / p;
    if (filter.model_cells != nullptr) {
        double norm = NAN;
        const vintor::ModelCell cell = filter.model_cells->cell(k, j, norm);
        if (cell.perfect && perfect_fits != nullptr) ++*perfect_fits;
        // As the kernel's cells: the statistic from r unless r has lost its
        // digits, so that a record's p-value does not depend on whether it
        // carries statistics.
        CellStatistic statistic{cell.t, NAN, NAN, cell.f};
        if (!near_exact && !several) statistic.t = vintor::t_from_correlation(r, filter.df);
        if (!near_exact && several)
            statistic.f = r * r * filter.df / (filter.tested * (1.0 - r * r));
        if (!several) {
            statistic.beta = cell.theta / norm;
            statistic.se = std::sqrt(cell.variance) / norm;
        }
        return statistic;
    }
    const vintor::CellFit fit = vintor::refit_cell(
        y.column(k), filter.scanned->column(j), filter.scanned_centred + j * n,
        filter.fixed_column, filter.model, n, storage.response_buffers[0],
        storage.fixed_buffers[0], storage.interaction_buffers[0]);
    return refit_statistic(r, near_exact, fit, filter.df, n, perfect_fits);
}

// The p-value of a cell's statistic.
double pvalue_of(const CellStatistic& statistic, const RecordFilter& filter) {
    if (filter.tested != 1.0) return Rf_pf(statistic.f, filter.tested, filter.df, 0, 0);
    return 2.0 * Rf_pt(std::fabs(statistic.t), filter.df, 0, 0);
}

// The power of two that takes beta and se of the cell of response k and
// scanned column j from the prepared columns' units to the data's: beta
// scales as y / (x z), se with it; t not at all.
int data_exponent(const RecordFilter& filter, std::size_t k, std::size_t j) {
    return static_cast<int>(filter.response_exponents[k] - filter.scanned_exponents[j] -
                            filter.fixed_exponent);
}

// Outside the call's ranges, or a pair an allele filter leaves untested: not
// a test, and never a record.
bool outside_ranges(const RecordFilter& filter, std::size_t i, std::size_t p) {
    return !filter.ranges.holds(i % p, static_cast<long long>(i / p)) ||
           (filter.model_cells != nullptr && filter.model_cells->filtered(i / p));
}

// The signed distance of a SNP at `position` from a gene over [start, end]:
// negative before its start, positive after its end, 0 within.
double gene_distance(double position, double start, double end) {
    if (position < start) return position - start;
    return position > end ? position - end : 0.0;
}

// The result cells a filter reads: as many as its responses times its
// scanned columns.
struct FilterCells {
    const double* values;
    std::size_t count;
    explicit FilterCells(const RecordFilter& filter)
        : values(filter.cells), count(filter.responses->count * filter.scanned->count) {}
    double operator[](std::size_t i) const { return values[i]; }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const double* data() const { return values; }
};

// The cells that a finite cut-off lets through, in ascending order: |r|
// above the cut or, when `near_exact_too`, a near-exact fit; within the
// ranges when there are some. The team looks through runs of cells handed
// out as threads come free, each run listing its own, so that the one
// thread that annotates the records visits only these. No R API inside the
// region; an allocation that fails there is thrown again after it.
std::vector<std::size_t> passing_cells(const FilterCells& results, const RecordFilter& filter,
                                       bool near_exact_too) {
    constexpr std::size_t run = 65536;
    const std::size_t p = filter.responses->count;
    const std::size_t runs = (results.size() + run - 1) / run;
    std::vector<std::vector<std::size_t>> found(runs);
    const int team = vintor::team_size(filter.threads, static_cast<double>(results.size()));
    vintor::for_each_item(team, runs, [&](std::size_t at) {
        const std::size_t begin = at * run, end = std::min(begin + run, results.size());
        std::vector<std::size_t>& own = found[at];
        for (std::size_t i = begin; i < end; ++i) {
            if (outside_ranges(filter, i, p)) continue;
            const double r = results[i];
            if (std::fabs(r) > filter.cut || (near_exact_too && is_near_exact(r)))
                own.push_back(i);
        }
    });
    std::vector<std::size_t> cells;
    for (const std::vector<std::size_t>& own : found) cells.insert(cells.end(), own.begin(), own.end());
    return cells;
}

}  // namespace

ModelCells::ModelCells(const vintor::GroupModel& model, const double* responses,
                       const double* yy, const double* ee, const double* scanned_cleared,
                       const double* scanned_centred, const int* filtered)
    : model_(model),
      responses_(responses),
      yy_(yy),
      ee_(ee),
      scanned_cleared_(scanned_cleared),
      scanned_centred_(scanned_centred),
      filtered_(filtered),
      side_(model.side_size()),
      residual_(model.rows()),
      side_column_(static_cast<std::size_t>(-1)) {}

vintor::ModelCell ModelCells::cell(std::size_t k, std::size_t j, double& norm) {
    const std::size_t n = model_.rows();
    if (j != side_column_) {
        side_valid_ =
            !filtered(j) && model_.make_side(scanned_cleared_ + j * n, scanned_centred_ + j * n, side_.data());
        side_column_ = j;
    }
    if (!side_valid_) return vintor::ModelCell{NAN, NAN, NAN, NAN, NAN, false};
    norm = model_.interaction_norm(side_.data());
    return model_.cell(responses_ + k * n, yy_[k], ee_[k], side_.data(), residual_.data());
}

void note_smallest_pvalue(Storage& storage, const RecordFilter& filter, CallTally& tally) {
    const vintor::CellHistogram* const histogram = filter.histogram;
    const FilterCells results(filter);
    if (histogram == nullptr || results.empty()) return;
    std::size_t cell = 0;
    double largest = -1.0;
    for (int t = 0; t < storage.num_threads; ++t)
        if (histogram->largest[t] > largest ||
            (histogram->largest[t] == largest && histogram->largest_cell[t] < cell)) {
            largest = histogram->largest[t];
            cell = histogram->largest_cell[t];
        }
    std::fill(histogram->largest, histogram->largest + storage.num_threads, -1.0);
    if (largest < 0.0) return;
    // The cell of the largest |r|, whose p-value is the smallest but for
    // rounding.
    const double r = results[cell];
    const CellStatistic statistic =
        statistic_of(storage, filter, cell, r, is_near_exact(r), false, nullptr);
    const double pvalue = pvalue_of(statistic, filter);
    if (!(pvalue >= tally.smallest_pvalue)) tally.smallest_pvalue = pvalue;
}

void gene_top_floors(const GeneTop* tops, std::size_t count, double df,
                     std::vector<double>& floors) {
    floors.resize(count);
    for (std::size_t k = 0; k < count; ++k)
        floors[k] = tops[k].df == df ? tops[k].r - 2.0 * vintor::response_top_slack : -1.0;
}

void note_gene_tops(Storage& storage, const RecordFilter& filter, GeneTop* tops) {
    const FilterCells results(filter);
    const std::size_t p = filter.responses->count, m = filter.scanned->count;
    if (results.empty()) return;
    // Per response, its tests and the cells that may hold its smallest
    // p-value, as the screen found them or else found here by the team; their
    // p-values come after, on this thread.
    std::vector<vintor::ResponseTopCells> found_here;
    const vintor::ResponseTopCells* found = filter.top_cells;
    if (found == nullptr) {
        found_here.resize(p);
        double cells = 0.0;
        for (std::size_t k = 0; k < p; ++k)
            cells += static_cast<double>(filter.ranges.end(k, m) - filter.ranges.begin(k));
        vintor::for_each_item(
            vintor::team_size(filter.threads, 2.0 * cells), p, [&](std::size_t k) {
                vintor::find_response_top_cells(results.data(), p, k, filter.ranges.begin(k),
                                                filter.ranges.end(k, m), found_here[k]);
            });
        found = found_here.data();
    }
    for (std::size_t k = 0; k < p; ++k) {
        GeneTop& top = tops[k];
        top.tests += found[k].tests;
        double best = std::numeric_limits<double>::infinity();
        std::size_t best_cell = results.size();
        for (const std::size_t i : found[k].cells) {
            const double r = results[i];
            const CellStatistic statistic =
                statistic_of(storage, filter, i, r, is_near_exact(r), false, nullptr);
            const double pvalue = pvalue_of(statistic, filter);
            if (pvalue < best) {
                best = pvalue;
                best_cell = i;
            }
        }
        if (best_cell == results.size() || !(best < top.pvalue || std::isnan(top.pvalue)))
            continue;
        const std::size_t j = best_cell / p;
        const char* scanned_name = filter.scanned->name(j);
        top.pvalue = best;
        top.r = std::fabs(results[best_cell]);
        top.df = filter.df;
        top.x_name = filter.swap ? filter.fixed_name : scanned_name;
        top.z_name = filter.swap ? scanned_name : filter.fixed_name;
        if (filter.statistics) {
            const double r = results[best_cell];
            const CellStatistic statistic =
                statistic_of(storage, filter, best_cell, r, is_near_exact(r), true, nullptr);
            const int exponent = data_exponent(filter, k, j);
            top.beta = std::ldexp(statistic.beta, exponent);
            top.se = std::ldexp(statistic.se, exponent);
        }
    }
}

void filter_and_annotate_results(Storage& storage, const RecordFilter& filter, Result& result,
                                 CallTally& tally) {
    const FilterCells results(filter);
    // Without cells no name is read, so matrices without columns need none.
    if (results.empty()) return;
    const MatrixColumns& y = *filter.responses;
    const std::size_t p = y.count;
    const bool finite = R_finite(filter.cut);
    const bool exact = !ISNAN(filter.pvalue_threshold);
    // Under a finite cut-off few cells pass, and the team finds them
    // unless the screen listed them.
    std::vector<std::size_t> found;
    if (finite && filter.listed == nullptr) found = passing_cells(results, filter, exact);
    const std::vector<std::size_t>& passing = filter.listed != nullptr ? *filter.listed : found;
    const std::size_t visits = finite ? passing.size() : results.size();
    for (std::size_t visit = 0; visit < visits; ++visit) {
        const std::size_t i = finite ? passing[visit] : visit;
        if (outside_ranges(filter, i, p)) continue;
        const double r = results[i];
        const bool near_exact = is_near_exact(r);
        if (finite && !(std::fabs(r) > filter.cut) && !(exact && near_exact)) continue;
        const std::size_t k = i % p, j = i / p;
        const CellStatistic statistic = statistic_of(storage, filter, i, r, near_exact,
                                                     filter.statistics, &tally.perfect_fits);
        double pvalue = pvalue_of(statistic, filter);
        if (exact && !(pvalue < filter.pvalue_threshold)) continue;
        // One NaN for every missing p-value, as the result file writes it.
        if (filter.canonical_nan && ISNAN(pvalue)) pvalue = R_NaN;
        result.y_names.push_back(y.name(k));
        const char* scanned_name = filter.scanned->name(j);
        result.x_names.push_back(filter.swap ? filter.fixed_name : scanned_name);
        result.z_names.push_back(filter.swap ? scanned_name : filter.fixed_name);
        result.pvalues.push_back(pvalue);
        if (filter.statistics) {
            const int exponent = data_exponent(filter, k, j);
            result.betas.push_back(std::ldexp(statistic.beta, exponent));
            result.standard_errors.push_back(std::ldexp(statistic.se, exponent));
            result.t_statistics.push_back(statistic.t);
            if (filter.test_df) result.test_dfs.push_back(filter.tested);
            if (filter.scanned_maf != nullptr) result.mafs.push_back(filter.scanned_maf[j]);
        }
        if (filter.response_starts != nullptr)
            result.distances.push_back(
                filter.scanned_positions == nullptr
                    ? NA_REAL
                    : gene_distance(filter.scanned_positions[j], filter.response_starts[k],
                                    filter.response_ends[k]));
    }
}
