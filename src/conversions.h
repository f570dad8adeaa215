#ifndef VINTOR_CONVERSIONS_H
#define VINTOR_CONVERSIONS_H

#include <Rcpp.h>

// `fun`(x) evaluated in the global environment; an R error there becomes
// Rcpp::not_compatible "Could not convert using R function: <fun>." and an
// interrupt becomes Rcpp's interrupt exception.
SEXP convert_using_rfunction(SEXP x, const char* fun);

// x itself when it is a list, else as.list(x).
Rcpp::List as_list(SEXP x);

// x itself when its class includes "data.frame", else as.data.frame(x).
Rcpp::DataFrame as_data_frame(SEXP x);

// The named list `columns` of equal lengths as the data frame as.data.frame()
// makes of it (class "data.frame", automatic row names), without calling R
// when its titles are syntactic and distinct.
Rcpp::DataFrame list_data_frame(Rcpp::List columns);

// The element of a named list of options by name, or R's NULL when it has
// none (also for a list without names).
SEXP optional(const Rcpp::List& options, const char* name);

#endif
