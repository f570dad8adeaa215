// The step-by-step kernel of kernel_literal.h as R functions: the reference
// that the package's scans must match bit for bit. The test helper that
// compiles this file puts an #include line for kernel_literal.h in front.

// [[Rcpp::plugins(cpp17)]]
#include <Rcpp.h>
#include <vector>

namespace {

// `model` is empty, or the covariate model of one native scan: basis,
// scanned_centred, fixed_centred (the whole fixed predictor), and the two
// in-span flags.
literal::Model model_of(const Rcpp::List& model, std::size_t n, int fixed_column) {
    if (model.size() == 0) return literal::Model{nullptr, nullptr, nullptr, 0, false, false};
    const Rcpp::NumericMatrix basis = model["basis"];
    return literal::Model{Rcpp::NumericMatrix(model["scanned_centred"]).begin(),
                          Rcpp::NumericMatrix(model["fixed_centred"]).begin() + fixed_column * n,
                          basis.begin(), static_cast<std::size_t>(basis.ncol()),
                          Rcpp::as<bool>(model["scanned_in_span"]),
                          Rcpp::as<bool>(model["fixed_in_span"])};
}

}  // namespace

// Cells r[k + i * p] for one fixed column, in result-cell order.
// [[Rcpp::export]]
Rcpp::NumericVector reference_cells(Rcpp::NumericMatrix y, Rcpp::NumericMatrix scanned,
                                    Rcpp::NumericMatrix fixed, int fixed_column,
                                    Rcpp::List model) {
    const std::size_t n = y.nrow(), p = y.ncol(), m = scanned.ncol();
    Rcpp::NumericVector cells(p * m);
    std::vector<double> E(n), F(n), G(n);
    literal::scan_columns(y.begin(), n, p, scanned.begin(), fixed.begin() + fixed_column * n,
                          model_of(model, n, fixed_column), cells.begin(), E.data(), F.data(),
                          G.data(), 0, m);
    return cells;
}

// Each cell's record as the scan computes it, on `df` degrees of freedom:
// t from r, or from the residual sum of squares where 1 - r^2 < 1e-6; beta
// and se in the prepared columns' units; `perfect` marks residual-route
// cells at rounding level, exact fits whose residual is taken as zero (as
// lm() finds it: t infinite, p = 0).
// [[Rcpp::export]]
Rcpp::List reference_records(Rcpp::NumericVector cells, Rcpp::NumericMatrix y,
                             Rcpp::NumericMatrix scanned, Rcpp::NumericMatrix fixed,
                             int fixed_column, Rcpp::List model, double df) {
    const std::size_t n = y.nrow(), p = y.ncol();
    const literal::Model cell_model = model_of(model, n, fixed_column);
    std::vector<double> E(n), F(n), G(n);
    const R_xlen_t count = cells.size();
    Rcpp::NumericVector pvalue(count), beta(count), se(count), t(count);
    Rcpp::LogicalVector perfect(count);
    for (R_xlen_t i = 0; i < count; ++i) {
        const double r = cells[i];
        const std::size_t k = i % p, j = i / p;
        const double* s = &scanned[j * n];
        const double* s_centred = cell_model.scanned_centred ? cell_model.scanned_centred + j * n : s;
        const literal::Fit fit = literal::refit(&y[k * n], s, s_centred, &fixed[fixed_column * n],
                                                cell_model, n, E.data(), F.data(), G.data());
        beta[i] = std::isnan(r) ? r : fit.ge / fit.gg;
        if (1.0 - r * r < 1e-6) {
            perfect[i] = fit.rss / df <
                         1e-30 * ((fit.yy - fit.rss) / static_cast<double>(n - 1));
            const double residual_variance = perfect[i] ? 0.0 : fit.rss / df;
            t[i] = fit.ge / (std::sqrt(fit.gg) * std::sqrt(residual_variance));
            se[i] = std::sqrt(residual_variance) / std::sqrt(fit.gg);
        } else {
            t[i] = r * std::sqrt(df / (1.0 - r * r));
            se[i] = std::sqrt(fit.ee) * std::sqrt(1.0 - r * r) / (std::sqrt(fit.gg) * std::sqrt(df));
        }
        pvalue[i] = 2.0 * R::pt(std::fabs(t[i]), df, 0, 0);
    }
    return Rcpp::List::create(Rcpp::Named("pvalue") = pvalue, Rcpp::Named("beta") = beta,
                              Rcpp::Named("se") = se, Rcpp::Named("t") = t,
                              Rcpp::Named("perfect") = perfect);
}
