#ifndef VINTOR_STORAGE_H
#define VINTOR_STORAGE_H

#include <cstddef>
#include <vector>

// Memory one scan reuses from one fixed predictor column to the next: the
// result cells of the current fixed column and, per worker thread, three
// scratch arrays of `num_rows` doubles each. Thread t touches only entry t of
// each buffer vector. Sizes are the caller's; the scan checks them against
// its matrices before it starts.
class Storage {
public:
    std::vector<double> results;
    std::vector<double*> response_buffers;
    std::vector<double*> fixed_buffers;
    std::vector<double*> interaction_buffers;
    int num_threads;
    // Row capacity of every scratch array (0 when there are none).
    std::size_t num_rows;

    Storage(int num_results, int num_rows, int num_threads);
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

private:
    void release_buffers();
};

#include <Rcpp.h>

// A storage handle for a new Storage; freed only by delete_storage.
Rcpp::XPtr<Storage> create_storage(int num_results, int num_rows, int num_threads);
// Frees the Storage of a handle and clears the handle.
void delete_storage(SEXP storage_handle);

#endif
