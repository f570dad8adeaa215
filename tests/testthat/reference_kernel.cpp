// The step-by-step kernel of kernel_literal.h as R functions: the reference
// that the package's scans must match bit for bit. The test helper that
// compiles this file puts an #include line for kernel_literal.h in front.

// [[Rcpp::plugins(cpp17)]]
#include <Rcpp.h>
#include <vector>

// Cells r[k + i * p] for one fixed column, in result-cell order.
// [[Rcpp::export]]
Rcpp::NumericVector reference_cells(Rcpp::NumericMatrix y, Rcpp::NumericMatrix scanned,
                                    Rcpp::NumericMatrix fixed, int fixed_column) {
    const std::size_t n = y.nrow(), p = y.ncol(), m = scanned.ncol();
    Rcpp::NumericVector cells(p * m);
    std::vector<double> E(n), F(n), G(n);
    literal::scan_columns(y.begin(), n, p, scanned.begin(), fixed.begin() + fixed_column * n,
                          cells.begin(), E.data(), F.data(), G.data(), 0, m);
    return cells;
}

// The p-value of each cell of one fixed column as the scan computes it:
// from r, or from the residual sum of squares where 1 - r^2 < 1e-6.
// `perfect` marks the residual-route cells at rounding level.
// [[Rcpp::export]]
Rcpp::List reference_pvalues(Rcpp::NumericVector cells, Rcpp::NumericMatrix y,
                                      Rcpp::NumericMatrix scanned, Rcpp::NumericMatrix fixed,
                                      int fixed_column) {
    const std::size_t n = y.nrow(), p = y.ncol();
    const double df = static_cast<double>(n) - 4.0;
    std::vector<double> E(n), F(n), G(n);
    Rcpp::NumericVector out(cells.size());
    Rcpp::LogicalVector perfect_fits(cells.size());
    for (R_xlen_t i = 0; i < cells.size(); ++i) {
        const double r = cells[i];
        double t;
        if (1.0 - r * r < 1e-6) {
            const std::size_t k = i % p, j = i / p;
            bool perfect = false;
            t = literal::residual_t(&y[k * n], &scanned[j * n], &fixed[fixed_column * n], n,
                                    E.data(), F.data(), G.data(), &perfect);
            perfect_fits[i] = perfect;
        } else {
            t = r * std::sqrt(df / (1.0 - r * r));
        }
        out[i] = 2.0 * R::pt(std::fabs(t), df, 0, 0);
    }
    return Rcpp::List::create(Rcpp::Named("pvalue") = out,
                              Rcpp::Named("perfect") = perfect_fits);
}
