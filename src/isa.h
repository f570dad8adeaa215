#ifndef VINTOR_ISA_H
#define VINTOR_ISA_H

// The instruction sets that the kernel, the screen and the preparation of
// columns are built for, and the one choice among them. Each of the three
// has a file per instruction set (built with that set's target options) and
// a table of its entry points per set, looked up by the set chosen here.

// x86 builds carry code for AVX2 and AVX-512 beside the portable code.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VINTOR_KERNEL_X86 1
#endif

#include <cstring>

namespace vintor {

// `portable` is plain C++ (GCC vector extensions of two doubles where the
// compiler has them) and runs everywhere; the others exist on x86 only and
// are taken when the CPU has them.
enum class KernelIsa { portable, avx2, avx512 };

// Whether this build has code for `isa` and the CPU running it can execute it.
inline bool kernel_isa_available(KernelIsa isa) {
    switch (isa) {
    case KernelIsa::portable:
        return true;
#ifdef VINTOR_KERNEL_X86
    case KernelIsa::avx2:
        return __builtin_cpu_supports("avx2");
    case KernelIsa::avx512:
        return __builtin_cpu_supports("avx512f");
#endif
    default:
        return false;
    }
}

// The widest available instruction set: what every call takes unless a test
// or a benchmark names another.
inline KernelIsa best_kernel_isa() {
    if (kernel_isa_available(KernelIsa::avx512)) return KernelIsa::avx512;
    if (kernel_isa_available(KernelIsa::avx2)) return KernelIsa::avx2;
    return KernelIsa::portable;
}

// The instruction set called `name` ("portable", "avx2" or "avx512") in
// `isa`; false, leaving `isa` as it is, for any other name.
inline bool kernel_isa_named(const char* name, KernelIsa& isa) {
    if (std::strcmp(name, "portable") == 0)
        isa = KernelIsa::portable;
    else if (std::strcmp(name, "avx2") == 0)
        isa = KernelIsa::avx2;
    else if (std::strcmp(name, "avx512") == 0)
        isa = KernelIsa::avx512;
    else
        return false;
    return true;
}

}  // namespace vintor

// The one of a part's per-set entries (for the portable set, AVX2 and
// AVX-512) that serves `isa`, an available set; off x86 only the portable
// entry exists.
#ifdef VINTOR_KERNEL_X86
#define VINTOR_FOR_ISA(isa, for_portable, for_avx2, for_avx512)     \
    ((isa) == ::vintor::KernelIsa::avx512 ? (for_avx512)             \
     : (isa) == ::vintor::KernelIsa::avx2 ? (for_avx2)               \
                                          : (for_portable))
#else
#define VINTOR_FOR_ISA(isa, for_portable, for_avx2, for_avx512) ((void)(isa), (for_portable))
#endif

#endif
