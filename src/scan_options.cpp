/*
 * Prepares per-thread counters for a histogram of |r| before a scan, and adds them into one row of
 * totals afterwards.
 */
#include "scan_options.h"

void ScanTally::count_cells(const double* edges, std::size_t bins, int threads,
                            const int* first, const int* last) {
    const std::size_t rows = threads > 0 ? static_cast<std::size_t>(threads) : 0;
    // Two rows per thread: 4 threads and 10 bins give 2 * 4 * 12 = 96 counts.
    counts.assign(2 * rows * (bins + 2), 0);
    padded_edges.assign(edges, edges + bins);
    padded_edges.resize(bins + 2, std::numeric_limits<double>::infinity());
    const std::size_t slots = vintor::histogram_slots(edges, bins);
    slot_bins.resize(slots + 1);
    vintor::fill_slot_bins(edges, bins, slots, slot_bins.data());
    // Below every |r|, so -1 marks a thread that has counted no cell.
    largest.assign(rows, -1.0);
    largest_cell.assign(rows, 0);
    // Made last, since it points into the vectors sized above.
    histogram = vintor::CellHistogram{padded_edges.data(), bins, slots, slot_bins.data(),
                                      counts.data(), largest.data(), largest_cell.data(),
                                      first, last};
}

std::vector<double> ScanTally::histogram_counts() const {
    const std::size_t width = histogram.bins + 2;
    std::vector<double> total(width, 0.0);
    // Without count_cells() no rows exist and the result is two zeros.
    for (std::size_t row = 0; width > 0 && row < counts.size() / width; ++row)
        for (std::size_t b = 0; b < width; ++b)
            total[b] += static_cast<double>(counts[row * width + b]);
    return total;
}
