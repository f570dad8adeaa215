// The kernel's per-thread work for x86 CPUs with AVX2: lanes of four doubles.
// AVX2 alone does not enable FMA; the sweep header forbids contraction anyway.
#include "kernel_share.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#ifdef VINTOR_KERNEL_X86
// Only the code below the pragma, all in its own namespace, may use AVX2:
// nothing from a shared header is instantiated after it.
#pragma GCC push_options
#pragma GCC target("avx2")
#define VINTOR_SWEEP_WIDTH 4
#define VINTOR_SWEEP_NAMESPACE avx2
#include "kernel_sweep.h"

namespace vintor {

namespace avx2 {

// Eight response columns (two vectors) and four scanned columns per group;
// each pass's tile keeps its accumulators and coefficients within the 16
// vector registers and needs at most two loads per two multiplies.
struct Avx2Shape {
    static constexpr int width = 4, groups = 2, scanned = 4;
    static constexpr bool transposed = true;
    static constexpr int tile1_groups = 2, tile1_scanned = 4;
    static constexpr int tile2_groups = 2, tile2_scanned = 2;
    static constexpr int tile3_groups = 2, tile3_scanned = 1;
};
}  // namespace avx2

void scan_share_avx2(const KernelShare& share) { avx2::scan_share_with<avx2::Avx2Shape>(share); }

}  // namespace vintor
#pragma GCC pop_options
#endif
