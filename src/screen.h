#ifndef VINTOR_SCREEN_H
#define VINTOR_SCREEN_H

#include <cstddef>

#include "kernel.h"

namespace vintor {

// A screened scan of one fixed column: every cell as interaction_kernel
// would give it, except that a cell the screen proves to lie below `cut`
// holds a screened value instead, of |r| < cut and within a proven bound of
// the kernel's value. Cells whose kernel |r| may reach cut, or 0.9999994
// (every near-exact fit, 1 - r^2 < 1e-6, lies above it), and every cell
// the screen cannot bound, hold the kernel's bits. With a histogram, the
// cells of the largest |r| hold the kernel's bits too, and every cell is
// counted by the value it holds. Arguments as for interaction_kernel; the
// model has no column in the covariates' span.
//
// y.s does not depend on the fixed column: with `scanned_products` (p * m
// doubles, laid out as results) the screen keeps it there for the next fixed
// column of the same y and scanned columns, or, when `products_kept`, reads
// it from there instead of computing it again, with the same bits.
void screened_kernel(const double* y, std::size_t n, std::size_t p, const double* scanned,
                     std::size_t m, const double* fixed_column, const KernelModel& model,
                     double* results, const KernelScratch& scratch, int team_size, double cut,
                     const CellHistogram* histogram = nullptr,
                     double* scanned_products = nullptr, bool products_kept = false);

// One block of the screen's matrix product: out[c * responses + k] is the
// dot product of response column first_response + k (of n rows in y) with
// column[c], for k < responses and c < columns.
struct ScreenProduct {
    const double* y;
    std::size_t n;
    std::size_t first_response;
    std::size_t responses;
    const double* const* column;
    std::size_t columns;
    double* out;
};

// The product in each instruction set, built in its own file.
void screen_product_portable(const ScreenProduct& product);
#ifdef VINTOR_KERNEL_X86
void screen_product_avx2(const ScreenProduct& product);
void screen_product_avx512(const ScreenProduct& product);
#endif

}  // namespace vintor

#endif
