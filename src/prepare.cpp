// Every value must round as R's arithmetic rounds it: src/Makevars builds
// this file without contraction of a product and a sum into one fused
// operation. The element-wise loops are vectorised, which leaves each
// element's operations as they are (without -ffast-math no sum is
// reordered).

#include "prepare.h"
#include "conversions.h"
#include "result.h"
#include "threads.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

// Every step here is exact or rounds once, as the same IEEE operation on any
// instruction set, so each build gives the same bits. On x86-64 Linux the
// entry points are also built for AVX2, with all they call inlined, and the
// loader picks the build the CPU runs.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define VINTOR_PREPARE_BUILDS __attribute__((target_clones("avx2", "default"), flatten))
#else
#define VINTOR_PREPARE_BUILDS
#endif

namespace vintor {
namespace {

bool is_missing(double value) { return std::isnan(value); }
bool is_missing(int value) { return value == std::numeric_limits<int>::min(); }

double as_double(double value, double) { return value; }
double as_double(int value, double na) { return is_missing(value) ? na : static_cast<double>(value); }

// The sweeps below run in 16-byte vectors (GCC's vector extensions, which
// every target lowers to its own registers), four side by side: a count,
// an "any" and the largest of finite magnitudes do not depend on the order
// they are taken in, so the lanes give the same answer as one running value.
template <class T>
struct LaneTypes;
template <>
struct LaneTypes<double> {
    typedef double Values __attribute__((vector_size(16)));
    typedef std::int64_t Flags __attribute__((vector_size(16)));
};
template <>
struct LaneTypes<int> {
    typedef int Values __attribute__((vector_size(16)));
    typedef std::int32_t Flags __attribute__((vector_size(16)));
};
constexpr std::size_t vectors = 4;

template <class V, class T>
inline V broadcast(T value) {
    V lanes = {};
    return lanes + value;
}

template <class V, class T>
inline V load_lanes(const T* from) {
    V values;
    std::memcpy(&values, from, sizeof values);
    return values;
}

// -1 in the lanes that are NA or NaN, 0 elsewhere.
inline LaneTypes<double>::Flags missing_lanes(LaneTypes<double>::Values values) {
    return values != values;
}
inline LaneTypes<int>::Flags missing_lanes(LaneTypes<int>::Values values) {
    return values == std::numeric_limits<int>::min();
}

bool is_infinite(double value) { return std::isinf(value); }
bool is_infinite(int) { return false; }

// -1 in the lanes that are Inf or -Inf, 0 elsewhere: those whose bits but
// the sign's are infinity's.
inline LaneTypes<double>::Flags infinite_lanes(LaneTypes<double>::Values values) {
    typedef LaneTypes<double>::Flags Flags;
    const Flags magnitude_bits = broadcast<Flags>(std::numeric_limits<std::int64_t>::max());
    const Flags infinity_bits = broadcast<Flags>(std::int64_t{0x7ff0000000000000});
    return ((Flags)values & magnitude_bits) == infinity_bits;
}

// With `infinities`, the survey also says whether a value is infinite; a
// preparation does not ask, and its sweep stays as it is without.
template <bool infinities, class T>
ColumnSurvey survey_values(const T* column, std::size_t n) {
    typedef typename LaneTypes<T>::Values Values;
    typedef typename LaneTypes<T>::Flags Flags;
    constexpr std::size_t width = sizeof(Values) / sizeof(T);
    constexpr bool sweep_infinities = infinities && std::is_same<T, double>::value;
    ColumnSurvey survey{0, false, false};
    std::size_t i = 0;
    while (i < n && is_missing(column[i])) ++i;
    survey.missing = i;
    if (i == n) return survey;
    const T first = column[i];
    const Values firsts = broadcast<Values>(first);
    Flags missing[vectors] = {}, differ[vectors] = {}, infinite[vectors] = {};
    for (++i; i + vectors * width <= n; i += vectors * width)
#pragma GCC unroll 4
        for (std::size_t v = 0; v < vectors; ++v) {
            const Values values = load_lanes<Values>(column + i + v * width);
            const Flags absent = missing_lanes(values);
            missing[v] -= absent;
            differ[v] |= ~absent & (values != firsts);
            if constexpr (sweep_infinities) infinite[v] |= infinite_lanes(values);
        }
    bool any_differ = false;
    bool any_infinite = is_infinite(first);
    for (std::size_t v = 0; v < vectors; ++v)
        for (std::size_t l = 0; l < width; ++l) {
            survey.missing += static_cast<std::size_t>(missing[v][l]);
            any_differ = any_differ || differ[v][l] != 0;
            any_infinite = any_infinite || infinite[v][l] != 0;
        }
    for (; i < n; ++i) {
        const bool absent = is_missing(column[i]);
        survey.missing += absent;
        any_differ = any_differ || (!absent && column[i] != first);
        any_infinite = any_infinite || is_infinite(column[i]);
    }
    survey.constant = !any_differ;
    survey.infinite = infinities && any_infinite;
    return survey;
}

// frexp()'s exponent of the largest magnitude, or 0 when a value is not
// finite or every value is zero (as R's max(abs()) then gives no finite
// positive number).
int scale_exponent(const double* values, std::size_t n) {
    typedef LaneTypes<double>::Values Values;
    typedef LaneTypes<double>::Flags Flags;
    constexpr std::size_t width = sizeof(Values) / sizeof(double);
    const Flags magnitude_bits = broadcast<Flags>(std::numeric_limits<std::int64_t>::max());
    // magnitude * 0 is 0 for a finite value and NaN for any other, which the
    // lane's sum then keeps.
    Values largest[vectors] = {}, poisoned[vectors] = {};
    std::size_t i = 0;
    for (; i + vectors * width <= n; i += vectors * width)
#pragma GCC unroll 4
        for (std::size_t v = 0; v < vectors; ++v) {
            const Values magnitude =
                (Values)(load_lanes<Flags>(values + i + v * width) & magnitude_bits);
            poisoned[v] += magnitude * 0.0;
            const Flags greater = magnitude > largest[v];
            largest[v] = (Values)((greater & (Flags)magnitude) | (~greater & (Flags)largest[v]));
        }
    double top = 0.0;
    bool finite = true;
    for (std::size_t v = 0; v < vectors; ++v)
        for (std::size_t l = 0; l < width; ++l) {
            finite = finite && poisoned[v][l] == 0.0;
            top = largest[v][l] > top ? largest[v][l] : top;
        }
    for (; i < n; ++i) {
        const double magnitude = std::fabs(values[i]);
        finite = finite && magnitude <= DBL_MAX;
        top = magnitude > top ? magnitude : top;
    }
    if (!finite || !(top > 0.0)) return 0;
    int exponent = 0;
    std::frexp(top, &exponent);
    return exponent;
}

// values * 2^-exponent as R's times_power_of_two() computes it: two exact
// factors, each applied to every value (also when both are 1, which quiets
// a signalling NaN as R's product does).
void scale_values(double* values, std::size_t n, int exponent) {
    const int half = -exponent / 2;
    const double first = std::ldexp(1.0, half);
    const double second = std::ldexp(1.0, -exponent - half);
    for (std::size_t i = 0; i < n; ++i) values[i] = values[i] * first * second;
}

// R's colMeans() of `count` (at most prepare_group) columns: each column's
// sum is its own chain of long double additions in R's order, divided in
// long double; the four chains run side by side (a short group repeats its
// first column in the chains it does not use).
void column_means(double* const* columns, std::size_t count, std::size_t n, double* means) {
    static_assert(prepare_group == 4, "one chain per column of a group");
    const double* a = columns[0];
    const double* b = columns[count > 1 ? 1 : 0];
    const double* d = columns[count > 2 ? 2 : 0];
    const double* e = columns[count > 3 ? 3 : 0];
    long double sa = 0.0, sb = 0.0, sd = 0.0, se = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sa += a[i];
        sb += b[i];
        sd += d[i];
        se += e[i];
    }
    const long double rows = static_cast<long double>(n);
    const long double sums[prepare_group] = {sa, sb, sd, se};
    for (std::size_t k = 0; k < count; ++k) means[k] = static_cast<double>(sums[k] / rows);
}

// R's colMeans(na.rm = TRUE) of `values`, taking the values where `column`
// is not missing: NaN for a column without observed values.
template <class T>
double observed_mean(const T* column, const double* values, std::size_t n) {
    long double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (!is_missing(column[i])) {
            ++count;
            sum += values[i];
        }
    return static_cast<double>(sum / static_cast<long double>(count));
}

template <class T>
void prepare_values(const T* const* columns, std::size_t count, std::size_t n,
                    const Preparation& how, double* const* out, double* exponents) {
    bool constant[prepare_group];
    int before[prepare_group];
    for (std::size_t c = 0; c < count; ++c) {
        const T* column = columns[c];
        double* values = out[c];
        const ColumnSurvey survey = survey_values<false>(column, n);
        constant[c] = how.center && survey.constant;
        for (std::size_t i = 0; i < n; ++i) values[i] = as_double(column[i], how.na);
        // The mean is taken of the scaled values, so that it rounds as the
        // values do whatever power of two they came multiplied by (the mean
        // of tiny values is otherwise subnormal). Gaps stand at 0 meanwhile,
        // which leaves the largest observed magnitude, and so the scale, as
        // they are.
        const bool imputed = how.impute && survey.missing > 0;
        if (imputed)
            for (std::size_t i = 0; i < n; ++i)
                if (is_missing(values[i])) values[i] = 0.0;
        before[c] = scale_exponent(values, n);
        scale_values(values, n, before[c]);
        if (imputed) {
            const double mean = observed_mean(column, values, n);
            for (std::size_t i = 0; i < n; ++i)
                if (is_missing(column[i])) values[i] = mean;
        }
        exponents[c] = before[c];
    }
    if (!how.center) return;
    double means[prepare_group];
    column_means(out, count, n, means);
    for (std::size_t c = 0; c < count; ++c) {
        double* values = out[c];
        if (constant[c])
            std::fill(values, values + n, 0.0);
        else {
            const double mean = means[c];
            for (std::size_t i = 0; i < n; ++i) values[i] = values[i] - mean;
        }
        const int after = scale_exponent(values, n);
        scale_values(values, n, after);
        exponents[c] = static_cast<double>(before[c]) + static_cast<double>(after);
    }
}

}  // namespace

VINTOR_PREPARE_BUILDS
ColumnSurvey survey_column(const double* column, std::size_t n) { return survey_values<true>(column, n); }
VINTOR_PREPARE_BUILDS
ColumnSurvey survey_column(const int* column, std::size_t n) { return survey_values<true>(column, n); }

VINTOR_PREPARE_BUILDS
void prepare_columns(const double* const* columns, std::size_t count, std::size_t n,
                     const Preparation& how, double* const* out, double* exponents) {
    prepare_values(columns, count, n, how, out, exponents);
}
VINTOR_PREPARE_BUILDS
void prepare_columns(const int* const* columns, std::size_t count, std::size_t n,
                     const Preparation& how, double* const* out, double* exponents) {
    prepare_values(columns, count, n, how, out, exponents);
}

}  // namespace vintor

namespace {

SEXP option(const Rcpp::List& options, const char* name) {
    SEXP value = optional(options, name);
    if (Rf_isNull(value))
        throw Rcpp::exception(
            tfm::format("the preparation options have no element `%s`", name).c_str());
    return value;
}

// The 0-based column indices of `columns` into a matrix of `count` columns.
std::vector<std::size_t> column_indices(SEXP columns, int count) {
    std::vector<std::size_t> indices;
    if (Rf_isNull(columns)) {
        for (int j = 0; j < count; ++j) indices.push_back(static_cast<std::size_t>(j));
        return indices;
    }
    if (TYPEOF(columns) != INTSXP)
        throw Rcpp::exception("the columns to prepare must be NULL or an integer vector");
    const int* values = INTEGER(columns);
    for (R_xlen_t k = 0; k < XLENGTH(columns); ++k) {
        if (values[k] < 1 || values[k] > count)
            throw Rcpp::exception(
                tfm::format("the column indices must lie between 1 and the matrix's %d columns",
                            count)
                    .c_str());
        indices.push_back(static_cast<std::size_t>(values[k] - 1));
    }
    return indices;
}

// f(first, count) for the output columns first .. first + count - 1 of
// `columns` output columns, in groups of at most `group`, on a team of up to
// `threads` for `steps` of work in all (see vintor::team_size()); f touches
// no R object. Runs of groups go to whichever thread is free, a few runs per
// thread, and a run's groups are taken in order (each prefetches the next).
template <class F>
void for_each_group(std::size_t columns, std::size_t group, int threads, double steps, F f) {
    const std::size_t groups = (columns + group - 1) / group;
    const int team = vintor::team_size(threads, steps);
    const std::size_t run = std::max<std::size_t>(1, groups / (4 * static_cast<std::size_t>(team)));
    vintor::for_each_item(team, (groups + run - 1) / run, [&](std::size_t at) {
        for (std::size_t g = at * run; g < std::min(groups, (at + 1) * run); ++g) {
            const std::size_t first = g * group;
            f(first, std::min(group, columns - first));
        }
    });
}

// Asks for every cache line of a column of n values. A column is a page or a
// few, and the hardware prefetcher stops at each page's end: the next
// columns are fetched while the present ones are worked on.
template <class T>
void prefetch_column(const T* column, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 64 / sizeof(T)) __builtin_prefetch(column + i);
}

// The dimension names of m[, columns] (R's NULL when m has none), with the
// names of the dimension names kept, for a matrix of `held` columns: names
// beyond those of `columns` are empty. Allocates: call under unwindProtect.
SEXP selected_dimnames(SEXP m, const std::vector<std::size_t>& indices, std::size_t held) {
    SEXP dimnames = Rf_getAttrib(m, R_DimNamesSymbol);
    if (Rf_isNull(dimnames)) return R_NilValue;
    SEXP selected = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(selected, 0, VECTOR_ELT(dimnames, 0));
    SEXP names = VECTOR_ELT(dimnames, 1);
    if (!Rf_isNull(names)) {
        SEXP chosen = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(held));
        SET_VECTOR_ELT(selected, 1, chosen);
        for (std::size_t k = 0; k < indices.size(); ++k)
            SET_STRING_ELT(chosen, static_cast<R_xlen_t>(k),
                           STRING_ELT(names, static_cast<R_xlen_t>(indices[k])));
    }
    Rf_setAttrib(selected, R_NamesSymbol, Rf_getAttrib(dimnames, R_NamesSymbol));
    UNPROTECT(1);
    return selected;
}

template <class T>
SEXP survey(const T* values, std::size_t n, const std::vector<std::size_t>& indices, int threads) {
    const R_xlen_t count = static_cast<R_xlen_t>(indices.size());
    Rcpp::NumericVector missing(allocate_vector(REALSXP, count));
    Rcpp::LogicalVector constant(allocate_vector(LGLSXP, count));
    Rcpp::LogicalVector infinite(allocate_vector(LGLSXP, count));
    double* missing_out = missing.begin();
    int* constant_out = constant.begin();
    int* infinite_out = infinite.begin();
    const std::size_t* index = indices.data();
    const std::size_t columns = indices.size();
    // A pass over each value.
    const double steps = static_cast<double>(columns) * static_cast<double>(n);
    for_each_group(columns, 1, threads, steps, [=](std::size_t k, std::size_t) {
        if (k + 1 < columns) prefetch_column(values + index[k + 1] * n, n);
        const vintor::ColumnSurvey found = vintor::survey_column(values + index[k] * n, n);
        missing_out[k] = static_cast<double>(found.missing);
        constant_out[k] = found.constant;
        infinite_out[k] = found.infinite;
    });
    return Rcpp::unwindProtect([&] {
        SEXP found = PROTECT(Rf_allocVector(VECSXP, 3));
        SET_VECTOR_ELT(found, 0, missing);
        SET_VECTOR_ELT(found, 1, constant);
        SET_VECTOR_ELT(found, 2, infinite);
        SEXP names = Rf_allocVector(STRSXP, 3);
        Rf_setAttrib(found, R_NamesSymbol, names);
        SET_STRING_ELT(names, 0, Rf_mkChar("missing"));
        SET_STRING_ELT(names, 1, Rf_mkChar("constant"));
        SET_STRING_ELT(names, 2, Rf_mkChar("infinite"));
        UNPROTECT(1);
        return found;
    });
}

// The block the prepared columns go to: `into` (R's NULL, or a block an
// earlier call returned, which this call overwrites) or a new one of at
// least `held` columns. A block is reused so that a scan's reads write to
// pages already mapped and, when narrow, still in cache; only its first
// columns are the call's.
SEXP prepared_block(SEXP m, SEXP into, std::size_t n, std::size_t count, std::size_t held) {
    if (Rf_isNull(into)) {
        held = std::max(held, count);
        if (held > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            throw Rcpp::exception("the columns to prepare must number fewer than 2^31");
        Rcpp::NumericVector block(allocate_vector(REALSXP, static_cast<R_xlen_t>(n * held)));
        Rcpp::unwindProtect([&] {
            SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
            INTEGER(dim)[0] = static_cast<int>(n);
            INTEGER(dim)[1] = static_cast<int>(held);
            Rf_setAttrib(block, R_DimSymbol, dim);
            UNPROTECT(1);
            return R_NilValue;
        });
        return block;
    }
    if (TYPEOF(into) != REALSXP || !Rf_isMatrix(into) || into == m ||
        static_cast<std::size_t>(Rf_nrows(into)) != n ||
        static_cast<std::size_t>(Rf_ncols(into)) < count)
        throw Rcpp::exception(
            "the block to prepare into must be a block of prepared columns with the rows of the "
            "matrix and room for the columns");
    return into;
}

template <class T>
SEXP prepare(SEXP m, const T* values, std::size_t n, const std::vector<std::size_t>& indices,
             const vintor::Preparation& how, int threads, SEXP into, std::size_t held,
             bool named) {
    const std::size_t count = indices.size();
    Rcpp::NumericVector prepared(prepared_block(m, into, n, count, held));
    held = static_cast<std::size_t>(Rf_ncols(prepared));
    Rcpp::NumericVector exponents(allocate_vector(REALSXP, static_cast<R_xlen_t>(count)));
    Rcpp::unwindProtect([&] {
        Rf_setAttrib(prepared, R_DimNamesSymbol,
                     named ? selected_dimnames(m, indices, held) : R_NilValue);
        Rf_setAttrib(prepared, Rf_install("scale_exponent"), exponents);
        return R_NilValue;
    });
    double* out = prepared.begin();
    double* exponent_out = exponents.begin();
    const std::size_t* index = indices.data();
    // Conversion, scaling and centring: a few passes over each value.
    const double steps = 4.0 * static_cast<double>(count) * static_cast<double>(n);
    for_each_group(count, vintor::prepare_group, threads, steps,
                   [=](std::size_t first, std::size_t size) {
        const T* columns[vintor::prepare_group];
        double* outputs[vintor::prepare_group];
        for (std::size_t c = 0; c < size; ++c) {
            columns[c] = values + index[first + c] * n;
            outputs[c] = out + (first + c) * n;
        }
        for (std::size_t c = first + size; c < std::min(count, first + 2 * size); ++c)
            prefetch_column(values + index[c] * n, n);
        vintor::prepare_columns(columns, size, n, how, outputs, exponent_out + first);
    });
    return prepared;
}

}  // namespace

SEXP prepare_columns(SEXP m, SEXP columns, const Rcpp::List& options) {
    if (!Rf_isMatrix(m) || !(TYPEOF(m) == REALSXP || TYPEOF(m) == INTSXP || TYPEOF(m) == LGLSXP))
        throw Rcpp::exception("the columns to prepare must be a double, integer or logical matrix");
    if (Rf_isNull(options.names())) throw Rcpp::exception("the preparation options must be named");
    const int threads = Rcpp::as<int>(option(options, "threads"));
    const SEXP survey_flag = optional(options, "survey");
    const bool surveying = !Rf_isNull(survey_flag) && Rcpp::as<bool>(survey_flag);
    const std::size_t n = static_cast<std::size_t>(Rf_nrows(m));
    const std::vector<std::size_t> indices = column_indices(columns, Rf_ncols(m));
    if (surveying) {
        if (TYPEOF(m) == REALSXP) return survey(REAL(m), n, indices, threads);
        return survey(TYPEOF(m) == INTSXP ? INTEGER(m) : LOGICAL(m), n, indices, threads);
    }
    const vintor::Preparation how{Rcpp::as<bool>(option(options, "impute")),
                                  Rcpp::as<bool>(option(options, "center")), NA_REAL};
    const SEXP into = optional(options, "into");
    const SEXP held_option = optional(options, "held");
    const int held = Rf_isNull(held_option) ? 0 : Rcpp::as<int>(held_option);
    if (held < 0) throw Rcpp::exception("the columns to hold must be a count");
    const std::size_t held_columns = static_cast<std::size_t>(held);
    const SEXP names_option = optional(options, "names");
    const bool named = Rf_isNull(names_option) || Rcpp::as<bool>(names_option);
    if (TYPEOF(m) == REALSXP)
        return prepare(m, REAL(m), n, indices, how, threads, into, held_columns, named);
    return prepare(m, TYPEOF(m) == INTSXP ? INTEGER(m) : LOGICAL(m), n, indices, how, threads,
                   into, held_columns, named);
}
