#ifndef VINTOR_COMBINE_H
#define VINTOR_COMBINE_H

#include <Rcpp.h>

// The rows of every result table in list order, titled by the first table.
Rcpp::DataFrame combine_results(Rcpp::List tables);

#endif
