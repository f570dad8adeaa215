#ifndef VINTOR_KERNEL_SHARE_H
#define VINTOR_KERNEL_SHARE_H

#include <cstddef>

namespace vintor {

// One thread's part of a kernel call: scanned columns [begin, end) against
// every response column, in the thread's own scratch arrays.
struct KernelShare {
    const double* y;
    std::size_t n;
    std::size_t p;
    const double* scanned;
    std::size_t begin;
    std::size_t end;
    const double* fixed_column;
    double* results;
    double* response;
    double* fixed;
    double* interaction;
    std::size_t capacity;
    std::size_t block_columns;  // 0: the default
};

// Doubles of response data a cache block aims to hold: half of a 512 KiB L2,
// leaving room for the scanned columns being swept.
constexpr std::size_t kernel_block_budget = 32768;

// Entry points of the instruction-set variants, each built in its own file
// with its own target options. They use the widest lane arrangement that the
// scratch capacity fits and fall back to a scalar one when it fits nothing
// wider.
void scan_share_portable(const KernelShare& share);
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VINTOR_KERNEL_X86 1
void scan_share_avx2(const KernelShare& share);
void scan_share_avx512(const KernelShare& share);
#endif

}  // namespace vintor

#endif
