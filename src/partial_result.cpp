// t = r * sqrt(df / (1 - r * r)) must round as written: the R code derives
// its correlation cut-off from this exact arithmetic, and a fused
// multiply-add would move the boundary.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "partial_result.h"
#include "kernel.h"
#include "result_file.h"
#include "storage.h"

#include <Rmath.h>
#include <algorithm>
#include <cmath>
#ifdef _OPENMP
#include <omp.h>
#endif

PartialResult::PartialResult(Storage* storage, int num_threads, double threshold, int swap)
    : storage(storage), num_threads(num_threads), threshold(threshold), swap(swap) {}

Rcpp::CharacterVector matrix_column_names(const Rcpp::NumericMatrix& matrix) {
    SEXP dimnames = Rf_getAttrib(matrix, R_DimNamesSymbol);
    if (Rf_isNull(dimnames)) return Rcpp::CharacterVector(0);
    return Rcpp::CharacterVector(VECTOR_ELT(dimnames, 1));
}

int kernel_team_size(const Storage& storage, int num_threads) {
    int team = std::max(1, std::min(num_threads, storage.num_threads));
#ifdef _OPENMP
    // The OpenMP runtime ends the process when it cannot start a team (a team
    // of tens of thousands overflows its stack or the process's thread
    // limit), and threads beyond the processors only share them; the team
    // never exceeds 256 or the processor count, whichever is larger.
    team = std::min(team, std::max(256, omp_get_num_procs()));
#endif
    return team;
}

void PartialResult::compute(Rcpp::NumericMatrix y, Rcpp::NumericMatrix scanned,
                            Rcpp::NumericMatrix fixed, int fixed_column) {
    run_regressions(y, scanned, fixed, fixed_column);
    filter_and_annotate_results(y, scanned, fixed, fixed_column);
}

void PartialResult::run_regressions(Rcpp::NumericMatrix y, Rcpp::NumericMatrix scanned,
                                    Rcpp::NumericMatrix fixed, int fixed_column) {
    const std::size_t n = y.nrow();
    const vintor::KernelScratch scratch{storage->response_buffers.data(),
                                        storage->fixed_buffers.data(),
                                        storage->interaction_buffers.data(), storage->num_rows,
                                        storage->num_threads};
    vintor::interaction_kernel(y.begin(), n, y.ncol(), scanned.begin(), scanned.ncol(),
                               fixed.begin() + static_cast<std::size_t>(fixed_column) * n,
                               storage->results.data(), scratch,
                               kernel_team_size(*storage, num_threads));
}

namespace {

// Below this 1 - r^2 has lost more than a millionth of its relative
// accuracy to cancellation, and the statistic comes from the residual.
constexpr double near_exact_fit = 1e-6;

// The two-sided p-value of the cell of response k and scanned column j,
// from a refit whose residual sum of squares is a sum of squared residuals,
// as lm() computes it. Counts the fit in `perfect_fits` when its residual
// variance is at the level of rounding of the fitted values' variance, by
// summary.lm()'s rule.
double refit_pvalue(const Rcpp::NumericMatrix& y, const Rcpp::NumericMatrix& scanned,
                    const double* fixed_column, std::size_t k, std::size_t j, double df,
                    const Storage& storage, double* perfect_fits) {
    const std::size_t n = y.nrow();
    const vintor::CellFit fit = vintor::refit_cell(
        y.begin() + k * n, scanned.begin() + j * n, fixed_column, n,
        storage.response_buffers[0], storage.fixed_buffers[0], storage.interaction_buffers[0]);
    const double residual_variance = fit.rss / df;
    const double fitted_variance = (fit.yy - fit.rss) / static_cast<double>(n - 1);
    if (perfect_fits != nullptr && residual_variance < 1e-30 * fitted_variance) ++*perfect_fits;
    const double t = fit.ge / (std::sqrt(fit.gg) * std::sqrt(residual_variance));
    return 2.0 * Rf_pt(std::fabs(t), df, 0, 0);
}

}  // namespace

void PartialResult::filter_and_annotate_results(Rcpp::NumericMatrix y,
                                                Rcpp::NumericMatrix scanned,
                                                Rcpp::NumericMatrix fixed, int fixed_column) {
    const std::vector<double>& results = storage->results;
    // Without cells no name is read, so matrices without columns need none.
    if (results.empty()) return;
    const Rcpp::CharacterVector response_names = matrix_column_names(y);
    const Rcpp::CharacterVector scanned_names = matrix_column_names(scanned);
    const Rcpp::CharacterVector fixed_names = matrix_column_names(fixed);
    const int df = y.nrow() - 4;
    const double df_double = df;
    const bool finite = R_finite(threshold);
    const std::size_t p = y.ncol();
    const char* fixed_name = R_CHAR(STRING_ELT(fixed_names, fixed_column));
    const double* fixed_values = fixed.begin() + static_cast<std::size_t>(fixed_column) * y.nrow();
    // With a p-value threshold the cut-off only pre-selects, and near-exact
    // fits, whose r says little about their p-value, are always looked at.
    const bool exact = options != nullptr && !ISNAN(options->pvalue_threshold);
    double* perfect_fits = tally != nullptr ? &tally->perfect_fits : nullptr;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const double r = results[i];
        const bool near_exact = 1.0 - r * r < near_exact_fit;
        if (finite && !(std::fabs(r) > threshold) && !(exact && near_exact)) continue;
        const std::size_t k = i % p, j = i / p;
        double pvalue;
        if (near_exact) {
            pvalue = refit_pvalue(y, scanned, fixed_values, k, j, df_double, *storage,
                                  perfect_fits);
        } else {
            const double t = r * std::sqrt(df_double / (1.0 - r * r));
            pvalue = 2.0 * Rf_pt(std::fabs(t), df_double, 0, 0);
        }
        if (exact && !(pvalue < options->pvalue_threshold)) continue;
        // One NaN for every missing p-value, as the result file writes it.
        if (options != nullptr && ISNAN(pvalue)) pvalue = R_NaN;
        y_names.push_back(R_CHAR(STRING_ELT(response_names, k)));
        const char* scanned_name = R_CHAR(STRING_ELT(scanned_names, j));
        x_names.push_back(swap ? fixed_name : scanned_name);
        z_names.push_back(swap ? scanned_name : fixed_name);
        pvalues.push_back(pvalue);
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
