// The screen for any CPU: lanes of two doubles through the
// compiler's generic vector extensions.
#include "screen.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#define VINTOR_PRODUCT_WIDTH 2
#define VINTOR_PRODUCT_NAMESPACE screen_portable
#include "screen_product.h"

namespace vintor {

namespace screen_portable {

// Twelve accumulators of 16 vector registers.
struct PortableProductShape {
    static constexpr int responses = 3, columns = 4;
};

}  // namespace screen_portable

const ScreenRoutines portable_screen_routines = {
    screen_portable::dot, screen_portable::column_terms_of,
    screen_portable::product_with<screen_portable::PortableProductShape>,
    screen_portable::screen_cells,
    screen_portable::single_product_with<screen_portable::PortableProductShape>};

}  // namespace vintor
