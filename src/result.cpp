#include "result.h"
#include "conversions.h"
#include "partial_result.h"

#include <algorithm>
#include <string>

Result::~Result() {
    for (PartialResult* partial : partial_results) delete partial;
}

void Result::add(PartialResult* partial) {
    partial_results.reserve(partial_results.size() + 1);
    partial_results.push_back(partial);
}

R_xlen_t Result::size() const {
    R_xlen_t total = 0;
    for (const PartialResult* partial : partial_results)
        total += static_cast<R_xlen_t>(partial->pvalues.size());
    return total;
}

SEXP allocate_vector(SEXPTYPE type, R_xlen_t length) {
    return Rcpp::unwindProtect([type, length] { return Rf_allocVector(type, length); });
}

Rcpp::DataFrame result_data_frame(const char* first_title, const char* second_title,
                                  const char* third_title, const char* fourth_title,
                                  const Rcpp::CharacterVector& first,
                                  const Rcpp::CharacterVector& second,
                                  const Rcpp::CharacterVector& third,
                                  const Rcpp::NumericVector& pvalue) {
    Rcpp::List columns = Rcpp::List::create(
        Rcpp::Named(std::string(first_title)) = first,
        Rcpp::Named(std::string(second_title)) = second,
        Rcpp::Named(std::string(third_title)) = third,
        Rcpp::Named(std::string(fourth_title)) = pvalue);
    return as_data_frame(columns);
}

Rcpp::DataFrame Result::as_data_frame(Rcpp::CharacterVector column_names) const {
    if (column_names.size() < 3) throw Rcpp::exception("column_names must hold three titles");
    const R_xlen_t rows = size();
    Rcpp::CharacterVector first(allocate_vector(STRSXP, rows));
    Rcpp::CharacterVector second(allocate_vector(STRSXP, rows));
    Rcpp::CharacterVector third(allocate_vector(STRSXP, rows));
    Rcpp::NumericVector pvalue(allocate_vector(REALSXP, rows));
    std::fill(pvalue.begin(), pvalue.end(), 0.0);
    R_xlen_t offset = 0;
    for (const PartialResult* partial : partial_results) {
        partial->copy(first, second, third, pvalue, offset);
        offset += static_cast<R_xlen_t>(partial->pvalues.size());
    }
    return result_data_frame(R_CHAR(STRING_ELT(column_names, 0)),
                             R_CHAR(STRING_ELT(column_names, 1)),
                             R_CHAR(STRING_ELT(column_names, 2)), "pvalue", first, second, third, pvalue);
}
