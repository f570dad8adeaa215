#include "storage.h"
#include "handles.h"
#include "threads.h"

#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

// Bytes of memory the machine has, or +Inf where the platform cannot tell.
double physical_memory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) return static_cast<double>(pages) * page_size;
#endif
    return R_PosInf;
}

// A Storage larger than the machine's memory is refused before anything is
// allocated. Without this, a huge thread count makes millions of small arrays
// that each succeed and are touched by the allocator, until the system kills
// the process instead of the allocation failing.
void check_fits_in_memory(int num_results, int num_rows, int num_threads) {
    const double array_bytes = std::max(num_rows, 0) * double(sizeof(double)) + 32.0;
    const double set_bytes = 3.0 * (array_bytes + double(sizeof(double*)));
    const double bytes = std::max(num_results, 0) * double(sizeof(double)) +
                         std::max(num_threads, 0) * set_bytes;
    if (bytes > physical_memory()) throw std::bad_alloc();
}

// Non-throwing allocation reported as std::bad_alloc: a refused allocation is
// then an exception even under allocators that abort on a failing
// throwing operator new (AddressSanitizer does, whatever its options).
double* allocate_array(int num_rows) {
    double* array = new (std::nothrow) double[static_cast<std::size_t>(num_rows)];
    if (array == nullptr) throw std::bad_alloc();
    return array;
}

#if defined(__linux__) && defined(MADV_HUGEPAGE)
#define VINTOR_HUGE_PAGES 1
// Huge pages of x86-64 and of arm64 with 4 KiB pages. An array smaller than
// one keeps the allocator's memory; a larger one wastes less than half of
// its last huge page, which stays unmapped until touched.
constexpr std::size_t huge_page = std::size_t(2) << 20;
constexpr std::size_t least_huge_bytes = huge_page;
#endif

}  // namespace

void* allocate_cells(std::size_t bytes) {
#ifdef VINTOR_HUGE_PAGES
    if (bytes >= least_huge_bytes) {
        // A fresh anonymous mapping, trimmed to huge-page alignment: its pages
        // read as zero until written, and each is first touched (and zeroed
        // by the system) on the thread that writes it.
        const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
        void* mapped = mmap(nullptr, rounded + huge_page, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(mapped);
        const std::uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
        // The head before the aligned start and the tail after its huge pages.
        if (aligned > start) munmap(mapped, aligned - start);
        munmap(reinterpret_cast<void*>(aligned + rounded), start + huge_page - aligned);
        void* cells = reinterpret_cast<void*>(aligned);
        // Advice only: without huge pages the cells stay in small ones.
        madvise(cells, rounded, MADV_HUGEPAGE);
        return cells;
    }
#endif
    void* cells = ::operator new(bytes, std::nothrow);
    if (cells == nullptr) throw std::bad_alloc();
    return cells;
}

bool cells_start_zeroed(std::size_t bytes) {
#ifdef VINTOR_HUGE_PAGES
    return bytes >= least_huge_bytes;
#else
    (void)bytes;
    return false;
#endif
}

void release_cells(void* cells, std::size_t bytes) {
#ifdef VINTOR_HUGE_PAGES
    if (bytes >= least_huge_bytes) {
        munmap(cells, (bytes + huge_page - 1) / huge_page * huge_page);
        return;
    }
#else
    (void)bytes;
#endif
    ::operator delete(cells);
}

void map_pages(void* data, std::size_t bytes, int threads, bool advise_huge) {
#if defined(VINTOR_HUGE_PAGES) && defined(MADV_POPULATE_WRITE)
    // Advice only, on whole pages: where the system cannot follow it, the
    // pages are faulted in as they are first written.
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + huge_page - 1) / huge_page * huge_page;
    const std::uintptr_t end = begin + bytes;
    if (end < first + huge_page) return;
    if (advise_huge)
        madvise(reinterpret_cast<void*>(first), (end - first) / huge_page * huge_page,
                MADV_HUGEPAGE);
    const std::size_t pages = (end - first + huge_page - 1) / huge_page;
    // The system maps and zeroes about 10 bytes a nanosecond; the unaligned
    // head is left to be faulted in as it is written.
    const int team = vintor::team_size(threads, static_cast<double>(end - first) / 10.0);
    const std::uintptr_t last_page = end & ~std::uintptr_t{4095};
    vintor::for_each_item(team, pages, [&](std::size_t page) {
        const std::uintptr_t at = first + page * huge_page;
        const std::uintptr_t until = std::min<std::uintptr_t>(at + huge_page, last_page);
        if (until > at) madvise(reinterpret_cast<void*>(at), until - at, MADV_POPULATE_WRITE);
    });
#else
    (void)data;
    (void)bytes;
    (void)threads;
    (void)advise_huge;
#endif
}

void fault_in(const ResultCells& cells, FaultedCells& faulted, int threads) {
    if (faulted.cells != cells.data()) faulted = FaultedCells{cells.data(), 0};
    if (cells.size() <= faulted.count) return;
#ifdef VINTOR_HUGE_PAGES
    // Arrays of huge pages start at one, as allocate_cells() maps them.
    if (cells.capacity() * sizeof(double) >= least_huge_bytes) {
        const std::size_t from = faulted.count * sizeof(double) / huge_page * huge_page;
        map_pages(const_cast<char*>(reinterpret_cast<const char*>(cells.data())) + from,
                  cells.size() * sizeof(double) - from, threads, false);
    }
#endif
    faulted.count = cells.size();
}

Storage::Storage(int num_results, int num_rows, int num_threads)
    : num_threads(num_threads), num_rows(num_rows > 0 ? num_rows : 0) {
    // A negative count wraps to a size beyond max_size(): std::length_error.
    const std::size_t cells = static_cast<std::size_t>(static_cast<long long>(num_results));
    if (cells <= results.max_size()) check_fits_in_memory(num_results, num_rows, num_threads);
    results = ResultCells(cells);
    if (!cells_start_zeroed(cells * sizeof(double))) std::fill(results.begin(), results.end(), 0.0);
    if (num_rows < 0 && num_threads > 0) throw std::bad_array_new_length();
    try {
        if (num_threads > 0) {
            response_buffers.reserve(num_threads);
            fixed_buffers.reserve(num_threads);
            interaction_buffers.reserve(num_threads);
        }
        for (int t = 0; t < num_threads; ++t) {
            response_buffers.push_back(nullptr);
            response_buffers.back() = allocate_array(num_rows);
            fixed_buffers.push_back(nullptr);
            fixed_buffers.back() = allocate_array(num_rows);
            interaction_buffers.push_back(nullptr);
            interaction_buffers.back() = allocate_array(num_rows);
        }
    } catch (...) {
        release_buffers();
        throw;
    }
}

Storage::~Storage() { release_buffers(); }

double* HeapCells::room_for(std::size_t count, int threads) {
    if (values_ != nullptr && size_ >= count) return values_.get();
    values_.reset();
    size_ = 0;
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(double)) throw std::bad_alloc();
    values_.reset(new (std::nothrow) double[count]);
    if (values_ == nullptr) throw std::bad_alloc();
    size_ = count;
    map_pages(values_.get(), count * sizeof(double), threads, true);
    return values_.get();
}

double* Storage::block_for(std::size_t rows, std::size_t columns, int threads) {
    pending_columns.forget();
    if (block_rows != rows || block_columns < columns) {
        if (columns > 0 && rows > std::numeric_limits<std::size_t>::max() / columns)
            throw std::bad_alloc();
        block_rows = block_columns = 0;
        block.room_for(rows * columns, threads);
        block_rows = rows;
        block_columns = columns;
    }
    return block.data();
}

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
    SEXP handle = make_owning_handle(storage.get(), HandleKind::storage);
    storage.release();
    return Rcpp::XPtr<Storage>(handle);
}

void delete_storage(SEXP handle) {
    Storage* storage = storage_from_handle(handle);
    unregister_handle(storage);
    delete storage;
    R_ClearExternalPtr(handle);
}
