#include "cells.h"
#include "screen.h"
#include "storage.h"
#include "threads.h"

#include <cmath>

namespace {

// The scratch of the storage for `call`, and its team for `steps` of work.
void fit_call(Storage& storage, vintor::KernelCall& call, int threads, double steps) {
    call.scratch = vintor::KernelScratch{storage.response_buffers.data(),
                                         storage.fixed_buffers.data(),
                                         storage.interaction_buffers.data(), storage.num_rows,
                                         storage.num_threads};
    call.team_size = vintor::team_size(threads, steps);
}

// Steps of a region of `fixed` fixed columns: per cell `cell_passes` passes
// over the rows, and per scanned and fixed column its clearing of the
// covariates.
double region_steps(const vintor::KernelCall& call, double cell_passes, std::size_t fixed) {
    const double n = static_cast<double>(call.n),
                 cells = static_cast<double>(call.p) * static_cast<double>(call.m),
                 column_steps = static_cast<double>(call.m) *
                                static_cast<double>(call.model.basis_columns + 1);
    return n * (cells * cell_passes + column_steps * static_cast<double>(fixed));
}

}  // namespace

// Only cells whose |r| may reach a finite cut-off need the kernel's bits;
// the screen's bound does not cover predictors in the span.
bool screens(const CellsRequest& request) {
    const vintor::KernelCall& call = request.call;
    return request.screen && std::isfinite(request.cut) && request.cut < 1.0 &&
           !call.model.scanned_in_span && !call.model.fixed_in_span && call.n > 0;
}

void compute_screened_cells(Storage& storage, const CellsRequest* requests, std::size_t count,
                            std::vector<std::size_t>* passing) {
    vintor::KernelCall calls[vintor::max_screened_columns];
    vintor::ScreenRequest screen_requests[vintor::max_screened_columns];
    // The cells are lanes of a matrix product, an eighth of a pass over the
    // rows for the first fixed column's (its y.G and y.s), half that for
    // each further one's (y.G).
    const double steps =
        region_steps(requests[0].call, (1.0 + static_cast<double>(count)) / 16, count);
    for (std::size_t e = 0; e < count; ++e) {
        const CellsRequest& request = requests[e];
        calls[e] = request.call;
        fit_call(storage, calls[e], request.threads, steps);
        vintor::ScreenRequest& screen = screen_requests[e];
        screen.cut = request.cut;
        screen.passing = &passing[e];
        screen.first = request.scanned_first;
        screen.last = request.scanned_last;
        screen.exact_tops = request.exact_tops;
        screen.top_floors = request.top_floors;
        screen.top_cells = request.top_cells;
    }
    // A call on the storage's block whose preparation waits: the screen
    // prepares the columns it scans.
    const double* const block = storage.block.data();
    const double* const scanned = calls[0].scanned;
    if (storage.pending_columns.pending() && block != nullptr && scanned >= block &&
        scanned < block + storage.block_rows * storage.block_columns && calls[0].n > 0) {
        screen_requests[0].pending = &storage.pending_columns;
        screen_requests[0].pending_first = static_cast<std::size_t>(scanned - block) / calls[0].n;
    }
    vintor::screened_kernel(calls, screen_requests, count);
}

void compute_kernel_cells(Storage& storage, CellsRequest request) {
    vintor::KernelCall& call = request.call;
    call.results = storage.results.data();
    fit_call(storage, call, request.threads, region_steps(call, 1.0, 1));
    vintor::interaction_kernel(call);
}
