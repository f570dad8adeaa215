#include "cells.h"
#include "screen.h"
#include "storage.h"
#include "threads.h"

#include <cmath>

bool compute_cells(Storage& storage, const CellsRequest& request,
                   std::vector<std::size_t>& passing) {
    const std::size_t n = request.n;
    const vintor::KernelScratch scratch{storage.response_buffers.data(),
                                        storage.fixed_buffers.data(),
                                        storage.interaction_buffers.data(), storage.num_rows,
                                        storage.num_threads};
    // Steps of the region: per cell a pass over the rows (an eighth of one
    // in the screen, whose cells are lanes of a matrix product), and per
    // scanned column its clearing of the covariates.
    const double cells = static_cast<double>(request.p) * static_cast<double>(request.m),
                 column_steps = static_cast<double>(request.m) *
                                static_cast<double>(request.model.basis_columns + 1);
    // Only cells whose |r| may reach a finite cut-off need the kernel's
    // bits; the screen's bound does not cover predictors in the span.
    if (request.screen && std::isfinite(request.cut) && request.cut < 1.0 &&
        !request.model.scanned_in_span && !request.model.fixed_in_span && n > 0) {
        double* products = nullptr;
        if (request.several_fixed) {
            storage.scanned_products.resize(storage.results.size());
            products = storage.scanned_products.data();
        }
        const int team = vintor::team_size(request.threads,
                                           static_cast<double>(n) * (cells / 8 + column_steps));
        vintor::screened_kernel(request.y, n, request.p, request.scanned, request.m,
                                request.fixed_column, request.model, storage.results.data(),
                                scratch, team, request.cut, request.histogram, products,
                                storage.scanned_products_kept, &passing, request.scanned_first,
                                request.scanned_last);
        storage.scanned_products_kept = products != nullptr;
        return true;
    }
    const int team =
        vintor::team_size(request.threads, static_cast<double>(n) * (cells + column_steps));
    vintor::interaction_kernel(request.y, n, request.p, request.scanned, request.m,
                               request.fixed_column, request.model, storage.results.data(),
                               scratch, team, request.histogram);
    return false;
}
