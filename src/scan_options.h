#ifndef VINTOR_SCAN_OPTIONS_H
#define VINTOR_SCAN_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernel.h"

// What the package's own scans ask beyond the |r| cut-off of the registered
// scan routine, and what they count while they run. A PartialResult without
// options selects and annotates records exactly as that routine does. The
// arrays belong to the R objects of the call.
struct ScanOptions {
    // A record is kept exactly when its p-value is below this; the |r|
    // cut-off then only pre-selects. NaN: the cut-off alone decides.
    double pvalue_threshold;
    // Residual degrees of freedom of every cell of the call.
    double df;
    // Covariates (see KernelModel): the basis and the centred, uncleared
    // predictors the scan was given, beside which it keeps them cleared of
    // the basis; null without.
    const double* basis;
    std::size_t basis_columns;
    const double* scanned_centred;
    const double* fixed_centred;
    bool scanned_in_span;
    bool fixed_in_span;
    // Records carry beta, se and t; the power-of-two exponents each prepared
    // column was scaled by turn beta and se back into the data's units.
    bool statistics;
    const double* response_exponents;
    const double* scanned_exponents;
    const double* fixed_exponents;
    // Every cell from the kernel, also in a thresholded scan that would
    // screen them.
    bool exact_kernel = false;
    // With `scanned_first` set, response column k is paired only with the
    // scanned columns scanned_first[k] .. scanned_last[k] (0-based, both
    // ends included; none when first > last): no other cell of k is
    // reported or counted. Both point at one entry per response column.
    const int* scanned_first = nullptr;
    const int* scanned_last = nullptr;
};

// Counts over a whole scan, summed over its fixed columns.
struct ScanTally {
    // Reported cells whose residual is at the level of rounding.
    double perfect_fits = 0.0;
    // Records reported.
    double records = 0.0;
    // The p-values of every cell, by bin (see CellHistogram), when asked:
    // rows of counts per thread, summed when the scan is done.
    vintor::CellHistogram histogram{};
    std::vector<std::uint64_t> counts;
    std::vector<double> padded_edges;
    std::vector<std::uint32_t> slot_bins;
    std::vector<double> largest;
    std::vector<std::size_t> largest_cell;
    // The p-value of the largest |r| of the scan (NaN until one is seen).
    double smallest_pvalue = std::numeric_limits<double>::quiet_NaN();

    // Counts in bins of |r| at `edges` (`bins` of them) for a team of up to
    // `threads`, of the cells within the ranges of ScanOptions (every cell
    // when `first` is null).
    void count_cells(const double* edges, std::size_t bins, int threads,
                     const int* first = nullptr, const int* last = nullptr);
    // The counts summed over the threads: bins + 2 values, NaN cells last.
    std::vector<double> histogram_counts() const;
};

#endif
