#ifndef VINTOR_SCREEN_H
#define VINTOR_SCREEN_H

#include <cstddef>
#include <vector>

#include "kernel.h"
#include "pending_columns.h"

namespace vintor {

// What a screened call adds to the kernel's (see screened_kernel()).
struct ScreenRequest {
    double cut;
    std::vector<std::size_t>* passing = nullptr;
    const int* first = nullptr;
    const int* last = nullptr;
    // Each response's cells within response_top_slack of its largest kernel
    // |r| (over its ranges) hold the kernel's bits, but for a response whose
    // largest kernel |r| the screen proves to lie below its entry of
    // `top_floors` (when given), or, in one fixed column of several screened
    // together, below the response's largest in another by more than
    // 2 response_top_slack: those cannot hold its smallest p-value.
    bool exact_tops = false;
    const double* top_floors = nullptr;
    // With exact tops, when given: per response, its top cells over its
    // ranges (see find_response_top_cells()), found as its top is refit.
    ResponseTopCells* top_cells = nullptr;
    // Where given, the scanned columns wait for their preparation, column i
    // of the call being column pending_first + i of `pending`: each block
    // prepares its columns before it screens them (the first request's).
    PendingColumns* pending = nullptr;
    std::size_t pending_first = 0;
};

// The most fixed columns one screened_kernel() takes.
constexpr std::size_t max_screened_columns = 16;

// A screened scan of `columns` fixed columns (at most max_screened_columns)
// of the same responses and scanned columns, calls[e] and requests[e] those
// of fixed column e, in one parallel region: every cell as interaction_kernel
// would give it, except that a cell the screen proves to lie below `cut`
// holds a screened value instead, of |r| < cut and within a proven bound of
// the kernel's value. Cells whose kernel |r| may reach cut, or 0.9999994
// (every near-exact fit, 1 - r^2 < 1e-6, lies above it), and every cell
// the screen cannot bound, hold the kernel's bits. With a histogram, the
// cells of the largest |r| hold the kernel's bits too, and every cell is
// counted by the value it holds. Each call is as for interaction_kernel; its
// model has no column in the covariates' span. The calls differ only in
// their fixed column (and its centred copy), results and histogram (the
// same counts, each its own largest |r|; all with one or none), the requests
// only in their passing cells, top floors and top cells.
//
// y.s does not depend on the fixed column: each block computes it once for
// all of them, with the same bits as for one.
//
// With `passing`, it lists there, ascending, the cells of |r| above
// min(cut, 0.9999994): every cell above `cut` and every near-exact fit is
// among them, all with the kernel's bits.
//
// With `first` (and `last`), response k is paired only with the scanned
// columns first[k] .. last[k] (as in ScanCall): each block of scanned
// columns computes only the run of responses whose ranges meet it, and
// every other cell keeps what `results` held, for nothing reads it. The
// histogram then counts within these ranges; without them, it may count a
// subset of the cells (its own ranges).
void screened_kernel(const KernelCall* calls, const ScreenRequest* requests,
                     std::size_t columns = 1);

// One block of the screen's matrix product: out[c * responses + k] is the
// dot product of response column first_response + k (of n rows in y) with
// column[c], for k < responses and c < columns, summed in T (each tile's
// sums finished in double).
template <class T>
struct ProductOf {
    const T* y;
    std::size_t n;
    std::size_t first_response;
    std::size_t responses;
    const T* const* column;
    std::size_t columns;
    double* out;
};
typedef ProductOf<double> ScreenProduct;
typedef ProductOf<float> SingleProduct;

// Limits of the screen's bound (see screen.cpp): a cell is screened out
// only while its response's condition number and its bound stay below
// these, by `screen_margin_factor` times its bound.
constexpr double screen_largest_condition = 1e4;
constexpr double screen_largest_bound = 1e-6;
constexpr double screen_margin_factor = 10.0;

// The cells of one scanned column against `count` response columns, from
// the column's terms (see screen.cpp) and per response y.y, y.f, |y| (NaN
// where the screen cannot bound the response), y.s and y.G: out[k] is the
// screened r of a cell the screen proves below `cut`, NaN for any other.
// `bound_scale` is the bound's factor 16 g.
struct ScreenCells {
    double a, inverse_ss, inverse_ff, inverse_g, fixed_term, interaction_term;
    const double *yy, *yf, *norm, *ys, *yg;
    std::size_t count;
    double bound_scale, cut;
    double* out;
};

// What the cells of one scanned column share (see screen.cpp): a = f.s /
// s.s, 1 / s.s, 1 / F.F, 1 / |G|, (1 + kf)^2 and (K + 4 + kf) kg, and
// whether the screen can bound its cells.
struct ScreenColumnTerms {
    double a, inverse_ss, inverse_ff, inverse_g, fixed_term, interaction_term;
    bool usable;
};

// The terms of `count` consecutive scanned columns s (n rows each; their
// centred copies `s_centred`) against the fixed column f (centred
// `f_centred`, f.f = ff), into terms[c], and each column's G into G + c n:
// the centred interaction cleared of the K orthonormal columns of `basis`
// in turn, then of s and F.
struct ScreenTerms {
    const double *s, *s_centred, *f, *f_centred;
    double ff;
    const double* basis;
    std::size_t K, n, count;
    double* G;
    ScreenColumnTerms* terms;
};

// Squared norms the screen bounds: no overflow, and underflow far below the
// bound.
inline bool screen_square_in_range(double square) { return square >= 1e-280 && square <= 1e280; }

// The screen's steps in one instruction set, each built in its own file.
// The cells return the widest margin of those screened (0 for none); their
// steps are not contracted into fused multiply-adds, so every instruction set
// gives the same cells the same bits from the same products. The other steps
// only screen, and may contract.
struct ScreenRoutines {
    // a . b, as the screen's sums run (see screen_product.h).
    double (*dot)(const double* a, const double* b, std::size_t n);
    // The terms of a run of scanned columns and their G (see ScreenTerms).
    void (*terms)(const ScreenTerms& terms);
    void (*product)(const ScreenProduct& product);
    double (*cells)(const ScreenCells& cells);
    // The product in single precision: twice the lanes, under a bound of
    // float's rounding (see model_kernel.cpp).
    void (*single_product)(const SingleProduct& product);
};

extern const ScreenRoutines portable_screen_routines;
#ifdef VINTOR_KERNEL_X86
extern const ScreenRoutines avx2_screen_routines;
extern const ScreenRoutines avx512_screen_routines;
#endif

// The routines of an available instruction set.
inline const ScreenRoutines& screen_routines(KernelIsa isa) {
    return VINTOR_FOR_ISA(isa, portable_screen_routines, avx2_screen_routines,
                          avx512_screen_routines);
}

}  // namespace vintor

#endif
