#ifndef VINTOR_CELLS_H
#define VINTOR_CELLS_H

#include <cstddef>
#include <vector>

#include "kernel.h"

class Storage;

// The result cells of one fixed column, by the kernel or, where a finite
// cut-off lets it, by the screen (see screened_kernel()).
struct CellsRequest {
    // The kernel's call; its results, scratch and team come from the storage
    // and the work.
    vintor::KernelCall call;
    // The screen may pre-select the cells of |r| above `cut`: the scan
    // selects by p-value and allows it.
    bool screen;
    double cut;
    // The call has more than one fixed column, all with the same responses
    // and scanned columns: the screen of its first keeps their products for
    // the others (the storage's scanned_products_kept, which each call
    // clears before its first fixed column).
    bool several_fixed;
    // The cells computed (see ScreenRequest); the kernel computes all.
    const int* scanned_first;
    const int* scanned_last;
    int threads;
    // The screen leaves each response's largest |r| and its near-ties with
    // the kernel's bits (see ScreenRequest).
    bool exact_tops = false;
    const double* top_floors = nullptr;
    // With exact tops: per response, its top cells, which a screen finds.
    vintor::ResponseTopCells* top_cells = nullptr;
};

// Fills the storage's result cells. Returns true when it also listed in
// `passing` the cells the cut-off may let through, ascending (and, with
// exact tops, found the responses' top cells).
bool compute_cells(Storage& storage, CellsRequest request, std::vector<std::size_t>& passing);

#endif
