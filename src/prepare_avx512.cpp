// The preparation of columns for x86 CPUs with AVX-512F. AVX-512F implies
// FMA, which src/Makevars keeps from contracting a product and a sum.
#include "preparation.h"

#ifdef VINTOR_KERNEL_X86
// Only the code below the pragma, all in its own namespace, may use AVX-512:
// nothing from a shared header is instantiated after it.
#pragma GCC push_options
#pragma GCC target("avx512f")
#define VINTOR_PREPARE_NAMESPACE prepare_avx512
#define VINTOR_PREPARE_TABLE avx512_prepare_routines
#include "prepare_loops.h"
#pragma GCC pop_options
#endif
