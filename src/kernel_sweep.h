// The kernel's per-thread work, written once over a lane width and included by
// each instruction-set file. The includer first includes <cmath>, <cstddef>,
// <cstring> and kernel_share.h, then sets its target options, then defines
// VINTOR_SWEEP_NAMESPACE and VINTOR_SWEEP_WIDTH: every function here lands in that namespace, so the
// variants built with different target options never share a symbol.
//
// Every cell takes exactly the operations of the step-by-step kernel, in the
// same order: a lane of a vector is one cell, each sum runs over the rows in
// increasing order, and values that the step-by-step kernel stores between
// passes (E after each projection) are recomputed with the same operations.

#ifndef VINTOR_SWEEP_NAMESPACE
#error "define VINTOR_SWEEP_NAMESPACE before including kernel_sweep.h"
#endif
#ifdef __FAST_MATH__
#error "the interaction kernel must not be built with -ffast-math"
#endif

// Contracting a * b + c into a fused multiply-add changes the rounding of a
// cell; it is off for everything that follows, whatever the build flags and
// target options (AVX-512 implies FMA). A pragma rather than a Makevars
// flag: the test harness and bench/ compile these sources with flags of
// their own, and check the package's bits there.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// Loops over lanes, lane groups and scanned columns have bounds known at
// compile time; unrolled, their accumulators live in registers.
#define VINTOR_UNROLL _Pragma("GCC unroll 16")

namespace vintor {
namespace VINTOR_SWEEP_NAMESPACE {

// W doubles that take one operation together. The includer names its widest
// W as VINTOR_SWEEP_WIDTH (2, 4 or 8); only widths up to it are defined,
// since a wider vector type is not legal without the target options that
// carry it.
template <int W>
struct VectorOf;
#if VINTOR_SWEEP_WIDTH != 2 && VINTOR_SWEEP_WIDTH != 4 && VINTOR_SWEEP_WIDTH != 8
#error "VINTOR_SWEEP_WIDTH must be 2, 4 or 8"
#endif
template <>
struct VectorOf<2> {
    typedef double type __attribute__((vector_size(2 * sizeof(double))));
    static type splat(double x) { return type{x, x}; }
};
#if VINTOR_SWEEP_WIDTH >= 4
template <>
struct VectorOf<4> {
    typedef double type __attribute__((vector_size(4 * sizeof(double))));
    static type splat(double x) { return type{x, x, x, x}; }
};
#endif
#if VINTOR_SWEEP_WIDTH >= 8
template <>
struct VectorOf<8> {
    typedef double type __attribute__((vector_size(8 * sizeof(double))));
    static type splat(double x) { return type{x, x, x, x, x, x, x, x}; }
};
#endif

template <int W>
struct Lanes {
    typedef typename VectorOf<W>::type V;
    static V load(const double* from) {
        V v;
        std::memcpy(&v, from, sizeof v);
        return v;
    }
    static V splat(double x) { return VectorOf<W>::splat(x); }
    static void store(double* to, const V& v) { std::memcpy(to, &v, sizeof v); }
    static double lane(const V& v, int l) { return v[l]; }
    // Row j of the W columns from columns[0].
    static V gather(const double* const* columns, std::size_t j) {
        V v;
        for (int l = 0; l < W; ++l) v[l] = columns[l][j];
        return v;
    }
};

template <>
struct Lanes<1> {
    typedef double V;
    static V load(const double* from) { return *from; }
    static V splat(double x) { return x; }
    static void store(double* to, V v) { *to = v; }
    static double lane(V v, int) { return v; }
    static V gather(const double* const* columns, std::size_t j) { return columns[0][j]; }
};

inline std::size_t smaller(std::size_t a, std::size_t b) { return a < b ? a : b; }

template <int N>
struct Int {
    static constexpr int value = N;
};

// Calls body(Int<first>, Int<count>) for consecutive tiles of at most Step
// out of Total, all bounds known at compile time.
template <int Total, int Step, int First = 0, class Body>
inline void for_tiles(const Body& body) {
    if constexpr (First < Total) {
        body(Int<First>(), Int<(Total - First < Step ? Total - First : Step)>());
        for_tiles<Total, Step, First + Step>(body);
    }
}

// Steps that depend on the scanned column alone, for the Count columns s[c]
// side by side, PW columns per vector: F (the fixed column f cleared of s)
// and G (the centred interaction cleared of s and then of F), column c left
// at F + c * n and G + c * n, and the per-column s.s, F.F and |G| (NaN when
// the interaction or F is explained; fixed_norm is |f|).
//
// With a model (covariates, see KernelModel) the interaction is formed from
// the centred columns s_centred[c] and f_centred, and cleared of the basis
// before s and F; a predictor column flagged as in the covariates' span gets
// the squared norm +inf, so that every coefficient of a projection off it is
// 0 and the projection leaves its target unchanged.
//
// With PW > 1 the work runs on copies interleaved by row (stride doubles per
// row, lanes past Count repeating the last column): s in the first half of
// the F array, F and G in the second halves, which therefore hold
// 2 * stride * n doubles each; F and G are copied back into columns at the
// end. With PW == 1 the columns are worked on in place. Kept whole: its
// passes share a dozen lane arrays and sums that helpers would take by
// argument, and each step rounds as the one before leaves its values.
template <int PW, int Count>
constexpr int prepare_stride() {
    return (Count + PW - 1) / PW * PW;
}

template <int PW, int Count, bool Model>
inline void prepare(const double* f, double fixed_norm, const double* const* s, std::size_t n,
                    const KernelModel& model, const double* f_centred,
                    const double* const* s_centred, double* F, double* G, double* ss,
                    double* ff, double* gn) {
    typedef Lanes<PW> L;
    typedef typename L::V V;
    constexpr int stride = prepare_stride<PW, Count>(), SV = stride / PW;
    constexpr bool interleaved = PW > 1;
    double* const s_copy = F;
    double* const F_work = interleaved ? F + stride * n : F;
    double* const G_work = interleaved ? G + stride * n : G;
    // Lanes of vector v in row j: interleaved, or (PW == 1) column v.
    const auto at = [n](double* base, std::size_t j, int v) {
        return interleaved ? base + j * stride + v * PW : base + v * n + j;
    };
    const double* col[stride];
    const double* centred_col[stride];
    VINTOR_UNROLL
    for (int c = 0; c < stride; ++c) {
        col[c] = s[c < Count ? c : Count - 1];
        centred_col[c] = Model ? s_centred[c < Count ? c : Count - 1] : col[c];
    }
    if (interleaved)
        for (std::size_t j = 0; j < n; ++j)
            VINTOR_UNROLL
            for (int c = 0; c < stride; ++c) s_copy[j * stride + c] = col[c][j];
    const auto s_at = [&](std::size_t j, int v) {
        return interleaved ? L::load(s_copy + j * stride + v * PW) : L::load(col[v] + j);
    };
    const auto centred_at = [&](std::size_t j, int v) {
        return Model ? L::gather(centred_col + v * PW, j) : s_at(j, v);
    };

    V sum_ss[SV], total[SV], fs[SV];
    VINTOR_UNROLL
    for (int v = 0; v < SV; ++v) sum_ss[v] = total[v] = fs[v] = L::splat(0.0);
    for (std::size_t j = 0; j < n; ++j) {
        const V fj = L::splat(f[j]);
        const V centred_fj = Model ? L::splat(f_centred[j]) : fj;
        VINTOR_UNROLL
        for (int v = 0; v < SV; ++v) {
            const V sj = s_at(j, v);
            sum_ss[v] += sj * sj;
            const V g = centred_at(j, v) * centred_fj;
            L::store(at(G_work, j, v), g);
            total[v] += g;
            fs[v] += fj * sj;
        }
    }
    const std::size_t K = Model ? model.basis_columns : 0;
    const double* const basis = Model ? model.basis : nullptr;
    const double infinity = std::numeric_limits<double>::infinity();
    V mean[SV], a[SV], sum_ff[SV], gs[SV], centred_gg[SV], gq[SV];
    VINTOR_UNROLL
    for (int v = 0; v < SV; ++v) {
        if (Model && model.scanned_in_span) sum_ss[v] = L::splat(infinity);
        mean[v] = total[v] / L::splat(static_cast<double>(n));
        a[v] = fs[v] / sum_ss[v];
        sum_ff[v] = gs[v] = centred_gg[v] = gq[v] = L::splat(0.0);
    }
    for (std::size_t j = 0; j < n; ++j) {
        const V fj = L::splat(f[j]);
        const V qj = L::splat(K > 0 ? basis[j] : 0.0);
        VINTOR_UNROLL
        for (int v = 0; v < SV; ++v) {
            const V sj = s_at(j, v);
            const V g = L::load(at(G_work, j, v)) - mean[v];
            L::store(at(G_work, j, v), g);
            centred_gg[v] += g * g;
            const V projected = fj - a[v] * sj;
            L::store(at(F_work, j, v), projected);
            sum_ff[v] += projected * projected;
            gs[v] += g * sj;
            if (Model) gq[v] += g * qj;
        }
    }
    // The interaction cleared of each basis vector in turn: G.q is the
    // coefficient of an orthonormal q, taken in the pass before the update;
    // the last update pass takes G.s.
    for (std::size_t l = 0; l < K; ++l) {
        const double* q = basis + l * n;
        const double* next = l + 1 < K ? q + n : nullptr;
        V coefficient[SV];
        VINTOR_UNROLL
        for (int v = 0; v < SV; ++v) {
            coefficient[v] = gq[v];
            gq[v] = gs[v] = L::splat(0.0);
        }
        for (std::size_t j = 0; j < n; ++j) {
            const V qj = L::splat(q[j]);
            const V next_j = L::splat(next != nullptr ? next[j] : 0.0);
            VINTOR_UNROLL
            for (int v = 0; v < SV; ++v) {
                const V g = L::load(at(G_work, j, v)) - coefficient[v] * qj;
                L::store(at(G_work, j, v), g);
                if (next != nullptr)
                    gq[v] += g * next_j;
                else
                    gs[v] += g * s_at(j, v);
            }
        }
    }
    V b[SV], gf[SV];
    VINTOR_UNROLL
    for (int v = 0; v < SV; ++v) {
        if (Model && model.fixed_in_span) sum_ff[v] = L::splat(infinity);
        b[v] = gs[v] / sum_ss[v];
        gf[v] = L::splat(0.0);
    }
    for (std::size_t j = 0; j < n; ++j) {
        VINTOR_UNROLL
        for (int v = 0; v < SV; ++v) {
            const V g = L::load(at(G_work, j, v)) - b[v] * s_at(j, v);
            L::store(at(G_work, j, v), g);
            gf[v] += g * L::load(at(F_work, j, v));
        }
    }
    V coefficient[SV], gg[SV];
    VINTOR_UNROLL
    for (int v = 0; v < SV; ++v) {
        coefficient[v] = gf[v] / sum_ff[v];
        gg[v] = L::splat(0.0);
    }
    for (std::size_t j = 0; j < n; ++j) {
        VINTOR_UNROLL
        for (int v = 0; v < SV; ++v) {
            const V g = L::load(at(G_work, j, v)) - coefficient[v] * L::load(at(F_work, j, v));
            L::store(at(G_work, j, v), g);
            gg[v] += g * g;
        }
    }
    VINTOR_UNROLL
    for (int c = 0; c < Count; ++c) {
        ss[c] = L::lane(sum_ss[c / PW], c % PW);
        ff[c] = L::lane(sum_ff[c / PW], c % PW);
        gn[c] = testable_interaction_norm(std::sqrt(L::lane(gg[c / PW], c % PW)),
                                          std::sqrt(L::lane(centred_gg[c / PW], c % PW)),
                                          std::sqrt(ff[c]), fixed_norm);
    }
    if (interleaved)
        for (std::size_t j = 0; j < n; ++j)
            VINTOR_UNROLL
            for (int c = 0; c < Count; ++c) {
                F[c * n + j] = F_work[j * stride + c];
                G[c * n + j] = G_work[j * stride + c];
            }
}

// Most panels in one block: bounds the per-panel coefficients a group keeps.
constexpr std::size_t max_block_panels = 32;

// Most scanned columns prepared together (see Arrangement::run).
constexpr std::size_t max_tile_columns = 64;

// How a thread lays out its work. Shape names the lane width W, the lane
// groups R of a panel (R * W response columns swept together), the scanned
// columns per group, whether panels are transposed, and for each of the
// three passes the tile of lane groups and scanned columns that one loop over
// the rows carries (sized so that its accumulators and coefficients stay in
// registers). Transposed: each block of response columns is first copied
// into the response scratch array as panels interleaved by row, so that a
// lane group is one load; otherwise (W == 1) the columns are read in place.
//
// Each pass runs its tiles scanned columns outermost, so that the tile's s, F
// and G stay in the L1 cache while the block's panels stream through it.
template <class Shape>
struct Arrangement {
    static constexpr int W = Shape::width, R = Shape::groups, S = Shape::scanned;
    // Lanes of the prepare step: across scanned columns, at most four.
    static constexpr int PW = W < 4 ? W : 4;
    typedef Lanes<W> L;
    typedef typename L::V V;
    static constexpr std::size_t panel = static_cast<std::size_t>(W) * R;
    static constexpr std::size_t row_stride = Shape::transposed ? panel : 1;

    // Lane group r of the q-th panel of a block of kb columns from k0: W
    // doubles of row j at the result + j * row_stride.
    static const double* lane_group(const KernelShare& t, std::size_t k0, std::size_t kb,
                                    std::size_t q, int r) {
        if (Shape::transposed) return t.response + q * panel * t.n + r * W;
        // In place, a group past the last column repeats it and is dropped.
        const std::size_t last = kb - 1 - q * panel;
        return t.y + (k0 + q * panel + smaller(static_cast<std::size_t>(r), last)) * t.n;
    }

    // The prepare step of scanned columns [i0, i0 + Count): F and G columns
    // from F + c * n and G + c * n, and their s.s, F.F and |G|.
    template <int Count>
    static void prepare_group(const KernelShare& t, std::size_t i0, double* F, double* G,
                              double* ss, double* ff, double* gn) {
        const std::size_t n = t.n;
        const double* s[Count];
        VINTOR_UNROLL
        for (int c = 0; c < Count; ++c) s[c] = t.scanned + (i0 + c) * n;
        if (t.model.basis_columns == 0 && t.model.scanned_centred == t.scanned &&
            t.model.fixed_centred == t.fixed_column && !t.model.scanned_in_span &&
            !t.model.fixed_in_span) {
            prepare<PW, Count, false>(t.fixed_column, t.fixed_norm, s, n, t.model, nullptr,
                                      nullptr, F, G, ss, ff, gn);
        } else {
            const double* s_centred[Count];
            VINTOR_UNROLL
            for (int c = 0; c < Count; ++c) s_centred[c] = t.model.scanned_centred + (i0 + c) * n;
            prepare<PW, Count, true>(t.fixed_column, t.fixed_norm, s, n, t.model,
                                     t.model.fixed_centred, s_centred, F, G, ss, ff, gn);
        }
    }

    // Scanned columns [i0, i0 + Count), prepared into F, G, ss, ff and gn,
    // against response columns [k0, k0 + kb), in three passes over the rows
    // of every panel. Cell (k, c) of a panel is lane k % W of lane group k / W.
    // Kept whole: each pass takes the coefficients the passes before it left
    // per lane of the panel (d, then e), arrays sized at compile time that
    // helpers would take by argument.
    template <int Count>
    static void group(const KernelShare& t, std::size_t k0, std::size_t kb, std::size_t i0,
                      const double* response_norm, const double* F, const double* G,
                      const double* ss, const double* ff, const double* gn) {
        const std::size_t n = t.n, panels = (kb + panel - 1) / panel;
        const double* s[Count];
        VINTOR_UNROLL
        for (int c = 0; c < Count; ++c) s[c] = t.scanned + (i0 + c) * n;
        V d[max_block_panels][R][Count], e[max_block_panels][R][Count];

        // d = E.s / s.s with E the response column.
        for_tiles<Count, Shape::tile1_scanned>([&](auto c0, auto ct) {
            for (std::size_t q = 0; q < panels; ++q)
                for_tiles<R, Shape::tile1_groups>([&](auto r0, auto rt) {
                    constexpr int R0 = decltype(r0)::value, RT = decltype(rt)::value;
                    constexpr int C0 = decltype(c0)::value, CT = decltype(ct)::value;
                    const double* yt[RT];
                    const double* st[CT];
                    V acc[RT][CT];
                    VINTOR_UNROLL
                    for (int r = 0; r < RT; ++r) yt[r] = lane_group(t, k0, kb, q, R0 + r);
                    VINTOR_UNROLL
                    for (int c = 0; c < CT; ++c) st[c] = s[C0 + c];
                    VINTOR_UNROLL
                    for (int r = 0; r < RT; ++r)
                        VINTOR_UNROLL
                        for (int c = 0; c < CT; ++c) acc[r][c] = L::splat(0.0);
                    for (std::size_t j = 0; j < n; ++j) {
                        V response[RT];
                        VINTOR_UNROLL
                        for (int r = 0; r < RT; ++r) response[r] = L::load(yt[r] + j * row_stride);
                        VINTOR_UNROLL
                        for (int c = 0; c < CT; ++c) {
                            const V sj = L::splat(st[c][j]);
                            VINTOR_UNROLL
                            for (int r = 0; r < RT; ++r) acc[r][c] += response[r] * sj;
                        }
                    }
                    VINTOR_UNROLL
                    for (int r = 0; r < RT; ++r)
                        VINTOR_UNROLL
                        for (int c = 0; c < CT; ++c)
                            d[q][R0 + r][C0 + c] = acc[r][c] / L::splat(ss[C0 + c]);
                });
        });
        // e = E.F / F.F with E cleared of s.
        for_tiles<Count, Shape::tile2_scanned>([&](auto c0, auto ct) {
            for (std::size_t q = 0; q < panels; ++q)
                for_tiles<R, Shape::tile2_groups>([&](auto r0, auto rt) {
                    constexpr int R0 = decltype(r0)::value, RT = decltype(rt)::value;
                    constexpr int C0 = decltype(c0)::value, CT = decltype(ct)::value;
                    const double* yt[RT];
                    const double* st[CT];
                    const double* Ft[CT];
                    V dt[RT][CT], acc[RT][CT];
                    VINTOR_UNROLL
                    for (int r = 0; r < RT; ++r) yt[r] = lane_group(t, k0, kb, q, R0 + r);
                    VINTOR_UNROLL
                    for (int c = 0; c < CT; ++c) {
                        st[c] = s[C0 + c];
                        Ft[c] = F + (C0 + c) * n;
                    }
                    VINTOR_UNROLL
                    for (int r = 0; r < RT; ++r)
                        VINTOR_UNROLL
                        for (int c = 0; c < CT; ++c) {
                            dt[r][c] = d[q][R0 + r][C0 + c];
                            acc[r][c] = L::splat(0.0);
                        }
                    for (std::size_t j = 0; j < n; ++j) {
                        V response[RT];
                        VINTOR_UNROLL
                        for (int r = 0; r < RT; ++r) response[r] = L::load(yt[r] + j * row_stride);
                        VINTOR_UNROLL
                        for (int c = 0; c < CT; ++c) {
                            const V sj = L::splat(st[c][j]), fj = L::splat(Ft[c][j]);
                            VINTOR_UNROLL
                            for (int r = 0; r < RT; ++r) {
                                const V cleared = response[r] - dt[r][c] * sj;
                                acc[r][c] += cleared * fj;
                            }
                        }
                    }
                    VINTOR_UNROLL
                    for (int r = 0; r < RT; ++r)
                        VINTOR_UNROLL
                        for (int c = 0; c < CT; ++c)
                            e[q][R0 + r][C0 + c] = acc[r][c] / L::splat(ff[C0 + c]);
                });
        });
        // E.E and G.E with E cleared of s and then of F, and the cells.
        for_tiles<Count, Shape::tile3_scanned>([&](auto c0, auto ct) {
            for (std::size_t q = 0; q < panels; ++q)
                for_tiles<R, Shape::tile3_groups>([&](auto r0, auto rt) {
                    constexpr int R0 = decltype(r0)::value, RT = decltype(rt)::value;
                    constexpr int C0 = decltype(c0)::value, CT = decltype(ct)::value;
                    const double* yt[RT];
                    const double* st[CT];
                    const double* Ft[CT];
                    const double* Gt[CT];
                    V dt[RT][CT], et[RT][CT], norm2[RT][CT], ge[RT][CT];
                    VINTOR_UNROLL
                    for (int r = 0; r < RT; ++r) yt[r] = lane_group(t, k0, kb, q, R0 + r);
                    VINTOR_UNROLL
                    for (int c = 0; c < CT; ++c) {
                        st[c] = s[C0 + c];
                        Ft[c] = F + (C0 + c) * n;
                        Gt[c] = G + (C0 + c) * n;
                    }
                    VINTOR_UNROLL
                    for (int r = 0; r < RT; ++r)
                        VINTOR_UNROLL
                        for (int c = 0; c < CT; ++c) {
                            dt[r][c] = d[q][R0 + r][C0 + c];
                            et[r][c] = e[q][R0 + r][C0 + c];
                            norm2[r][c] = ge[r][c] = L::splat(0.0);
                        }
                    for (std::size_t j = 0; j < n; ++j) {
                        V response[RT];
                        VINTOR_UNROLL
                        for (int r = 0; r < RT; ++r) response[r] = L::load(yt[r] + j * row_stride);
                        VINTOR_UNROLL
                        for (int c = 0; c < CT; ++c) {
                            const V sj = L::splat(st[c][j]), fj = L::splat(Ft[c][j]),
                                    gj = L::splat(Gt[c][j]);
                            VINTOR_UNROLL
                            for (int r = 0; r < RT; ++r) {
                                const V cleared = response[r] - dt[r][c] * sj;
                                const V residual = cleared - et[r][c] * fj;
                                norm2[r][c] += residual * residual;
                                ge[r][c] += gj * residual;
                            }
                        }
                    }
                    const std::size_t valid = smaller(panel, kb - q * panel);
                    VINTOR_UNROLL
                    for (int c = 0; c < CT; ++c) {
                        double* out = t.results + k0 + q * panel + (i0 + C0 + c) * t.p;
                        VINTOR_UNROLL
                        for (int r = 0; r < RT; ++r)
                            VINTOR_UNROLL
                            for (int l = 0; l < W; ++l) {
                                const std::size_t k = static_cast<std::size_t>((R0 + r) * W + l);
                                if (k < valid) {
                                    const double en = testable_response_norm(
                                        std::sqrt(L::lane(norm2[r][c], l)),
                                        response_norm[q * panel + k]);
                                    out[k] = L::lane(ge[r][c], l) / (en * gn[C0 + c]);
                                }
                            }
                    }
                });
        });
    }

    // body(Int<count>()) for a count from 1 to Count known at compile time.
    template <int Count, class Body>
    static void with_count(std::size_t count, const Body& body) {
        if constexpr (Count > 0) {
            if (count == Count)
                body(Int<Count>());
            else
                with_count<Count - 1>(count, body);
        }
    }

    // Whether the scratch capacity holds a panel, and the F and G arrays the
    // interleaved copies of S scanned columns. The in-place arrangement needs
    // only n, which the caller guarantees, and narrows its groups to what
    // fits.
    static bool fits(const KernelShare& t) {
        return !Shape::transposed ||
               (t.n * panel <= t.capacity && t.n * 2 * prepare_stride<PW, S>() <= t.capacity);
    }

    static void run(const KernelShare& t) {
        const std::size_t n = t.n, rows = n == 0 ? 1 : n;
        // Scanned columns per group.
        // At least one, also for n = 0 with no scratch at all.
        const std::size_t width =
            PW > 1 ? S : smaller(S, (t.capacity / rows > 0 ? t.capacity / rows : 1));
        // Scanned columns prepared together, whose F and G stay in the
        // scratch while every block of response columns sweeps them: the
        // prepare step (with covariates, most of a column's own work) then
        // runs once per column, not once per block. Group g of a tile starts
        // at column g * width of the F and G arrays; with PW > 1 its
        // interleaved copies take 2 * stride columns from there.
        const std::size_t room = t.capacity / rows,
                          work = PW > 1 ? 2 * prepare_stride<PW, S>() : width;
        std::size_t tile = room >= work ? (room - work) / width * width + width : width;
        tile = smaller(tile, max_tile_columns / width * width);
        // With room for a single group, the block loop stays outermost: the
        // response columns are laid out once for all scanned columns, which
        // costs more than preparing a group again for each block.
        const bool prepared_once = tile > width;
        // A block of response columns: whole panels, at most max_block_panels,
        // within the cache budget and, when transposed, the response array.
        std::size_t block = t.block_columns;
        if (block == 0) block = kernel_block_budget / (rows * panel) * panel;
        block = smaller(block, max_block_panels * panel);
        if (Shape::transposed) block = smaller(block, t.capacity / (rows * panel) * panel);
        if (block == 0) block = panel;
        // |E| of each response column of a block before any projection.
        double response_norm[max_block_panels * panel];
        double ss[max_tile_columns], ff[max_tile_columns], gn[max_tile_columns];
        const std::size_t step = prepared_once ? tile : t.end - t.begin;
        for (std::size_t first = t.begin; first < t.end; first += step) {
            const std::size_t last = smaller(first + step, t.end);
            const auto prepare_at = [&](std::size_t i0, std::size_t offset) {
                with_count<S>(smaller(width, last - i0), [&](auto count) {
                    prepare_group<decltype(count)::value>(t, i0, t.fixed + offset * n,
                                                          t.interaction + offset * n,
                                                          ss + offset, ff + offset, gn + offset);
                });
            };
            if (prepared_once)
                for (std::size_t i0 = first; i0 < last; i0 += width) prepare_at(i0, i0 - first);
            for (std::size_t k0 = 0; k0 < t.p; k0 += block) {
                const std::size_t kb = smaller(block, t.p - k0);
                for (std::size_t k = 0; k < kb; ++k) {
                    const double* column = t.y + (k0 + k) * n;
                    double sum = 0.0;
                    for (std::size_t j = 0; j < n; ++j) sum += column[j] * column[j];
                    response_norm[k] = std::sqrt(sum);
                }
                if (Shape::transposed) {
                    for (std::size_t from_column = 0; from_column < kb; from_column += panel) {
                        double* to = t.response + (from_column / panel) * panel * n;
                        const std::size_t valid = smaller(panel, kb - from_column);
                        const double* from = t.y + (k0 + from_column) * n;
                        for (std::size_t j = 0; j < n; ++j)
                            for (std::size_t l = 0; l < panel; ++l)
                                to[j * panel + l] = l < valid ? from[l * n + j] : 0.0;
                    }
                }
                for (std::size_t i0 = first; i0 < last; i0 += width) {
                    if (!prepared_once) prepare_at(i0, 0);
                    const std::size_t offset = prepared_once ? i0 - first : 0;
                    with_count<S>(smaller(width, last - i0), [&](auto count) {
                        group<decltype(count)::value>(t, k0, kb, i0, response_norm,
                                                      t.fixed + offset * n,
                                                      t.interaction + offset * n, ss + offset,
                                                      ff + offset, gn + offset);
                    });
                }
            }
        }
    }
};

// The fallback when the scratch capacity has room for no panel: response
// columns read in place, four per sweep, scalar lanes, as many scanned
// columns per sweep (up to four) as F and G have room for.
struct InPlaceShape {
    static constexpr int width = 1, groups = 4, scanned = 4;
    static constexpr bool transposed = false;
    static constexpr int tile1_groups = 4, tile1_scanned = 2;
    static constexpr int tile2_groups = 4, tile2_scanned = 1;
    static constexpr int tile3_groups = 2, tile3_scanned = 1;
};

// Runs a thread's share with the arrangement of Shape when the scratch fits
// it, else in place.
template <class Shape>
inline void scan_share_with(const KernelShare& t) {
    if (Arrangement<Shape>::fits(t))
        Arrangement<Shape>::run(t);
    else
        Arrangement<InPlaceShape>::run(t);
}

}  // namespace VINTOR_SWEEP_NAMESPACE
}  // namespace vintor

#undef VINTOR_UNROLL
#undef VINTOR_SWEEP_NAMESPACE
#undef VINTOR_SWEEP_WIDTH
