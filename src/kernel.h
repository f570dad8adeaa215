#ifndef VINTOR_KERNEL_H
#define VINTOR_KERNEL_H

#include <cstddef>

namespace vintor {

// Per-thread scratch of one scan: entry t of each array belongs to thread t
// of the parallel region and holds `capacity` doubles.
struct KernelScratch {
    double* const* response;
    double* const* fixed;
    double* const* interaction;
    std::size_t capacity;
    int num_sets;
};

// Instruction sets the kernel has code for. `portable` is plain C++ (GCC
// vector extensions of two doubles where the compiler has them) and runs
// everywhere; the others exist on x86 only and are taken when the CPU has them.
enum class KernelIsa { portable, avx2, avx512 };

// Whether this build has code for `isa` and the CPU running it can execute it.
bool kernel_isa_available(KernelIsa isa);

// The widest available instruction set.
KernelIsa best_kernel_isa();

// How a thread arranges its work; none of it changes a cell's bits.
struct KernelTuning {
    KernelIsa isa;
    // Response columns per cache block; 0 sizes blocks from the scratch
    // capacity and a budget that keeps a block in a core's L2 cache.
    std::size_t block_columns;
};

// For one fixed predictor column, writes results[k + i * p] for every
// response column k < p and scanned column i < m: the correlation of response
// k with the interaction s_i * f after both are cleared of s_i and of f (and
// the interaction of its mean) by successive single-column projections.
// A cell is NaN when the columns it is cleared of explain the interaction,
// the fixed column or the response up to rounding (see kernel_share.h): its
// correlation would be rounding noise.
//
// Matrices are column-major with n rows; `fixed_column` points at n doubles.
// Every cell is the same sequence of IEEE double operations whatever the
// team size, instruction set or blocking: dot products are sums from 0 in
// increasing row order, with no fused multiply-add. Scanned columns are split
// into contiguous blocks, one per thread; nothing is allocated or thrown
// inside the region, and no cell beyond p * m is touched. Requires
// 1 <= team_size <= scratch.num_sets, scratch.capacity >= n, and an
// available `tuning.isa`.
void interaction_kernel(const double* y, std::size_t n, std::size_t p,
                        const double* scanned, std::size_t m,
                        const double* fixed_column, double* results,
                        const KernelScratch& scratch, int team_size,
                        const KernelTuning& tuning);

// The same with the widest available instruction set and default blocking.
void interaction_kernel(const double* y, std::size_t n, std::size_t p,
                        const double* scanned, std::size_t m,
                        const double* fixed_column, double* results,
                        const KernelScratch& scratch, int team_size);

// One cell worked through step by step in the kernel's own sequence of
// operations, so that ge and gg have the kernel's bits, then the response
// also cleared of the interaction: the fit's residual sum of squares as a
// sum of squared residuals. Where 1 - r^2 is small it has lost its digits to
// cancellation; rss has not. E, F and G hold n doubles each.
struct CellFit {
    double ge;   // G.E
    double gg;   // G.G
    double rss;  // residual sum of squares of the full fit
    double yy;   // the response column's squared norm
};
CellFit refit_cell(const double* response, const double* scanned_column,
                   const double* fixed_column, std::size_t n, double* E, double* F, double* G);

// The first and one-past-last scanned column of thread t in a team of T.
inline void thread_share(std::size_t m, int T, int t, std::size_t& begin, std::size_t& end) {
    const std::size_t q = m / T, rem = m % T, tt = static_cast<std::size_t>(t);
    if (tt < rem) {
        begin = tt * (q + 1);
        end = begin + q + 1;
    } else {
        begin = tt * q + rem;
        end = begin + q;
    }
}

}  // namespace vintor

#endif
