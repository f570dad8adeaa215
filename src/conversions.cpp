#include "conversions.h"

SEXP convert_using_rfunction(SEXP x, const char* fun) {
    Rcpp::Shield<SEXP> call(Rf_lang2(Rf_install(fun), x));
    try {
        return Rcpp::Rcpp_eval(call, R_GlobalEnv);
    } catch (const Rcpp::eval_error&) {
        throw Rcpp::not_compatible("Could not convert using R function: %s.", fun);
    }
}

Rcpp::List as_list(SEXP x) {
    if (TYPEOF(x) == VECSXP) return Rcpp::List(x);
    return Rcpp::List(convert_using_rfunction(x, "as.list"));
}

Rcpp::DataFrame as_data_frame(SEXP x) {
    Rcpp::RObject frame(Rf_inherits(x, "data.frame") ? x : convert_using_rfunction(x, "as.data.frame"));
    // A classed vector that is no list (or an as.data.frame that returns one)
    // would make every column access an R error thrown across C++ frames.
    if (TYPEOF(frame) != VECSXP)
        throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=list].",
                                   Rf_type2char(TYPEOF(frame)));
    return Rcpp::DataFrame(frame);
}

Rcpp::DataFrame list_data_frame(Rcpp::List columns) {
    const R_xlen_t rows = columns.size() > 0 ? Rf_xlength(columns[0]) : 0;
    if (Rf_isNull(columns.names())) columns.names() = Rcpp::CharacterVector(0);
    // R's compact form of the row names 1..rows; none for no rows.
    Rcpp::IntegerVector row_names = rows > 0 ? Rcpp::IntegerVector::create(
                                                   NA_INTEGER, -static_cast<int>(rows))
                                             : Rcpp::IntegerVector(0);
    columns.attr("row.names") = row_names;
    columns.attr("class") = "data.frame";
    return Rcpp::DataFrame(columns);
}

SEXP optional(const Rcpp::List& options, const char* name) {
    if (Rf_isNull(options.names())) return R_NilValue;
    const Rcpp::CharacterVector names = options.names();
    for (R_xlen_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return options[i];
    return R_NilValue;
}
