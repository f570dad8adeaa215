/*
 * Reads a matrix's column names and makes in-place views of its columns; both take the names from
 * element 1 of R's dimnames, element 0 being the rows'.
 */
#include "columns.h"

Rcpp::CharacterVector matrix_column_names(const Rcpp::NumericMatrix& matrix) {
    SEXP dimnames = Rf_getAttrib(matrix, R_DimNamesSymbol);
    if (Rf_isNull(dimnames)) return Rcpp::CharacterVector(0);
    return Rcpp::CharacterVector(VECTOR_ELT(dimnames, 1));
}

MatrixColumns matrix_columns(const Rcpp::NumericMatrix& matrix, std::size_t first,
                             std::size_t count) {
    const std::size_t rows = matrix.nrow();
    const SEXP dimnames = Rf_getAttrib(matrix, R_DimNamesSymbol);
    // With 100 rows, column 3 starts 300 doubles in.
    return MatrixColumns{matrix.begin() + first * rows, rows, count,
                         Rf_isNull(dimnames) ? R_NilValue : VECTOR_ELT(dimnames, 1), first};
}
