#include "kernel.h"
#include "kernel_share.h"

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
