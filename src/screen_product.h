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
// order of a dot product. The cells below must not contract. Both settings
// are scoped pragmas around this code only, not per-file flags in Makevars:
// the product and the cells share each instruction set's file, and the test
// harness and bench/ build these sources in one translation unit with flags
// of their own, where the cells must still round as the package's do.

#ifndef VINTOR_PRODUCT_NAMESPACE
#error "define VINTOR_PRODUCT_NAMESPACE before including screen_product.h"
#endif

#define VINTOR_UNROLL _Pragma("GCC unroll 16")

namespace vintor {
namespace VINTOR_PRODUCT_NAMESPACE {

constexpr int W = VINTOR_PRODUCT_WIDTH;
typedef double V __attribute__((vector_size(W * sizeof(double))));

// Always inlined, also into the cells' steps, whose options differ.
__attribute__((always_inline)) inline V load(const double* from) {
    V v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

// Lanes of T as wide as the instruction set's doubles.
template <class T>
struct ProductLanes {
    static constexpr int width = W * static_cast<int>(sizeof(double) / sizeof(T));
    typedef T type __attribute__((vector_size(W * sizeof(double))));
    static type load(const T* from) {
        type v;
        std::memcpy(&v, from, sizeof v);
        return v;
    }
};

// Rows [j0, j1) of R response columns y[r] against C product columns b[c],
// added to out[c * stride + r]; sums of T, each tile's finished in double.
template <int R, int C, class T>
inline void tile(const T* const* y, const T* const* b, std::size_t j0, std::size_t j1,
                 double* out, std::size_t stride) {
    typedef ProductLanes<T> L;
    typedef typename L::type VT;
    constexpr int width = L::width;
    VT acc[R][C];
    VINTOR_UNROLL
    for (int r = 0; r < R; ++r)
        VINTOR_UNROLL
        for (int c = 0; c < C; ++c) acc[r][c] = VT{};
    std::size_t j = j0;
    for (; j + width <= j1; j += width) {
        VT yv[R];
        VINTOR_UNROLL
        for (int r = 0; r < R; ++r) yv[r] = L::load(y[r] + j);
        VINTOR_UNROLL
        for (int c = 0; c < C; ++c) {
            const VT bv = L::load(b[c] + j);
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
            for (int l = 0; l < width; ++l) sum += acc[r][c][l];
            for (std::size_t i = j; i < j1; ++i) sum += static_cast<double>(y[r][i] * b[c][i]);
            out[c * stride + r] += sum;
        }
}

// tile<R, C> for a run of `rows` <= R responses and `columns` <= C columns,
// all bounds known at compile time.
template <int R, int C, class T>
inline void any_tile(int rows, int columns, const T* const* y, const T* const* b,
                     std::size_t j0, std::size_t j1, double* out, std::size_t stride) {
    if constexpr (R > 1)
        if (rows < R) return any_tile<R - 1, C, T>(rows, columns, y, b, j0, j1, out, stride);
    if constexpr (C > 1)
        if (columns < C) return any_tile<R, C - 1, T>(rows, columns, y, b, j0, j1, out, stride);
    tile<R, C, T>(y, b, j0, j1, out, stride);
}

// Rows per pass: the tile's columns stay in the L1 cache while the block's
// responses stream through it from L2.
constexpr std::size_t product_rows = 384;

template <class Shape, class T>
inline void product_of(const ProductOf<T>& t) {
    constexpr int R = Shape::responses, C = Shape::columns;
    const std::size_t stride = t.responses;
    std::memset(t.out, 0, t.columns * stride * sizeof(double));
    for (std::size_t j0 = 0; j0 < t.n; j0 += product_rows) {
        const std::size_t j1 = j0 + product_rows < t.n ? j0 + product_rows : t.n;
        for (std::size_t c0 = 0; c0 < t.columns; c0 += C) {
            const int ct = static_cast<int>(t.columns - c0 < C ? t.columns - c0 : C);
            for (std::size_t k0 = 0; k0 < t.responses; k0 += R) {
                const int rt = static_cast<int>(t.responses - k0 < R ? t.responses - k0 : R);
                const T* y[R];
                for (int r = 0; r < rt; ++r) y[r] = t.y + (t.first_response + k0 + r) * t.n;
                any_tile<R, C, T>(rt, ct, y, t.column + c0, j0, j1, t.out + c0 * stride + k0,
                                  stride);
            }
        }
    }
}

template <class Shape>
inline void product_with(const ScreenProduct& t) {
    product_of<Shape, double>(t);
}

template <class Shape>
inline void single_product_with(const SingleProduct& t) {
    product_of<Shape, float>(t);
}

// The screen's own sums run in eight interleaved lanes, row j in lane
// j % 8, as 8 / W vectors: the bound holds for any order of a sum, and
// independent lanes do not wait on each other's additions as one running
// sum does. The order is fixed, so a screened value is the same on any team.
constexpr std::size_t lane_count = 8;
constexpr int lane_vectors = static_cast<int>(lane_count) / W;
static_assert(lane_vectors * W == static_cast<int>(lane_count), "whole vectors of lanes");

struct Lanes {
    V v[lane_vectors] = {};
    // Rows j .. j + W - 1, j a multiple of W.
    void add(std::size_t j, V value) { v[(j % lane_count) / W] += value; }
    void add(std::size_t j, double value) { v[(j % lane_count) / W][j % W] += value; }
    double total() const {
        double l[lane_count];
        std::memcpy(l, v, sizeof l);
        return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
    }
};

// How a sweep reads and writes rows: W at a time, or one.
struct WideRows {
    static V get(const double* from) { return load(from); }
    static void put(double* to, V value) { std::memcpy(to, &value, sizeof value); }
};
struct SingleRows {
    static double get(const double* from) { return *from; }
    static void put(double* to, double value) { *to = value; }
};

// body(j, rows) for every row j of n: rows j .. j + W - 1 with WideRows, the
// last n % 8 one at a time with SingleRows.
// Always inlined: its sums then stay in registers, which the body's stores
// through pointers could otherwise alias.
template <class Body>
__attribute__((always_inline)) inline void sweep(std::size_t n, Body body) {
    std::size_t j = 0;
    for (; j + lane_count <= n; j += lane_count)
        VINTOR_UNROLL
        for (int v = 0; v < lane_vectors; ++v)
            body(j + static_cast<std::size_t>(v) * W, WideRows{});
    for (; j < n; ++j) body(j, SingleRows{});
}

inline double dot(const double* a, const double* b, std::size_t n) {
    Lanes sum;
    sweep(n, [&](std::size_t j, auto rows) { sum.add(j, rows.get(a + j) * rows.get(b + j)); });
    return sum.total();
}

// v -= c * q
inline void subtract(double* __restrict v, double c, const double* __restrict q, std::size_t n) {
    sweep(n, [&](std::size_t j, auto rows) {
        rows.put(v + j, rows.get(v + j) - c * rows.get(q + j));
    });
}

// One column's terms and its G, in K + 4 sweeps: each after the first
// finishes one step of G's clearing row by row and sums the dot product
// that the next step's coefficient needs, so every value of G rounds as the
// steps taken one after another would round it.
inline void column_terms(const ScreenTerms& t, std::size_t column) {
    const std::size_t n = t.n;
    const double* const s = t.s + column * n;
    const double* const s_centred = t.s_centred + column * n;
    const double* const f = t.f;
    const double* const f_centred = t.f_centred;
    double* const G = t.G + column * n;
    ScreenColumnTerms& terms = t.terms[column];
    Lanes ss_lanes, fs_lanes, total, squares;
    sweep(n, [&](std::size_t j, auto rows) {
        const auto sj = rows.get(s + j);
        ss_lanes.add(j, sj * sj);
        fs_lanes.add(j, rows.get(f + j) * sj);
        const auto product = rows.get(s_centred + j) * rows.get(f_centred + j);
        rows.put(G + j, product);
        total.add(j, product);
        squares.add(j, product * product);
    });
    const double ss = ss_lanes.total();
    terms.inverse_ss = 1.0 / ss;
    terms.a = fs_lanes.total() * terms.inverse_ss;
    const double product_ss = squares.total();
    const double mean = total.total() / static_cast<double>(n);
    // G is cleared of the basis' columns in turn, then of s: `next` is the
    // column whose dot product with G the sweep sums.
    const auto next = [&](std::size_t l) { return l < t.K ? t.basis + l * n : s; };
    Lanes projection;
    const double* q = next(0);
    sweep(n, [&](std::size_t j, auto rows) {
        const auto g = rows.get(G + j) - mean;
        rows.put(G + j, g);
        projection.add(j, g * rows.get(q + j));
    });
    for (std::size_t l = 0; l < t.K; ++l) {
        const double coefficient = projection.total();
        const double* const cleared = q;
        q = next(l + 1);
        projection = Lanes{};
        sweep(n, [&](std::size_t j, auto rows) {
            const auto g = rows.get(G + j) - coefficient * rows.get(cleared + j);
            rows.put(G + j, g);
            projection.add(j, g * rows.get(q + j));
        });
    }
    const double on_s = projection.total() * terms.inverse_ss;
    const double a = terms.a;
    Lanes FF_lanes, gF_lanes;
    sweep(n, [&](std::size_t j, auto rows) {
        const auto sj = rows.get(s + j);
        const auto g = rows.get(G + j) - on_s * sj;
        rows.put(G + j, g);
        const auto F = rows.get(f + j) - a * sj;
        FF_lanes.add(j, F * F);
        gF_lanes.add(j, g * F);
    });
    const double FF = FF_lanes.total();
    terms.inverse_ff = 1.0 / FF;
    const double c = gF_lanes.total() * terms.inverse_ff;
    Lanes gg_lanes;
    sweep(n, [&](std::size_t j, auto rows) {
        const auto g = rows.get(G + j) - c * (rows.get(f + j) - a * rows.get(s + j));
        rows.put(G + j, g);
        gg_lanes.add(j, g * g);
    });
    const double gg = gg_lanes.total();
    terms.inverse_g = 1.0 / std::sqrt(gg);
    const double kf = std::sqrt(t.ff * terms.inverse_ff);
    const double kg = std::sqrt(product_ss / gg);
    terms.fixed_term = (1.0 + kf) * (1.0 + kf);
    terms.interaction_term = (static_cast<double>(t.K) + 4.0 + kf) * kg;
    terms.usable = screen_square_in_range(ss) && screen_square_in_range(t.ff) &&
                   screen_square_in_range(FF) && screen_square_in_range(gg) &&
                   screen_square_in_range(product_ss) && kf <= screen_largest_condition &&
                   kg <= screen_largest_condition && std::isfinite(terms.a);
}

inline void column_terms_of(const ScreenTerms& t) {
    for (std::size_t c = 0; c < t.count; ++c) column_terms(t, c);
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
