// t = r * sqrt(df / (1 - r * r)) must round as written: the R code derives
// its correlation cut-off from this exact arithmetic, and a fused
// multiply-add would move the boundary (src/Makevars builds this file
// without contraction).

#include "partial_result.h"
#include "kernel.h"
#include "result_file.h"
#include "screen.h"
#include "storage.h"
#include "threads.h"

#include <Rmath.h>
#include <algorithm>
#include <cmath>

PartialResult::PartialResult(Storage* storage, int num_threads, double threshold, int swap)
    : storage(storage), num_threads(num_threads), threshold(threshold), swap(swap) {}

Rcpp::CharacterVector matrix_column_names(const Rcpp::NumericMatrix& matrix) {
    SEXP dimnames = Rf_getAttrib(matrix, R_DimNamesSymbol);
    if (Rf_isNull(dimnames)) return Rcpp::CharacterVector(0);
    return Rcpp::CharacterVector(VECTOR_ELT(dimnames, 1));
}

MatrixColumns matrix_columns(const Rcpp::NumericMatrix& matrix, std::size_t first,
                             std::size_t count) {
    const std::size_t rows = matrix.nrow();
    const SEXP dimnames = Rf_getAttrib(matrix, R_DimNamesSymbol);
    return MatrixColumns{matrix.begin() + first * rows, rows, count,
                         Rf_isNull(dimnames) ? R_NilValue : VECTOR_ELT(dimnames, 1), first};
}

int kernel_team_size(const Storage& storage, int num_threads, double work) {
    return vintor::team_size(std::min(num_threads, storage.num_threads), work);
}

void PartialResult::compute(const MatrixColumns& y, const MatrixColumns& scanned,
                            const MatrixColumns& fixed, int fixed_column) {
    std::vector<std::size_t> passing;
    const bool listed = run_regressions(y, scanned, fixed, fixed_column, &passing);
    filter_and_annotate_results(y, scanned, fixed, fixed_column, listed ? &passing : nullptr);
}

vintor::KernelModel PartialResult::model(const MatrixColumns& scanned,
                                         const MatrixColumns& fixed, int fixed_column) const {
    const std::size_t offset = static_cast<std::size_t>(fixed_column) * fixed.rows;
    if (options == nullptr || options->basis_columns == 0)
        return vintor::plain_model(scanned.values, fixed.column(fixed_column));
    return vintor::KernelModel{options->scanned_centred, options->fixed_centred + offset,
                               options->basis,           options->basis_columns,
                               options->scanned_in_span, options->fixed_in_span};
}

bool PartialResult::run_regressions(const MatrixColumns& y, const MatrixColumns& scanned,
                                    const MatrixColumns& fixed, int fixed_column,
                                    std::vector<std::size_t>* passing) {
    const std::size_t n = y.rows;
    const vintor::KernelScratch scratch{storage->response_buffers.data(),
                                        storage->fixed_buffers.data(),
                                        storage->interaction_buffers.data(), storage->num_rows,
                                        storage->num_threads};
    const double* fixed_values = fixed.column(fixed_column);
    const vintor::KernelModel cell_model = model(scanned, fixed, fixed_column);
    // Steps of the region: per cell a pass over the rows (an eighth of one
    // in the screen, whose cells are lanes of a matrix product), and per
    // scanned column its clearing of the covariates.
    const double cells = static_cast<double>(y.count) * static_cast<double>(scanned.count),
                 column_steps = static_cast<double>(scanned.count) *
                                static_cast<double>(cell_model.basis_columns + 1);
    const vintor::CellHistogram* histogram =
        tally != nullptr && tally->histogram.edges != nullptr ? &tally->histogram : nullptr;
    // A scan that reports cells by an exact p-value below a threshold needs
    // the kernel's bits only where |r| may reach the cut-off.
    if (options != nullptr && !ISNAN(options->pvalue_threshold) && !options->exact_kernel &&
        R_finite(threshold) && threshold < 1.0 && !cell_model.scanned_in_span &&
        !cell_model.fixed_in_span && n > 0) {
        // Every fixed column of a scan has the same y and scanned columns:
        // the first keeps their products for the others.
        double* products = nullptr;
        if (fixed.count > 1) {
            storage->scanned_products.resize(storage->results.size());
            products = storage->scanned_products.data();
        }
        const int team = kernel_team_size(*storage, num_threads,
                                          static_cast<double>(n) * (cells / 8 + column_steps));
        const vintor::KernelCall call{y.values, n, y.count, scanned.values, scanned.count,
                                      fixed_values, cell_model, storage->results.data(),
                                      scratch, team, histogram};
        vintor::screened_kernel(call, vintor::ScreenRequest{threshold, products,
                                                            storage->scanned_products_kept,
                                                            passing, options->scanned_first,
                                                            options->scanned_last});
        storage->scanned_products_kept = products != nullptr;
        return passing != nullptr;
    }
    const int team =
        kernel_team_size(*storage, num_threads, static_cast<double>(n) * (cells + column_steps));
    vintor::interaction_kernel(vintor::KernelCall{y.values, n, y.count, scanned.values,
                                                  scanned.count, fixed_values, cell_model,
                                                  storage->results.data(), scratch, team,
                                                  histogram});
    return false;
}

namespace {

// Below this 1 - r^2 has lost more than a millionth of its relative
// accuracy to cancellation, and the statistic comes from the residual.
constexpr double near_exact_fit = 1e-6;

// The statistic of a cell and, for records with statistics, the x:z
// coefficient and its standard error in the units of the prepared columns.
struct CellStatistic {
    double t;
    double beta;
    double se;
};

// From r alone: t = r sqrt(df / (1 - r^2)), as R's cut-off assumes.
double t_from_correlation(double r, double df) { return r * std::sqrt(df / (1.0 - r * r)); }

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
        statistic.t = t_from_correlation(r, df);
        statistic.se = std::sqrt(fit.ee) * std::sqrt(1.0 - r * r) /
                       (std::sqrt(fit.gg) * std::sqrt(df));
    }
    return statistic;
}

// The cells that a finite cut-off lets through, in ascending order: |r|
// above `threshold` or, when `near_exact_too`, a near-exact fit; within the
// ranges when `first` is set. The team looks through runs of cells handed
// out as threads come free, each run listing its own, so that the one
// thread that annotates the records visits only these. No R API inside the
// region; an allocation that fails there is thrown again after it.
std::vector<std::size_t> passing_cells(const ResultCells& results, std::size_t p,
                                       double threshold, bool near_exact_too, const int* first,
                                       const int* last, int team) {
    constexpr std::size_t run = 65536;
    const std::size_t runs = (results.size() + run - 1) / run;
    std::vector<std::vector<std::size_t>> found(runs);
    vintor::for_each_item(team, runs, [&](std::size_t at) {
        const std::size_t begin = at * run, end = std::min(begin + run, results.size());
        std::vector<std::size_t>& own = found[at];
        for (std::size_t i = begin; i < end; ++i) {
            if (first != nullptr) {
                const long long k = static_cast<long long>(i % p),
                                j = static_cast<long long>(i / p);
                if (j < first[k] || j > last[k]) continue;
            }
            const double r = results[i];
            if (std::fabs(r) > threshold || (near_exact_too && 1.0 - r * r < near_exact_fit))
                own.push_back(i);
        }
    });
    std::vector<std::size_t> cells;
    for (const std::vector<std::size_t>& own : found) cells.insert(cells.end(), own.begin(), own.end());
    return cells;
}

}  // namespace

void PartialResult::filter_and_annotate_results(const MatrixColumns& y,
                                                const MatrixColumns& scanned,
                                                const MatrixColumns& fixed, int fixed_column,
                                                const std::vector<std::size_t>* listed) {
    const ResultCells& results = storage->results;
    // Without cells no name is read, so matrices without columns need none.
    if (results.empty()) return;
    const int df = static_cast<int>(y.rows) - 4;
    const double df_double = df;
    const bool finite = R_finite(threshold);
    const std::size_t p = y.count;
    const char* fixed_name = fixed.name(fixed_column);
    const std::size_t n = y.rows;
    const double* fixed_values = fixed.column(fixed_column);
    const vintor::KernelModel cell_model = model(scanned, fixed, fixed_column);
    const double cell_df = options != nullptr ? options->df : df_double;
    // With a p-value threshold the cut-off only pre-selects, and near-exact
    // fits, whose r says little about their p-value, are always looked at.
    const bool exact = options != nullptr && !ISNAN(options->pvalue_threshold);
    const bool statistics = options != nullptr && options->statistics;
    double* perfect_fits = tally != nullptr ? &tally->perfect_fits : nullptr;
    const auto statistic_of = [&](std::size_t i, double r, bool near_exact, bool refit,
                                  double* perfect) {
        CellStatistic statistic;
        if (!(near_exact || refit)) {
            statistic.t = t_from_correlation(r, cell_df);
            return statistic;
        }
        const std::size_t k = i % p, j = i / p;
        const vintor::CellFit fit = vintor::refit_cell(
            y.column(k), scanned.column(j), cell_model.scanned_centred + j * n,
            fixed_values, cell_model, n, storage->response_buffers[0], storage->fixed_buffers[0],
            storage->interaction_buffers[0]);
        return refit_statistic(r, near_exact, fit, cell_df, n, perfect);
    };
    if (tally != nullptr && !tally->largest.empty()) {
        // The cell of the largest |r| of this call, whose p-value is the
        // smallest but for rounding.
        std::size_t cell = 0;
        double largest = -1.0;
        for (std::size_t t = 0; t < tally->largest.size(); ++t)
            if (tally->largest[t] > largest ||
                (tally->largest[t] == largest && tally->largest_cell[t] < cell)) {
                largest = tally->largest[t];
                cell = tally->largest_cell[t];
            }
        std::fill(tally->largest.begin(), tally->largest.end(), -1.0);
        if (largest >= 0.0) {
            const double r = results[cell];
            const CellStatistic statistic =
                statistic_of(cell, r, 1.0 - r * r < near_exact_fit, false, nullptr);
            const double pvalue = 2.0 * Rf_pt(std::fabs(statistic.t), cell_df, 0, 0);
            if (!(pvalue >= tally->smallest_pvalue)) tally->smallest_pvalue = pvalue;
        }
    }
    const int* first = options != nullptr ? options->scanned_first : nullptr;
    const int* last = options != nullptr ? options->scanned_last : nullptr;
    // Under a finite cut-off few cells pass, and the team finds them
    // unless the screen listed them.
    std::vector<std::size_t> found;
    if (finite && listed == nullptr)
        found = passing_cells(results, p, threshold, exact, first, last,
                              kernel_team_size(*storage, num_threads,
                                               static_cast<double>(results.size())));
    const std::vector<std::size_t>& passing = listed != nullptr ? *listed : found;
    const std::size_t visits = finite ? passing.size() : results.size();
    for (std::size_t visit = 0; visit < visits; ++visit) {
        const std::size_t i = finite ? passing[visit] : visit;
        if (first != nullptr) {
            const long long k = static_cast<long long>(i % p), j = static_cast<long long>(i / p);
            if (j < first[k] || j > last[k]) continue;
        }
        const double r = results[i];
        const bool near_exact = 1.0 - r * r < near_exact_fit;
        if (finite && !(std::fabs(r) > threshold) && !(exact && near_exact)) continue;
        const std::size_t k = i % p, j = i / p;
        const CellStatistic statistic = statistic_of(i, r, near_exact, statistics, perfect_fits);
        double pvalue = 2.0 * Rf_pt(std::fabs(statistic.t), cell_df, 0, 0);
        if (exact && !(pvalue < options->pvalue_threshold)) continue;
        // One NaN for every missing p-value, as the result file writes it.
        if (options != nullptr && ISNAN(pvalue)) pvalue = R_NaN;
        y_names.push_back(y.name(k));
        const char* scanned_name = scanned.name(j);
        x_names.push_back(swap ? fixed_name : scanned_name);
        z_names.push_back(swap ? scanned_name : fixed_name);
        pvalues.push_back(pvalue);
        if (statistics) {
            // beta scales as y / (x z), se with it; t not at all.
            const int exponent = static_cast<int>(options->response_exponents[k] -
                                                  options->scanned_exponents[j] -
                                                  options->fixed_exponents[fixed_column]);
            betas.push_back(std::ldexp(statistic.beta, exponent));
            standard_errors.push_back(std::ldexp(statistic.se, exponent));
            t_statistics.push_back(statistic.t);
        }
    }
}

void PartialResult::write(std::FILE* stream) const {
    for (std::size_t j = 0; j < pvalues.size(); ++j)
        write_record(stream, y_names[j], x_names[j], z_names[j], pvalues[j]);
}

void PartialResult::copy(Rcpp::CharacterVector& first, Rcpp::CharacterVector& second,
                         Rcpp::CharacterVector& third, Rcpp::NumericVector& pvalue,
                         R_xlen_t offset) const {
    SEXP first_column = first, second_column = second, third_column = third;
    double* pvalue_column = pvalue.begin() + offset;
    const std::size_t count = pvalues.size();
    // Only trivially destructible locals live inside the protected region: an
    // R error there jumps past its frames.
    Rcpp::unwindProtect([&]() -> SEXP {
        for (std::size_t j = 0; j < count; ++j) {
            const R_xlen_t row = offset + static_cast<R_xlen_t>(j);
            SET_STRING_ELT(first_column, row, Rf_mkChar(y_names[j]));
            SET_STRING_ELT(second_column, row, Rf_mkChar(x_names[j]));
            SET_STRING_ELT(third_column, row, Rf_mkChar(z_names[j]));
            pvalue_column[j] = pvalues[j];
        }
        return R_NilValue;
    });
}
