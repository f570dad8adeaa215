// The interaction kernel as its step list reads: one pass per step over
// whole scratch columns, one cell at a time. The reference that every path
// of the package's kernel must match bit for bit, and the baseline of the
// kernel benchmark.
#ifndef VINTOR_KERNEL_LITERAL_H
#define VINTOR_KERNEL_LITERAL_H

#include <cmath>
#include <cstddef>
#include <limits>

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace literal {

constexpr double explained = 1e-7;

inline double dot(const double* a, const double* b, std::size_t n) {
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) sum += a[j] * b[j];
    return sum;
}

// v -= (v . basis / basis_norm2) * basis
inline void project_off(double* v, const double* basis, double basis_norm2, std::size_t n) {
    const double coefficient = dot(v, basis, n) / basis_norm2;
    for (std::size_t j = 0; j < n; ++j) v[j] -= coefficient * basis[j];
}

// Covariates: the scanned and fixed columns given to scan_columns are
// cleared of them, the interaction is made from the centred columns here,
// centred, and cleared of the K orthonormal basis columns first. A column
// in the covariates' span is zeros and is not projected off.
struct Model {
    const double* scanned_centred;  // null: the scanned columns themselves
    const double* fixed_centred;    // null: the fixed column itself
    const double* basis;
    std::size_t K;
    bool scanned_in_span;
    bool fixed_in_span;
};

// Steps 1 to 9 for scanned column s (centred version s_centred): F, G, s.s
// (+inf in the span), F.F (likewise), and |G|, NaN when explained.
inline void prepare_column(const double* s, const double* s_centred, const double* fixed_column,
                           const Model& model, std::size_t n, double* F, double* G, double* ss,
                           double* ff, double* gn) {
    const double infinity = std::numeric_limits<double>::infinity();
    const double* f_centred = model.fixed_centred ? model.fixed_centred : fixed_column;
    *ss = model.scanned_in_span ? infinity : dot(s, s, n);
    const double fixed_norm = std::sqrt(dot(fixed_column, fixed_column, n));
    for (std::size_t j = 0; j < n; ++j) F[j] = fixed_column[j];
    for (std::size_t j = 0; j < n; ++j) G[j] = s_centred[j] * f_centred[j];
    double total = 0.0;
    for (std::size_t j = 0; j < n; ++j) total += G[j];
    const double mean = total / static_cast<double>(n);
    for (std::size_t j = 0; j < n; ++j) G[j] -= mean;
    const double centred_norm = std::sqrt(dot(G, G, n));
    project_off(F, s, *ss, n);
    *ff = model.fixed_in_span ? infinity : dot(F, F, n);
    for (std::size_t l = 0; l < model.K; ++l) project_off(G, model.basis + l * n, 1.0, n);
    project_off(G, s, *ss, n);
    project_off(G, F, *ff, n);
    *gn = std::sqrt(dot(G, G, n));
    // An interaction, or a fixed column, that the projections reduce to
    // below 1e-7 of its norm is explained: no cell of this column.
    if (*gn < explained * centred_norm || std::sqrt(*ff) < explained * fixed_norm) *gn = NAN;
}

// Cells results[k + i * p] for scanned columns [begin, end); E, F and G hold
// n doubles each.
inline void scan_columns(const double* y, std::size_t n, std::size_t p, const double* scanned,
                         const double* fixed_column, const Model& model, double* results,
                         double* E, double* F, double* G, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        const double* s = scanned + i * n;
        const double* s_centred = model.scanned_centred ? model.scanned_centred + i * n : s;
        double ss, ff, gn;
        prepare_column(s, s_centred, fixed_column, model, n, F, G, &ss, &ff, &gn);
        for (std::size_t k = 0; k < p; ++k) {
            const double* response = y + k * n;
            const double response_norm = std::sqrt(dot(response, response, n));
            for (std::size_t j = 0; j < n; ++j) E[j] = response[j];
            project_off(E, s, ss, n);
            project_off(E, F, ff, n);
            double en = std::sqrt(dot(E, E, n));
            if (en < explained * response_norm) en = NAN;
            results[k + i * p] = dot(G, E, n) / (en * gn);
        }
    }
}

inline void scan_columns(const double* y, std::size_t n, std::size_t p, const double* scanned,
                         const double* fixed_column, double* results, double* E, double* F,
                         double* G, std::size_t begin, std::size_t end) {
    const Model plain{nullptr, nullptr, nullptr, 0, false, false};
    scan_columns(y, n, p, scanned, fixed_column, plain, results, E, F, G, begin, end);
}

// Cell (response, s) worked through again, and the response then cleared of
// G as well: the sums a record's statistics come from.
struct Fit {
    double ge, gg, ee, rss, yy;
};

inline Fit refit(const double* response, const double* s, const double* s_centred,
                 const double* fixed_column, const Model& model, std::size_t n, double* E,
                 double* F, double* G) {
    double ss, ff, gn;
    prepare_column(s, s_centred, fixed_column, model, n, F, G, &ss, &ff, &gn);
    Fit fit;
    fit.gg = dot(G, G, n);
    for (std::size_t j = 0; j < n; ++j) E[j] = response[j];
    fit.yy = dot(E, E, n);
    project_off(E, s, ss, n);
    project_off(E, F, ff, n);
    fit.ee = dot(E, E, n);
    fit.ge = dot(G, E, n);
    project_off(E, G, fit.gg, n);
    fit.rss = dot(E, E, n);
    return fit;
}

}  // namespace literal

#endif
