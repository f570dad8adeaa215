#ifndef VINTOR_STORAGE_H
#define VINTOR_STORAGE_H

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "pending_columns.h"

// Memory for `bytes` of result cells, and its release. Large arrays are, on
// Linux, fresh mappings aligned to huge pages and advised to take them: the
// team then faults in a few pages instead of thousands, and sweeps them with
// few TLB misses.
void* allocate_cells(std::size_t bytes);
void release_cells(void* cells, std::size_t bytes);
// Whether allocate_cells(bytes) returns memory that reads as zero.
bool cells_start_zeroed(std::size_t bytes);

// An allocator of result cells and of a call's buffers whose resize leaves
// new elements default-initialised: for doubles, untouched. Buffers are all
// written before they are read, so zeroing them would only cost a pass on the
// main thread; left untouched, their pages are first touched by the team
// that fills them. The result cells themselves start at 0.0, as a new storage
// promises.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        typedef UninitialisedAllocator<U> other;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) {}
    T* allocate(std::size_t count) {
        if (count > this->max_size()) throw std::bad_array_new_length();
        return static_cast<T*>(allocate_cells(count * sizeof(T)));
    }
    void deallocate(T* cells, std::size_t count) { release_cells(cells, count * sizeof(T)); }
    template <class U>
    void construct(U* at) {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Arguments>
    void construct(U* at, Arguments&&... arguments) {
        ::new (static_cast<void*>(at)) U(std::forward<Arguments>(arguments)...);
    }
};

typedef std::vector<double, UninitialisedAllocator<double>> ResultCells;

// Maps the pages of [data, data + bytes) that lie within whole huge pages,
// values unchanged, each huge page by one member of a team of up to
// `threads`; with `advise_huge`, first advises the system to map them as
// huge pages. A huge page is zeroed by every thread whose first write faults
// it before one of them maps it, so a team that first writes a fresh array
// together, as the screen does its cells, zeroes each page many times over;
// small pages cost a fault each, ten times the time a huge page takes for the
// same bytes (bench/RESULTS.md).
void map_pages(void* data, std::size_t bytes, int threads, bool advise_huge);

// The leading cells of an array whose pages are known to be mapped.
struct FaultedCells {
    const double* cells = nullptr;
    std::size_t count = 0;
};

// Maps the pages of `cells` beyond those `faulted` notes (all of them once
// the array has moved) as map_pages() does, and notes them.
void fault_in(const ResultCells& cells, FaultedCells& faulted, int threads);

// An array of doubles from the heap, as R's own vectors are: the heap keeps
// a freed array's pages for the next scan's, where a fresh mapping would
// fault them in again. Its values stay as they are between uses.
class HeapCells {
public:
    // Room for `count` values: this array, values kept, when it has it;
    // else a new one, values unset, mapped by a team of up to `threads` (see
    // map_pages()).
    double* room_for(std::size_t count, int threads);
    double* data() const { return values_.get(); }

private:
    std::unique_ptr<double[]> values_;
    std::size_t size_ = 0;
};

// Memory one scan reuses from one fixed predictor column to the next: the
// result cells of the current fixed column and, per worker thread, three
// scratch arrays of `num_rows` doubles each. Thread t touches only entry t of
// each buffer vector. Sizes are the caller's; the scan checks them against
// its matrices before it starts.
class Storage {
public:
    ResultCells results;
    // The result cells of the fixed columns a screen takes beside the first
    // (see compute_screened_cells()), one run of as many cells as `results`
    // each, laid end to end; their values are unset until written.
    HeapCells screened_results;
    FaultedCells results_faulted;
    // The block a scan's reads are prepared into (see prepare_columns()):
    // `block_rows` values a column, room for `block_columns`. Held here
    // rather than in a vector of R's, a scan's largest array is neither
    // counted towards R's collections nor left for one to free.
    HeapCells block;
    std::size_t block_rows = 0, block_columns = 0;
    // The block's columns whose preparation waits for the call that scans
    // them (see prepare_columns()).
    vintor::PendingColumns pending_columns;
    std::vector<double*> response_buffers;
    std::vector<double*> fixed_buffers;
    std::vector<double*> interaction_buffers;
    int num_threads;
    // Row capacity of every scratch array (0 when there are none).
    std::size_t num_rows;

    Storage(int num_results, int num_rows, int num_threads);
    ~Storage();
    // The block with room for `columns` columns of `rows` values (see
    // HeapCells::room_for()), to be written: a preparation still pending
    // there is dropped.
    double* block_for(std::size_t rows, std::size_t columns, int threads);
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

private:
    void release_buffers();
};

#include <Rcpp.h>

// A storage handle for a new Storage; freed by delete_storage, or by the
// handle's finalizer once the handle is garbage.
Rcpp::XPtr<Storage> create_storage(int num_results, int num_rows, int num_threads);
// Frees the Storage of a handle and clears the handle.
void delete_storage(SEXP storage_handle);

#endif
