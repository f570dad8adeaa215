#ifndef VINTOR_PREPARE_H
#define VINTOR_PREPARE_H

#include <cstddef>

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

ColumnSurvey survey_column(const double* column, std::size_t n);
ColumnSurvey survey_column(const int* column, std::size_t n);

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

// Writes prepared column c of the `count` (at most prepare_group) columns
// `columns` to `out[c]` (n doubles, not overlapping any input) and the
// exponent e of its power-of-two scale to `exponents[c]`: the column is the
// data times 2^-e. Scaling is by frexp()'s exponent of the largest
// magnitude (none for a column with a non-finite value or no non-zero one),
// applied in two exact halves, once before centring (so that centring
// cannot overflow) and once after.
void prepare_columns(const double* const* columns, std::size_t count, std::size_t n,
                     const Preparation& how, double* const* out, double* exponents);
void prepare_columns(const int* const* columns, std::size_t count, std::size_t n,
                     const Preparation& how, double* const* out, double* exponents);

}  // namespace vintor

#include <Rcpp.h>

// The columns `columns` (1-based indices, or R's NULL for all) of the
// double, integer or logical matrix `m`, read in place on `threads`
// threads. With the option `survey` set: list(missing, constant, infinite),
// per column its count of NA and NaN values, whether it is constant and
// whether it holds an infinite value (see ColumnSurvey). Otherwise the
// prepared double matrix (options `center` and `impute`, see Preparation),
// with the dimension names of m[, columns] and the attribute
// "scale_exponent". With the option `held`,
// a new matrix has room for at least that many columns; with `into`, a
// matrix an earlier call returned, the columns are prepared into it
// instead. Either way the call's columns are the first of the matrix, and
// the others hold no values of the call (their names are empty). With the
// option `names` false, the matrix has no dimension names (a scan then
// takes the columns' names apart).
SEXP prepare_columns(SEXP m, SEXP columns, const Rcpp::List& options);

#endif
