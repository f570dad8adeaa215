// The interaction kernel as its step list reads: one pass per step over
// whole scratch columns, one cell at a time. The reference that every path
// of the package's kernel must match bit for bit, and the baseline of the
// kernel benchmark.
#ifndef VINTOR_KERNEL_LITERAL_H
#define VINTOR_KERNEL_LITERAL_H

#include <cmath>
#include <cstddef>

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace literal {

inline double dot(const double* a, const double* b, std::size_t n) {
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) sum += a[j] * b[j];
    return sum;
}

// v -= (v . basis / basis_norm2) * basis
inline void project_off(double* v, const double* basis, double basis_norm2, std::size_t n) {
    const double coefficient = dot(v, basis, n) / basis_norm2;
    for (std::size_t j = 0; j < n; ++j) v[j] -= coefficient * basis[j];
}

constexpr double explained = 1e-7;

// Cells results[k + i * p] for scanned columns [begin, end); E, F and G hold
// n doubles each.
inline void scan_columns(const double* y, std::size_t n, std::size_t p, const double* scanned,
                         const double* fixed_column, double* results, double* E, double* F,
                         double* G, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        const double* s = scanned + i * n;
        const double ss = dot(s, s, n);
        const double fixed_norm = std::sqrt(dot(fixed_column, fixed_column, n));
        for (std::size_t j = 0; j < n; ++j) F[j] = fixed_column[j];
        for (std::size_t j = 0; j < n; ++j) G[j] = s[j] * F[j];
        double total = 0.0;
        for (std::size_t j = 0; j < n; ++j) total += G[j];
        const double mean = total / static_cast<double>(n);
        for (std::size_t j = 0; j < n; ++j) G[j] -= mean;
        const double centred_norm = std::sqrt(dot(G, G, n));
        project_off(F, s, ss, n);
        const double ff = dot(F, F, n);
        project_off(G, s, ss, n);
        project_off(G, F, ff, n);
        double gn = std::sqrt(dot(G, G, n));
        // An interaction, or a fixed column, that the projections reduce to
        // below 1e-7 of its norm is explained: no cell of this column.
        if (gn < explained * centred_norm || std::sqrt(ff) < explained * fixed_norm) gn = NAN;
        for (std::size_t k = 0; k < p; ++k) {
            const double* response = y + k * n;
            const double response_norm = std::sqrt(dot(response, response, n));
            for (std::size_t j = 0; j < n; ++j) E[j] = response[j];
            project_off(E, s, ss, n);
            project_off(E, F, ff, n);
            double en = std::sqrt(dot(E, E, n));
            if (en < explained * response_norm) en = NAN;
            results[k + i * p] = dot(G, E, n) / (en * gn);
        }
    }
}

// The t statistic of cell (response, s) from the residual sum of squares:
// the response cleared of s, F and then of G, as a least-squares fit's
// residual. `perfect` tells whether its variance is below 1e-30 of the
// fitted values' variance.
inline double residual_t(const double* response, const double* s, const double* fixed_column,
                         std::size_t n, double* E, double* F, double* G, bool* perfect) {
    const double ss = dot(s, s, n);
    for (std::size_t j = 0; j < n; ++j) F[j] = fixed_column[j];
    for (std::size_t j = 0; j < n; ++j) G[j] = s[j] * F[j];
    double total = 0.0;
    for (std::size_t j = 0; j < n; ++j) total += G[j];
    const double mean = total / static_cast<double>(n);
    for (std::size_t j = 0; j < n; ++j) G[j] -= mean;
    project_off(F, s, ss, n);
    const double ff = dot(F, F, n);
    project_off(G, s, ss, n);
    project_off(G, F, ff, n);
    const double gg = dot(G, G, n);
    for (std::size_t j = 0; j < n; ++j) E[j] = response[j];
    const double yy = dot(E, E, n);
    project_off(E, s, ss, n);
    project_off(E, F, ff, n);
    const double ge = dot(G, E, n);
    project_off(E, G, gg, n);
    const double rss = dot(E, E, n);
    const double df = static_cast<double>(n) - 4.0;
    *perfect = rss / df < 1e-30 * ((yy - rss) / static_cast<double>(n - 1));
    return ge / (std::sqrt(gg) * std::sqrt(rss / df));
}

}  // namespace literal

#endif
