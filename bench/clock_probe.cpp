// Measures what T busy threads get from the floating-point units, as the
// kernel's ceiling on thread scaling: every thread of an OpenMP team runs
// independent multiplies and adds (no memory traffic) for a fixed count, and
// the aggregate rate is printed in giga-operations per second.
//
//   clock_probe threads
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <omp.h>

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
    const long steps = 100000000;
    double slowest = 0;
#pragma omp parallel num_threads(threads) reduction(max : slowest)
    {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < steps; ++i)
            __asm__ volatile(
                "mulpd %%xmm14, %%xmm0\n addpd %%xmm14, %%xmm1\n mulpd %%xmm14, %%xmm2\n"
                "addpd %%xmm14, %%xmm3\n mulpd %%xmm14, %%xmm4\n addpd %%xmm14, %%xmm5\n"
                "mulpd %%xmm14, %%xmm6\n addpd %%xmm14, %%xmm7\n mulpd %%xmm14, %%xmm8\n"
                "addpd %%xmm14, %%xmm9\n mulpd %%xmm14, %%xmm10\n addpd %%xmm14, %%xmm11\n" ::
                    : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                      "xmm9", "xmm10", "xmm11");
        slowest = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::printf("threads=%d gops=%.3f\n", threads, 12.0 * steps * threads / slowest / 1e9);
    return 0;
}
