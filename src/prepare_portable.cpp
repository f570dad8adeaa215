// The preparation of columns for any CPU, in the vectors of the build's own
// target (SSE2 on x86-64, NEON on AArch64).
#include "preparation.h"

#define VINTOR_PREPARE_NAMESPACE prepare_portable
#define VINTOR_PREPARE_TABLE portable_prepare_routines
#include "prepare_loops.h"
