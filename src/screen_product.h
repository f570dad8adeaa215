// The screen's matrix product, written once over a lane width and included
// by each instruction-set file after its target options, with
// VINTOR_PRODUCT_NAMESPACE and VINTOR_PRODUCT_WIDTH defined: everything here
// lands in that namespace, so variants built with different target options
// never share a symbol. The includer first includes <cmath>, <cstddef>,
// <cstring>, <limits> and screen.h, and may define VINTOR_PRODUCT_SQRT(v),
// the square roots of the lanes of v.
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

// The cells are screened r's and bounds, computed as written: nothing below
// is contracted into fused multiply-adds.
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")

namespace vintor {
namespace VINTOR_PRODUCT_NAMESPACE {

inline double sqrt_of(double v) { return std::sqrt(v); }
inline V sqrt_of(V v) {
#ifdef VINTOR_PRODUCT_SQRT
    return VINTOR_PRODUCT_SQRT(v);
#else
    for (int l = 0; l < W; ++l) v[l] = std::sqrt(v[l]);
    return v;
#endif
}

// One cell of ScreenCells, or W side by side (Value a double or a V): its
// screened r, or NaN, with its margin in `margin` (0 unless screened). Lanes
// round as the scalar steps do.
template <class Value>
inline Value screen_cell(const ScreenCells& c, Value ys, Value yg, Value yy, Value yf, Value norm,
                         Value& margin) {
#ifdef __clang__
#pragma clang fp contract(off)
#endif
    const Value none = Value{} + std::numeric_limits<double>::quiet_NaN();
    const Value yF = yf - c.a * ys;
    const Value ee = yy - ys * ys * c.inverse_ss - yF * yF * c.inverse_ff;
    const Value inverse_e = 1.0 / sqrt_of(ee);
    const Value r = yg * c.inverse_g * inverse_e;
    const Value ky = norm * inverse_e;
    const Value bound =
        c.bound_scale * (ky * ky * c.fixed_term + (1.0 + ky) * c.interaction_term);
    const Value magnitude = r < 0.0 ? -r : r;
    const auto screened = (ky <= screen_largest_condition) & (bound <= screen_largest_bound) &
                          (magnitude + screen_margin_factor * bound < c.cut);
    margin = screened ? screen_margin_factor * bound : Value{};
    return screened ? r : none;
}

inline double screen_cells(const ScreenCells& c) {
    V widest_lanes = V{};
    std::size_t k = 0;
    for (; k + W <= c.count; k += W) {
        V margin;
        const V r = screen_cell(c, load(c.ys + k), load(c.yg + k), load(c.yy + k),
                                load(c.yf + k), load(c.norm + k), margin);
        std::memcpy(c.out + k, &r, sizeof r);
        widest_lanes = widest_lanes < margin ? margin : widest_lanes;
    }
    double widest = 0.0;
    for (int l = 0; l < W; ++l) widest = widest < widest_lanes[l] ? widest_lanes[l] : widest;
    for (; k < c.count; ++k) {
        double margin;
        c.out[k] = screen_cell(c, c.ys[k], c.yg[k], c.yy[k], c.yf[k], c.norm[k], margin);
        widest = widest < margin ? margin : widest;
    }
    return widest;
}

}  // namespace VINTOR_PRODUCT_NAMESPACE
}  // namespace vintor
#pragma GCC pop_options

#undef VINTOR_UNROLL
#undef VINTOR_PRODUCT_NAMESPACE
#undef VINTOR_PRODUCT_WIDTH
#undef VINTOR_PRODUCT_SQRT
