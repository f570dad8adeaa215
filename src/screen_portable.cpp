// The screen's product for any CPU: lanes of two doubles through the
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

void screen_product_portable(const ScreenProduct& product) {
    screen_portable::product_with<screen_portable::PortableProductShape>(product);
}

double screen_cells_portable(const ScreenCells& cells) {
    return screen_portable::screen_cells(cells);
}

}  // namespace vintor
