// The preparation of columns for x86 CPUs with AVX2 (without FMA).
#include "preparation.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#ifdef VINTOR_KERNEL_X86
// Only the code below the pragma, all in its own namespace, may use AVX2:
// nothing from a shared header is instantiated after it.
#pragma GCC push_options
#pragma GCC target("avx2")
#define VINTOR_PREPARE_NAMESPACE prepare_avx2
#include "prepare_loops.h"

namespace vintor {

const PrepareRoutines avx2_prepare_routines = {
    prepare_avx2::survey_doubles, prepare_avx2::survey_integers,
    prepare_avx2::prepare_doubles, prepare_avx2::prepare_integers};

}  // namespace vintor
#pragma GCC pop_options
#endif
