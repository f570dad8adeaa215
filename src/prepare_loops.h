// The preparation's steps, written once and included by each
// instruction-set file (prepare_portable.cpp, prepare_avx2.cpp,
// prepare_avx512.cpp). The includer first includes preparation.h (and with
// it every standard header used here), then sets its target options, then
// defines VINTOR_PREPARE_NAMESPACE and VINTOR_PREPARE_TABLE: every function
// here lands in that namespace, so the variants built with different target
// options never share a symbol, and the table of its entry points gets that
// name.
//
// Every value must round as R's arithmetic rounds it: src/Makevars builds
// the including files without contraction of a product and a sum into one
// fused operation. The element-wise loops are vectorised, which leaves each
// element's operations as they are (without -ffast-math no sum is
// reordered). Every step is exact or rounds once, as the same IEEE
// operation on any instruction set, so each variant gives the same bits.

#if !defined(VINTOR_PREPARE_NAMESPACE) || !defined(VINTOR_PREPARE_TABLE)
#error "define VINTOR_PREPARE_NAMESPACE and VINTOR_PREPARE_TABLE before including prepare_loops.h"
#endif
#ifdef __FAST_MATH__
#error "the preparation of columns must not be built with -ffast-math"
#endif

namespace vintor {
namespace VINTOR_PREPARE_NAMESPACE {
// Only the includer's table of entry points leaves the file.
namespace {

bool is_missing(double value) { return std::isnan(value); }
bool is_missing(int value) { return value == std::numeric_limits<int>::min(); }

// The column as doubles, an integer NA as `na`. The conversion runs without
// a branch, so that it is vectorised; the column's few NAs are mended after.
void as_doubles(const double* column, std::size_t n, double, std::size_t, double* values) {
    for (std::size_t i = 0; i < n; ++i) values[i] = column[i];
}
void as_doubles(const int* column, std::size_t n, double na, std::size_t missing, double* values) {
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>(column[i]);
    if (missing > 0)
        for (std::size_t i = 0; i < n; ++i)
            if (is_missing(column[i])) values[i] = na;
}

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

// frexp()'s exponent of `top`, the largest finite magnitude of a column, or
// 0 when it is 0.
int exponent_of(double top) {
    if (!(top > 0.0)) return 0;
    int exponent = 0;
    std::frexp(top, &exponent);
    return exponent;
}

// An integer column without NAs in one sweep: its largest magnitude and its
// sum, both exact in 64-bit integers for n < 2^32 (values below 2^31 each).
struct IntegerTotals {
    std::int64_t largest;
    std::int64_t sum;
};
IntegerTotals integer_totals(const int* column, std::size_t n) {
    std::int64_t sum = 0;
    int largest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int magnitude = column[i] < 0 ? -column[i] : column[i];
        largest = magnitude > largest ? magnitude : largest;
        sum += column[i];
    }
    return {largest, sum};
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
    return finite ? exponent_of(top) : 0;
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

// An integer column without NAs takes a shorter way to the same bits: its
// scale comes from its largest magnitude as an integer, and its mean from
// its integer sum. The scaled values are its integers times 2^-e, so the
// long double chain of column_means() adds them without rounding while n
// times the largest magnitude stays below 2^digits, and its total is exactly
// the integer sum times 2^-e. Returns whether the column took that way,
// with its mean (when centred) in `mean`.
template <class T>
bool prepare_whole_integers(const T* column, std::size_t n, const ColumnSurvey& survey,
                            bool center, double* values, int* exponent, double* mean) {
    if constexpr (!std::is_same<T, int>::value) {
        return false;
    } else {
        if (survey.missing > 0 || n >= (std::size_t{1} << 32)) return false;
        const IntegerTotals totals = integer_totals(column, n);
        const int digits = std::min(std::numeric_limits<long double>::digits, 63);
        if (static_cast<double>(n) * static_cast<double>(totals.largest) >= std::ldexp(1.0, digits))
            return false;
        *exponent = exponent_of(static_cast<double>(totals.largest));
        as_doubles(column, n, 0.0, 0, values);
        scale_values(values, n, *exponent);
        if (center) {
            const long double total = std::ldexp(static_cast<long double>(totals.sum), -*exponent);
            *mean = static_cast<double>(total / static_cast<long double>(n));
        }
        return true;
    }
}

template <class T>
void prepare_values(const T* const* columns, std::size_t count, std::size_t n,
                    const Preparation& how, double* const* out, double* exponents) {
    bool constant[prepare_group];
    int before[prepare_group];
    bool from_totals[prepare_group];
    double means[prepare_group];
    for (std::size_t c = 0; c < count; ++c) {
        const T* column = columns[c];
        double* values = out[c];
        const ColumnSurvey survey = survey_values<false>(column, n);
        constant[c] = how.center && survey.constant;
        from_totals[c] = prepare_whole_integers(column, n, survey, how.center, values, before + c,
                                                means + c);
        if (from_totals[c]) {
            exponents[c] = before[c];
            continue;
        }
        as_doubles(column, n, how.na, survey.missing, values);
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
    // The chains of the columns whose means are not known yet.
    double* chained[prepare_group];
    std::size_t at[prepare_group];
    std::size_t chains = 0;
    for (std::size_t c = 0; c < count; ++c)
        if (!from_totals[c]) {
            at[chains] = c;
            chained[chains++] = out[c];
        }
    if (chains > 0) {
        double chain_means[prepare_group];
        column_means(chained, chains, n, chain_means);
        for (std::size_t k = 0; k < chains; ++k) means[at[k]] = chain_means[k];
    }
    for (std::size_t c = 0; c < count; ++c) {
        double* values = out[c];
        if (constant[c])
            for (std::size_t i = 0; i < n; ++i) values[i] = 0.0;
        else {
            const double mean = means[c];
            for (std::size_t i = 0; i < n; ++i) values[i] = values[i] - mean;
        }
        const int after = scale_exponent(values, n);
        scale_values(values, n, after);
        exponents[c] = static_cast<double>(before[c]) + static_cast<double>(after);
    }
}

// The entry points of the variant. All they call is inlined into them, the
// shared headers' inline functions too, so that every step runs with the
// includer's target options.
__attribute__((flatten)) ColumnSurvey survey_doubles(const double* column, std::size_t n) {
    return survey_values<true>(column, n);
}
__attribute__((flatten)) ColumnSurvey survey_integers(const int* column, std::size_t n) {
    return survey_values<true>(column, n);
}
__attribute__((flatten)) void prepare_doubles(const double* const* columns, std::size_t count,
                                              std::size_t n, const Preparation& how,
                                              double* const* out, double* exponents) {
    prepare_values(columns, count, n, how, out, exponents);
}
__attribute__((flatten)) void prepare_integers(const int* const* columns, std::size_t count,
                                               std::size_t n, const Preparation& how,
                                               double* const* out, double* exponents) {
    prepare_values(columns, count, n, how, out, exponents);
}

}  // namespace
}  // namespace VINTOR_PREPARE_NAMESPACE

const PrepareRoutines VINTOR_PREPARE_TABLE = {
    VINTOR_PREPARE_NAMESPACE::survey_doubles, VINTOR_PREPARE_NAMESPACE::survey_integers,
    VINTOR_PREPARE_NAMESPACE::prepare_doubles, VINTOR_PREPARE_NAMESPACE::prepare_integers};

}  // namespace vintor
