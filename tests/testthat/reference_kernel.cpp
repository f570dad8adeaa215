// The interaction kernel written out step by step, one pass per step, as the
// reference the package's kernel must match bit for bit.
#include <Rcpp.h>
#include <cmath>
#include <vector>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#endif

static double dot(const std::vector<double>& a, const double* b) {
    double sum = 0.0;
    for (std::size_t j = 0; j < a.size(); ++j) sum += a[j] * b[j];
    return sum;
}

// Cells r[k + i * p] for one fixed column, in result-cell order.
// [[Rcpp::export]]
Rcpp::NumericVector reference_cells(Rcpp::NumericMatrix y, Rcpp::NumericMatrix scanned,
                                    Rcpp::NumericMatrix fixed, int fixed_column) {
    const std::size_t n = y.nrow(), p = y.ncol(), m = scanned.ncol();
    Rcpp::NumericVector cells(p * m);
    std::vector<double> F(n), G(n), E(n);
    for (std::size_t i = 0; i < m; ++i) {
        const double* s = &scanned[i * n];
        std::vector<double> sv(s, s + n);
        const double ss = dot(sv, s);
        for (std::size_t j = 0; j < n; ++j) F[j] = fixed[fixed_column * n + j];
        for (std::size_t j = 0; j < n; ++j) G[j] = s[j] * F[j];
        double sum = 0.0;
        for (std::size_t j = 0; j < n; ++j) sum += G[j];
        const double mean = sum / static_cast<double>(n);
        for (std::size_t j = 0; j < n; ++j) G[j] = G[j] - mean;
        const double a = dot(F, s) / ss;
        for (std::size_t j = 0; j < n; ++j) F[j] = F[j] - a * s[j];
        const double ff = dot(F, F.data());
        const double b = dot(G, s) / ss;
        for (std::size_t j = 0; j < n; ++j) G[j] = G[j] - b * s[j];
        const double c = dot(G, F.data()) / ff;
        for (std::size_t j = 0; j < n; ++j) G[j] = G[j] - c * F[j];
        const double gn = std::sqrt(dot(G, G.data()));
        for (std::size_t k = 0; k < p; ++k) {
            for (std::size_t j = 0; j < n; ++j) E[j] = y[k * n + j];
            const double d = dot(E, s) / ss;
            for (std::size_t j = 0; j < n; ++j) E[j] = E[j] - d * s[j];
            const double e = dot(E, F.data()) / ff;
            for (std::size_t j = 0; j < n; ++j) E[j] = E[j] - e * F[j];
            const double en = std::sqrt(dot(E, E.data()));
            cells[k + i * p] = dot(G, E.data()) / (en * gn);
        }
    }
    return cells;
}

// The p-value of a cell exactly as the scan computes it.
// [[Rcpp::export]]
Rcpp::NumericVector reference_pvalues(Rcpp::NumericVector cells, int n) {
    const double df = n - 4;
    Rcpp::NumericVector out(cells.size());
    for (R_xlen_t i = 0; i < cells.size(); ++i) {
        const double r = cells[i];
        const double t = r * std::sqrt(df / (1.0 - r * r));
        out[i] = 2.0 * R::pt(std::fabs(t), df, 0, 0);
    }
    return out;
}
