#ifndef VINTOR_KERNEL_SHARE_H
#define VINTOR_KERNEL_SHARE_H

#include <cmath>
#include <cstddef>
#include <limits>

#include "kernel.h"

namespace vintor {

// A column counts as explained by the columns it was cleared of when its norm
// after clearing is below this fraction of its norm before, the tolerance of
// lm()'s QR decomposition. Its correlation with anything is rounding noise.
constexpr double explained_tolerance = 1e-7;

// |G| of a scanned column, or NaN (no cell of the column has a value) when
// the centred interaction is explained by s and F (norm centred_norm before
// the two projections) or the fixed column by s (norm fixed_norm before, |F|
// after). NaN norms compare false and stay NaN.
inline double testable_interaction_norm(double gn, double centred_norm, double cleared_fixed_norm,
                                        double fixed_norm) {
    if (gn < explained_tolerance * centred_norm ||
        cleared_fixed_norm < explained_tolerance * fixed_norm)
        return std::numeric_limits<double>::quiet_NaN();
    return gn;
}

// |E| of a response column cleared of s and F, or NaN when those explain it
// (norm response_norm before).
inline double testable_response_norm(double en, double response_norm) {
    if (en < explained_tolerance * response_norm) return std::numeric_limits<double>::quiet_NaN();
    return en;
}

// One thread's part of a kernel call: scanned columns [begin, end) against
// every response column, in the thread's own scratch arrays.
struct KernelShare {
    const double* y;
    std::size_t n;
    std::size_t p;
    const double* scanned;
    std::size_t begin;
    std::size_t end;
    const double* fixed_column;
    double fixed_norm;  // |f|
    KernelModel model;
    double* results;
    double* response;
    double* fixed;
    double* interaction;
    std::size_t capacity;
    std::size_t block_columns;  // 0: the default
};

// Doubles of response data a cache block aims to hold: half of a 512 KiB L2,
// leaving room for the scanned columns being swept.
constexpr std::size_t kernel_block_budget = 32768;

// Entry points of the instruction-set variants, each built in its own file
// with its own target options. They use the widest lane arrangement that the
// scratch capacity fits and fall back to a scalar one when it fits nothing
// wider.
void scan_share_portable(const KernelShare& share);
#ifdef VINTOR_KERNEL_X86
void scan_share_avx2(const KernelShare& share);
void scan_share_avx512(const KernelShare& share);
#endif

}  // namespace vintor

#endif
