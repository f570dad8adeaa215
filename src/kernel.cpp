// Contraction of a * b + c into a fused multiply-add changes the rounding of
// every cell; it is off for this file whatever flags the build uses.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
#ifdef __FAST_MATH__
#error "the interaction kernel must not be built with -ffast-math"
#endif

#include "kernel.h"

#include <cmath>
#ifdef _OPENMP
#include <omp.h>
#endif

namespace vintor {
namespace {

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

void scan_columns(const double* y, std::size_t n, std::size_t p, const double* scanned,
                  const double* fixed_column, double* results, double* E, double* F, double* G,
                  std::size_t begin, std::size_t end) {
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

}  // namespace

void interaction_kernel(const double* y, std::size_t n, std::size_t p, const double* scanned,
                        std::size_t m, const double* fixed_column, double* results,
                        const KernelScratch& scratch, int team_size) {
#ifdef _OPENMP
#pragma omp parallel num_threads(team_size)
#endif
    {
#ifdef _OPENMP
        const int T = omp_get_num_threads(), t = omp_get_thread_num();
#else
        const int T = 1, t = 0;
#endif
        std::size_t begin, end;
        thread_share(m, T, t, begin, end);
        scan_columns(y, n, p, scanned, fixed_column, results, scratch.response[t],
                     scratch.fixed[t], scratch.interaction[t], begin, end);
    }
}

}  // namespace vintor
