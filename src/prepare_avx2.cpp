// The preparation of columns for x86 CPUs with AVX2 (without FMA).
#include "preparation.h"

#ifdef VINTOR_KERNEL_X86
// Only the code below the pragma, all in its own namespace, may use AVX2:
// nothing from a shared header is instantiated after it.
#pragma GCC push_options
#pragma GCC target("avx2")
#define VINTOR_PREPARE_NAMESPACE prepare_avx2
#define VINTOR_PREPARE_TABLE avx2_prepare_routines
#include "prepare_loops.h"
#pragma GCC pop_options
#endif
