// Every value must round as R's arithmetic rounds it: no contraction of a
// product and a sum into one fused operation.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "prepare.h"
#include "conversions.h"
#include "partial_result.h"
#include "result.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#ifdef _OPENMP
#include <omp.h>
#endif

namespace vintor {
namespace {

bool is_missing(double value) { return std::isnan(value); }
bool is_missing(int value) { return value == std::numeric_limits<int>::min(); }

double as_double(double value, double) { return value; }
double as_double(int value, double na) { return is_missing(value) ? na : static_cast<double>(value); }

template <class T>
ColumnSurvey survey_values(const T* column, std::size_t n) {
    ColumnSurvey survey{0, false};
    std::size_t i = 0;
    while (i < n && is_missing(column[i])) ++i;
    survey.missing = i;
    if (i == n) return survey;
    const T first = column[i];
    bool equal = true;
    for (++i; i < n; ++i) {
        if (is_missing(column[i]))
            ++survey.missing;
        else
            equal = equal && column[i] == first;
    }
    survey.constant = equal;
    return survey;
}

// frexp()'s exponent of the largest magnitude, or 0 when a value is not
// finite or every value is zero (as R's max(abs()) then gives no finite
// positive number).
int scale_exponent(const double* values, std::size_t n) {
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double magnitude = std::fabs(values[i]);
        if (!(magnitude <= DBL_MAX)) return 0;
        if (magnitude > largest) largest = magnitude;
    }
    if (!(largest > 0.0)) return 0;
    int exponent = 0;
    std::frexp(largest, &exponent);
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

// R's colMeans(): the sum in long double, divided in long double.
double mean_of(const double* values, std::size_t n) {
    long double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += values[i];
    return static_cast<double>(sum / static_cast<long double>(n));
}

// R's colMeans(na.rm = TRUE): NaN for a column without observed values.
double observed_mean(const double* values, std::size_t n) {
    long double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (!is_missing(values[i])) {
            ++count;
            sum += values[i];
        }
    return static_cast<double>(sum / static_cast<long double>(count));
}

template <class T>
double prepare_values(const T* column, std::size_t n, const Preparation& how, double* out) {
    const bool constant = how.center && survey_values(column, n).constant;
    bool gaps = false;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = as_double(column[i], how.na);
        gaps = gaps || is_missing(out[i]);
    }
    if (how.impute && gaps) {
        const double mean = observed_mean(out, n);
        for (std::size_t i = 0; i < n; ++i)
            if (is_missing(out[i])) out[i] = mean;
    }
    const int before = scale_exponent(out, n);
    scale_values(out, n, before);
    if (!how.center) return before;
    const double mean = mean_of(out, n);
    for (std::size_t i = 0; i < n; ++i) out[i] = constant ? 0.0 : out[i] - mean;
    const int after = scale_exponent(out, n);
    scale_values(out, n, after);
    return static_cast<double>(before) + static_cast<double>(after);
}

}  // namespace

ColumnSurvey survey_column(const double* column, std::size_t n) { return survey_values(column, n); }
ColumnSurvey survey_column(const int* column, std::size_t n) { return survey_values(column, n); }

double prepare_column(const double* column, std::size_t n, const Preparation& how, double* out) {
    return prepare_values(column, n, how, out);
}
double prepare_column(const int* column, std::size_t n, const Preparation& how, double* out) {
    return prepare_values(column, n, how, out);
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

// f(j, k) for every output column k of input column indices[k], on a team
// of up to `threads`; f touches no R object.
template <class F>
void for_each_column(const std::vector<std::size_t>& indices, int threads, F f) {
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(indices.size());
#ifdef _OPENMP
    const int team = capped_team_size(threads);
#pragma omp parallel for num_threads(team) schedule(static)
#endif
    for (std::ptrdiff_t k = 0; k < count; ++k) f(indices[k], static_cast<std::size_t>(k));
}

// The dimension names of m[, columns] (R's NULL when m has none), with the
// names of the dimension names kept. Allocates: call under unwindProtect.
SEXP selected_dimnames(SEXP m, const std::vector<std::size_t>& indices) {
    SEXP dimnames = Rf_getAttrib(m, R_DimNamesSymbol);
    if (Rf_isNull(dimnames)) return R_NilValue;
    SEXP selected = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(selected, 0, VECTOR_ELT(dimnames, 0));
    SEXP names = VECTOR_ELT(dimnames, 1);
    if (!Rf_isNull(names)) {
        SEXP chosen = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(indices.size()));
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
    double* missing_out = missing.begin();
    int* constant_out = constant.begin();
    for_each_column(indices, threads, [=](std::size_t j, std::size_t k) {
        const vintor::ColumnSurvey found = vintor::survey_column(values + j * n, n);
        missing_out[k] = static_cast<double>(found.missing);
        constant_out[k] = found.constant;
    });
    return Rcpp::List::create(Rcpp::Named("missing") = missing,
                              Rcpp::Named("constant") = constant);
}

template <class T>
SEXP prepare(SEXP m, const T* values, std::size_t n, const std::vector<std::size_t>& indices,
             const vintor::Preparation& how, int threads) {
    const std::size_t count = indices.size();
    Rcpp::NumericVector prepared(allocate_vector(REALSXP, static_cast<R_xlen_t>(n * count)));
    Rcpp::NumericVector exponents(allocate_vector(REALSXP, static_cast<R_xlen_t>(count)));
    Rcpp::unwindProtect([&] {
        SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
        INTEGER(dim)[0] = static_cast<int>(n);
        INTEGER(dim)[1] = static_cast<int>(count);
        Rf_setAttrib(prepared, R_DimSymbol, dim);
        UNPROTECT(1);
        Rf_setAttrib(prepared, R_DimNamesSymbol, selected_dimnames(m, indices));
        Rf_setAttrib(prepared, Rf_install("scale_exponent"), exponents);
        return R_NilValue;
    });
    double* out = prepared.begin();
    double* exponent_out = exponents.begin();
    for_each_column(indices, threads, [=](std::size_t j, std::size_t k) {
        exponent_out[k] = vintor::prepare_column(values + j * n, n, how, out + k * n);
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
    if (TYPEOF(m) == REALSXP) return prepare(m, REAL(m), n, indices, how, threads);
    return prepare(m, TYPEOF(m) == INTSXP ? INTEGER(m) : LOGICAL(m), n, indices, how, threads);
}
