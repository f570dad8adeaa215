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
    if (Rf_inherits(x, "data.frame")) return Rcpp::DataFrame(x);
    return Rcpp::DataFrame(convert_using_rfunction(x, "as.data.frame"));
}
