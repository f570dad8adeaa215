// The preparation of columns for any CPU, in the vectors of the build's own
// target (SSE2 on x86-64, NEON on AArch64).
#include "preparation.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#define VINTOR_PREPARE_NAMESPACE prepare_portable
#include "prepare_loops.h"

namespace vintor {

const PrepareRoutines portable_prepare_routines = {
    prepare_portable::survey_doubles, prepare_portable::survey_integers,
    prepare_portable::prepare_doubles, prepare_portable::prepare_integers};

}  // namespace vintor
