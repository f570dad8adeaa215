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

// Cells results[k + i * p] for scanned columns [begin, end); E, F and G hold
// n doubles each.
inline void scan_columns(const double* y, std::size_t n, std::size_t p, const double* scanned,
                         const double* fixed_column, double* results, double* E, double* F,
                         double* G, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        const double* s = scanned + i * n;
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
        const double gn = std::sqrt(dot(G, G, n));
        for (std::size_t k = 0; k < p; ++k) {
            const double* response = y + k * n;
            for (std::size_t j = 0; j < n; ++j) E[j] = response[j];
            project_off(E, s, ss, n);
            project_off(E, F, ff, n);
            const double en = std::sqrt(dot(E, E, n));
            results[k + i * p] = dot(G, E, n) / (en * gn);
        }
    }
}

}  // namespace literal

#endif
