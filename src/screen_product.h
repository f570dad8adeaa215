// The screen's matrix product, written once over a lane width and included
// by each instruction-set file after its target options, with
// VINTOR_PRODUCT_NAMESPACE and VINTOR_PRODUCT_WIDTH defined: everything here
// lands in that namespace, so variants built with different target options
// never share a symbol. The includer first includes <cstddef>, <cstring> and
// screen.h.
//
// Its values only screen cells, so sums may run in any order and contract
// into fused multiply-adds: the error bound of the screen holds for any
// order of a dot product.

#ifndef VINTOR_PRODUCT_NAMESPACE
#error "define VINTOR_PRODUCT_NAMESPACE before including screen_product.h"
#endif

#define VINTOR_UNROLL _Pragma("GCC unroll 16")

namespace vintor {
namespace VINTOR_PRODUCT_NAMESPACE {

constexpr int W = VINTOR_PRODUCT_WIDTH;
typedef double V __attribute__((vector_size(W * sizeof(double))));

inline V load(const double* from) {
    V v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

// Rows [j0, j1) of R response columns y[r] against C product columns b[c],
// added to out[c * stride + r].
template <int R, int C>
inline void tile(const double* const* y, const double* const* b, std::size_t j0, std::size_t j1,
                 double* out, std::size_t stride) {
    V acc[R][C];
    VINTOR_UNROLL
    for (int r = 0; r < R; ++r)
        VINTOR_UNROLL
        for (int c = 0; c < C; ++c) acc[r][c] = V{};
    std::size_t j = j0;
    for (; j + W <= j1; j += W) {
        V yv[R];
        VINTOR_UNROLL
        for (int r = 0; r < R; ++r) yv[r] = load(y[r] + j);
        VINTOR_UNROLL
        for (int c = 0; c < C; ++c) {
            const V bv = load(b[c] + j);
            VINTOR_UNROLL
            for (int r = 0; r < R; ++r) acc[r][c] += yv[r] * bv;
        }
    }
    VINTOR_UNROLL
    for (int r = 0; r < R; ++r)
        VINTOR_UNROLL
        for (int c = 0; c < C; ++c) {
            double sum = 0.0;
            VINTOR_UNROLL
            for (int l = 0; l < W; ++l) sum += acc[r][c][l];
            for (std::size_t i = j; i < j1; ++i) sum += y[r][i] * b[c][i];
            out[c * stride + r] += sum;
        }
}

// tile<R, C> for a run of `rows` <= R responses and `columns` <= C columns,
// all bounds known at compile time.
template <int R, int C>
inline void any_tile(int rows, int columns, const double* const* y, const double* const* b,
                     std::size_t j0, std::size_t j1, double* out, std::size_t stride) {
    if constexpr (R > 1)
        if (rows < R) return any_tile<R - 1, C>(rows, columns, y, b, j0, j1, out, stride);
    if constexpr (C > 1)
        if (columns < C) return any_tile<R, C - 1>(rows, columns, y, b, j0, j1, out, stride);
    tile<R, C>(y, b, j0, j1, out, stride);
}

// Rows per pass: the tile's columns stay in the L1 cache while the block's
// responses stream through it from L2.
constexpr std::size_t product_rows = 384;

template <class Shape>
inline void product_with(const ScreenProduct& t) {
    constexpr int R = Shape::responses, C = Shape::columns;
    const std::size_t stride = t.responses;
    std::memset(t.out, 0, t.columns * stride * sizeof(double));
    for (std::size_t j0 = 0; j0 < t.n; j0 += product_rows) {
        const std::size_t j1 = j0 + product_rows < t.n ? j0 + product_rows : t.n;
        for (std::size_t c0 = 0; c0 < t.columns; c0 += C) {
            const int ct = static_cast<int>(t.columns - c0 < C ? t.columns - c0 : C);
            for (std::size_t k0 = 0; k0 < t.responses; k0 += R) {
                const int rt = static_cast<int>(t.responses - k0 < R ? t.responses - k0 : R);
                const double* y[R];
                for (int r = 0; r < rt; ++r) y[r] = t.y + (t.first_response + k0 + r) * t.n;
                any_tile<R, C>(rt, ct, y, t.column + c0, j0, j1, t.out + c0 * stride + k0,
                               stride);
            }
        }
    }
}

}  // namespace VINTOR_PRODUCT_NAMESPACE
}  // namespace vintor

#undef VINTOR_UNROLL
#undef VINTOR_PRODUCT_NAMESPACE
#undef VINTOR_PRODUCT_WIDTH
