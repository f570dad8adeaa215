#include "cells.h"
#include "screen.h"
#include "storage.h"
#include "threads.h"

#include <cmath>

bool compute_cells(Storage& storage, CellsRequest request, std::vector<std::size_t>& passing) {
    vintor::KernelCall& call = request.call;
    call.results = storage.results.data();
    call.scratch = vintor::KernelScratch{storage.response_buffers.data(),
                                         storage.fixed_buffers.data(),
                                         storage.interaction_buffers.data(), storage.num_rows,
                                         storage.num_threads};
    // Steps of the region: per cell a pass over the rows (an eighth of one
    // in the screen, whose cells are lanes of a matrix product), and per
    // scanned column its clearing of the covariates.
    const double n = static_cast<double>(call.n),
                 cells = static_cast<double>(call.p) * static_cast<double>(call.m),
                 column_steps = static_cast<double>(call.m) *
                                static_cast<double>(call.model.basis_columns + 1);
    // Only cells whose |r| may reach a finite cut-off need the kernel's
    // bits; the screen's bound does not cover predictors in the span.
    if (request.screen && std::isfinite(request.cut) && request.cut < 1.0 &&
        !call.model.scanned_in_span && !call.model.fixed_in_span && call.n > 0) {
        vintor::ScreenRequest screen;
        screen.cut = request.cut;
        if (request.several_fixed) {
            screen.scanned_products =
                storage.scanned_products.room_for(storage.results.size(), request.threads);
        }
        screen.products_kept = storage.scanned_products_kept;
        screen.passing = &passing;
        screen.first = request.scanned_first;
        screen.last = request.scanned_last;
        screen.exact_tops = request.exact_tops;
        screen.top_floors = request.top_floors;
        screen.top_cells = request.top_cells;
        call.team_size = vintor::team_size(request.threads, n * (cells / 8 + column_steps));
        vintor::screened_kernel(call, screen);
        storage.scanned_products_kept = screen.scanned_products != nullptr;
        return true;
    }
    call.team_size = vintor::team_size(request.threads, n * (cells + column_steps));
    vintor::interaction_kernel(call);
    return false;
}
