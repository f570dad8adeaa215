// The kernel's per-thread work for any CPU: lanes of two doubles through the
// compiler's generic vector extensions (SSE2 on x86-64, NEON on AArch64).
#include "kernel_share.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#define VINTOR_SWEEP_WIDTH 2
#define VINTOR_SWEEP_NAMESPACE portable
#include "kernel_sweep.h"

namespace vintor {

namespace portable {

// Eight response columns (four vectors of two) and four scanned columns per
// sweep, tiles sized for 16 vector registers.
struct PortableShape {
    static constexpr int width = 2, groups = 4, scanned = 4;
    static constexpr bool transposed = true;
    static constexpr int tile1_groups = 4, tile1_scanned = 2;
    static constexpr int tile2_groups = 2, tile2_scanned = 2;
    static constexpr int tile3_groups = 2, tile3_scanned = 1;
};
}  // namespace portable

void scan_share_portable(const KernelShare& share) { portable::scan_share_with<portable::PortableShape>(share); }

}  // namespace vintor
