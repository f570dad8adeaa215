// refit_cell must round exactly as the kernel's passes do.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "kernel.h"
#include "kernel_share.h"

#include <cmath>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace vintor {

bool kernel_isa_available(KernelIsa isa) {
    switch (isa) {
    case KernelIsa::portable:
        return true;
#ifdef VINTOR_KERNEL_X86
    case KernelIsa::avx2:
        return __builtin_cpu_supports("avx2");
    case KernelIsa::avx512:
        return __builtin_cpu_supports("avx512f");
#endif
    default:
        return false;
    }
}

KernelIsa best_kernel_isa() {
    if (kernel_isa_available(KernelIsa::avx512)) return KernelIsa::avx512;
    if (kernel_isa_available(KernelIsa::avx2)) return KernelIsa::avx2;
    return KernelIsa::portable;
}

namespace {

double dot(const double* a, const double* b, std::size_t n) {
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) sum += a[j] * b[j];
    return sum;
}

// v -= (v . basis / basis_norm2) * basis
void project_off(double* v, const double* basis, double basis_norm2, std::size_t n) {
    const double coefficient = dot(v, basis, n) / basis_norm2;
    for (std::size_t j = 0; j < n; ++j) v[j] -= coefficient * basis[j];
}

}  // namespace

CellFit refit_cell(const double* response, const double* s, const double* f, std::size_t n,
                   double* E, double* F, double* G) {
    const double ss = dot(s, s, n);
    for (std::size_t j = 0; j < n; ++j) F[j] = f[j];
    for (std::size_t j = 0; j < n; ++j) G[j] = s[j] * F[j];
    double total = 0.0;
    for (std::size_t j = 0; j < n; ++j) total += G[j];
    const double mean = total / static_cast<double>(n);
    for (std::size_t j = 0; j < n; ++j) G[j] -= mean;
    project_off(F, s, ss, n);
    const double ff = dot(F, F, n);
    project_off(G, s, ss, n);
    project_off(G, F, ff, n);
    CellFit fit;
    fit.gg = dot(G, G, n);
    for (std::size_t j = 0; j < n; ++j) E[j] = response[j];
    fit.yy = dot(E, E, n);
    project_off(E, s, ss, n);
    project_off(E, F, ff, n);
    fit.ge = dot(G, E, n);
    project_off(E, G, fit.gg, n);
    fit.rss = dot(E, E, n);
    return fit;
}

namespace {

typedef void (*ShareFunction)(const KernelShare&);

ShareFunction share_function(KernelIsa isa) {
#ifdef VINTOR_KERNEL_X86
    if (isa == KernelIsa::avx512) return scan_share_avx512;
    if (isa == KernelIsa::avx2) return scan_share_avx2;
#endif
    (void)isa;
    return scan_share_portable;
}

}  // namespace

void interaction_kernel(const double* y, std::size_t n, std::size_t p, const double* scanned,
                        std::size_t m, const double* fixed_column, double* results,
                        const KernelScratch& scratch, int team_size, const KernelTuning& tuning) {
    const ShareFunction run_share = share_function(tuning.isa);
    double fixed_norm2 = 0.0;
    for (std::size_t j = 0; j < n; ++j) fixed_norm2 += fixed_column[j] * fixed_column[j];
    const double fixed_norm = std::sqrt(fixed_norm2);
#ifdef _OPENMP
#pragma omp parallel num_threads(team_size)
#endif
    {
#ifdef _OPENMP
        const int T = omp_get_num_threads(), t = omp_get_thread_num();
#else
        const int T = 1, t = 0;
#endif
        KernelShare share;
        thread_share(m, T, t, share.begin, share.end);
        if (share.begin < share.end) {
            share.y = y;
            share.n = n;
            share.p = p;
            share.scanned = scanned;
            share.fixed_column = fixed_column;
            share.fixed_norm = fixed_norm;
            share.results = results;
            share.response = scratch.response[t];
            share.fixed = scratch.fixed[t];
            share.interaction = scratch.interaction[t];
            share.capacity = scratch.capacity;
            share.block_columns = tuning.block_columns;
            run_share(share);
        }
    }
}

void interaction_kernel(const double* y, std::size_t n, std::size_t p, const double* scanned,
                        std::size_t m, const double* fixed_column, double* results,
                        const KernelScratch& scratch, int team_size) {
    // The CPU does not change during a session.
    static const KernelTuning tuning{best_kernel_isa(), 0};
    interaction_kernel(y, n, p, scanned, m, fixed_column, results, scratch, team_size, tuning);
}

}  // namespace vintor
