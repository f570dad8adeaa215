// The kernel's per-thread work for x86 CPUs with AVX-512F: lanes of eight
// doubles. AVX-512F implies FMA, which the sweep header's pragma keeps from
// contracting separate multiplies and adds.
#include "kernel_share.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#ifdef VINTOR_KERNEL_X86
// Only the code below the pragma, all in its own namespace, may use AVX-512:
// nothing from a shared header is instantiated after it.
#pragma GCC push_options
#pragma GCC target("avx512f")
#define VINTOR_SWEEP_WIDTH 8
#define VINTOR_SWEEP_NAMESPACE avx512
#include "kernel_sweep.h"

namespace vintor {

namespace avx512 {

// Eight response columns (one vector) and four scanned columns per group,
// tiles sized for 32 vector registers.
struct Avx512Shape {
    static constexpr int width = 8, groups = 1, scanned = 4;
    static constexpr bool transposed = true;
    static constexpr int tile1_groups = 1, tile1_scanned = 4;
    static constexpr int tile2_groups = 1, tile2_scanned = 4;
    static constexpr int tile3_groups = 1, tile3_scanned = 2;
};
}  // namespace avx512

void scan_share_avx512(const KernelShare& share) { avx512::scan_share_with<avx512::Avx512Shape>(share); }

}  // namespace vintor
#pragma GCC pop_options
#endif
