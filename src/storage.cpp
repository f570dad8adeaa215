#include "storage.h"
#include "handles.h"

#include <Rcpp.h>

#include <memory>

Storage::Storage(int num_results, int num_rows, int num_threads)
    : num_threads(num_threads), num_rows(num_rows > 0 ? num_rows : 0) {
    // A negative count wraps to a size beyond max_size(): std::length_error.
    results.assign(static_cast<std::size_t>(static_cast<long long>(num_results)), 0.0);
    try {
        for (int t = 0; t < num_threads; ++t) {
            response_buffers.push_back(nullptr);
            response_buffers.back() = new double[num_rows];
            fixed_buffers.push_back(nullptr);
            fixed_buffers.back() = new double[num_rows];
            interaction_buffers.push_back(nullptr);
            interaction_buffers.back() = new double[num_rows];
        }
    } catch (...) {
        release_buffers();
        throw;
    }
}

Storage::~Storage() { release_buffers(); }

void Storage::release_buffers() {
    // Entries are appended as null before their array is allocated, so every
    // non-null entry is an array this object owns.
    for (std::size_t t = 0; t < response_buffers.size(); ++t) {
        delete[] response_buffers[t];
        if (t < fixed_buffers.size()) delete[] fixed_buffers[t];
        if (t < interaction_buffers.size()) delete[] interaction_buffers[t];
    }
    response_buffers.clear();
    fixed_buffers.clear();
    interaction_buffers.clear();
}

Rcpp::XPtr<Storage> create_storage(int num_results, int num_rows, int num_threads) {
    std::unique_ptr<Storage> storage(new Storage(num_results, num_rows, num_threads));
    SEXP handle = make_handle(storage.get());
    register_storage(storage.release());
    return Rcpp::XPtr<Storage>(handle);
}

void delete_storage(SEXP handle) {
    Storage* storage = storage_from_handle(handle);
    unregister_storage(storage);
    delete storage;
    R_ClearExternalPtr(handle);
}
