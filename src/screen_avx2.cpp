// The screen's steps for x86 CPUs with AVX2 and FMA: lanes of four doubles,
// multiplies and adds fused.
#include "screen.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#ifdef VINTOR_KERNEL_X86
#include <immintrin.h>

// Only the code below the pragma, all in its own namespace, may use AVX2 and
// FMA: nothing from a shared header is instantiated after it.
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#pragma GCC optimize("fp-contract=fast")
#define VINTOR_PRODUCT_WIDTH 4
#define VINTOR_PRODUCT_SQRT(v) ((V)_mm256_sqrt_pd((__m256d)(v)))
#define VINTOR_PRODUCT_NAMESPACE screen_avx2
#include "screen_product.h"

namespace vintor {

namespace screen_avx2 {

// Twelve accumulators, three response vectors and one product vector in the
// 16 vector registers: seven loads per twelve fused multiply-adds.
struct Avx2ProductShape {
    static constexpr int responses = 3, columns = 4;
};

}  // namespace screen_avx2

const ScreenRoutines avx2_screen_routines = {
    screen_avx2::dot, screen_avx2::column_terms_of,
    screen_avx2::product_with<screen_avx2::Avx2ProductShape>, screen_avx2::screen_cells,
    screen_avx2::single_product_with<screen_avx2::Avx2ProductShape>};

}  // namespace vintor
#pragma GCC pop_options
#endif
