#ifndef VINTOR_PREPARATION_H
#define VINTOR_PREPARATION_H

// The standard headers of prepare_loops.h too: the instruction-set files
// include them here, before their target options.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "isa.h"

// Columns made ready for the scan: each function reads columns of `n`
// values (double, or int with `INT_MIN` as R's NA) and writes only their own
// outputs, so columns can be prepared on any threads in any order with the
// same bits. The operations are those of R's own
// vectorised arithmetic and colMeans() (long double sums, divided in long
// double), in the same order, so a column comes out bit for bit as the R
// formulas make it, NaN payloads included.
namespace vintor {

struct ColumnSurvey {
    // Values that are NA or NaN.
    std::size_t missing;
    // At least one observed value and all observed values equal.
    bool constant;
    // At least one value is Inf or -Inf.
    bool infinite;
};

// What prepare_column() does to a column.
struct Preparation {
    // Missing values become the mean of the column's observed values.
    bool impute;
    // The column is centred; one whose observed values are all equal
    // becomes exactly zero (its NA included), not rounding noise.
    bool center;
    // The double that an integer NA becomes (R's NA_REAL).
    double na;
};

// Columns prepared together, at most: their long double sums interleave,
// which hides the latency of each addition without changing its order.
constexpr std::size_t prepare_group = 4;

// The preparation's steps in one instruction set, each built in its own
// file (prepare_loops.h). Every step is exact or rounds once, as the same
// IEEE operation on any instruction set, so every set gives the same bits.
//
// The preparation writes prepared column c of the `count` (at most
// prepare_group) columns `columns` to `out[c]` (n doubles, not overlapping
// any input) and the exponent e of its power-of-two scale to
// `exponents[c]`: the column is the data times 2^-e. Scaling is by
// frexp()'s exponent of the largest magnitude (none for a column with a
// non-finite value or no non-zero one), applied in two exact halves, once
// before centring (so that centring cannot overflow) and once after.
struct PrepareRoutines {
    ColumnSurvey (*survey_doubles)(const double* column, std::size_t n);
    ColumnSurvey (*survey_integers)(const int* column, std::size_t n);
    void (*prepare_doubles)(const double* const* columns, std::size_t count, std::size_t n,
                            const Preparation& how, double* const* out, double* exponents);
    void (*prepare_integers)(const int* const* columns, std::size_t count, std::size_t n,
                             const Preparation& how, double* const* out, double* exponents);
};

// The routines above by the type of the columns.
inline ColumnSurvey survey_column(const PrepareRoutines& on, const double* column,
                                  std::size_t n) {
    return on.survey_doubles(column, n);
}
inline ColumnSurvey survey_column(const PrepareRoutines& on, const int* column, std::size_t n) {
    return on.survey_integers(column, n);
}
inline void prepare_columns(const PrepareRoutines& on, const double* const* columns,
                            std::size_t count, std::size_t n, const Preparation& how,
                            double* const* out, double* exponents) {
    on.prepare_doubles(columns, count, n, how, out, exponents);
}
inline void prepare_columns(const PrepareRoutines& on, const int* const* columns,
                            std::size_t count, std::size_t n, const Preparation& how,
                            double* const* out, double* exponents) {
    on.prepare_integers(columns, count, n, how, out, exponents);
}

extern const PrepareRoutines portable_prepare_routines;
#ifdef VINTOR_KERNEL_X86
extern const PrepareRoutines avx2_prepare_routines;
extern const PrepareRoutines avx512_prepare_routines;
#endif

// The routines of an available instruction set.
inline const PrepareRoutines& prepare_routines(KernelIsa isa) {
    return VINTOR_FOR_ISA(isa, portable_prepare_routines, avx2_prepare_routines,
                          avx512_prepare_routines);
}

}  // namespace vintor

#endif
