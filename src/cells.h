#ifndef VINTOR_CELLS_H
#define VINTOR_CELLS_H

#include <cstddef>
#include <vector>

#include "kernel.h"

class Storage;

// The result cells of one fixed column, by the kernel or, where a finite
// cut-off lets it, by the screen (see screened_kernel()).
struct CellsRequest {
    // The kernel's call; its scratch and team come from the storage and the
    // work, its results from the storage unless given.
    vintor::KernelCall call;
    // The screen may pre-select the cells of |r| above `cut`: the scan
    // selects by p-value and allows it.
    bool screen;
    double cut;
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

// Whether the screen computes the cells of `request`: a finite cut-off
// below 1 lets it, and its bound covers the model (no predictor in the
// covariates' span).
bool screens(const CellsRequest& request);

// The cells of `count` fixed columns of one call (at most
// max_screened_columns), requests[e] into its call's results, by one
// screen; each lists in passing[e] the cells its cut-off may let through,
// ascending (and, with exact tops, finds the responses' top cells). Every
// request screens and differs from the first only in its fixed column,
// results, histogram's largest and tops.
void compute_screened_cells(Storage& storage, const CellsRequest* requests, std::size_t count,
                            std::vector<std::size_t>* passing);

// The kernel's cells of one fixed column, into the storage's result cells.
void compute_kernel_cells(Storage& storage, CellsRequest request);

#endif
