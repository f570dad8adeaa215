// The screen's steps for x86 CPUs with AVX-512F: lanes of eight doubles,
// multiplies and adds fused.
#include "screen.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#ifdef VINTOR_KERNEL_X86
#include <immintrin.h>

// Only the code below the pragma, all in its own namespace, may use AVX-512:
// nothing from a shared header is instantiated after it.
#pragma GCC push_options
#pragma GCC target("avx512f")
#pragma GCC optimize("fp-contract=fast")
#define VINTOR_PRODUCT_WIDTH 8
#define VINTOR_PRODUCT_SQRT(v) ((V)_mm512_mask_sqrt_pd((__m512d)(v), (__mmask8)-1, (__m512d)(v)))
#define VINTOR_PRODUCT_NAMESPACE screen_avx512
#include "screen_product.h"

namespace vintor {

namespace screen_avx512 {

// Twenty-four accumulators, four response vectors and one product vector in
// the 32 vector registers.
struct Avx512ProductShape {
    static constexpr int responses = 4, columns = 6;
};

}  // namespace screen_avx512

const ScreenRoutines avx512_screen_routines = {
    screen_avx512::dot, screen_avx512::column_terms_of,
    screen_avx512::product_with<screen_avx512::Avx512ProductShape>, screen_avx512::screen_cells,
    screen_avx512::single_product_with<screen_avx512::Avx512ProductShape>};

}  // namespace vintor
#pragma GCC pop_options
#endif
