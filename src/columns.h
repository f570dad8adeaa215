#ifndef VINTOR_COLUMNS_H
#define VINTOR_COLUMNS_H

#include <Rcpp.h>
#include <cstddef>

// Columns first .. first + count - 1 of a column-major double matrix of
// `rows` rows, read in place (`values` points at the first of them), with
// the whole matrix's column names (R's NULL for a matrix without, which
// only a view without columns may have). The matrix belongs to R objects
// that outlive the view; a view may also point at a cleared copy of its
// columns.
struct MatrixColumns {
    const double* values;
    std::size_t rows;
    std::size_t count;
    SEXP names;
    std::size_t first;
    // With it, column k of the matrix is named names[name_index[k] - 1]
    // (1-based, as R indexes): its names are those of another matrix.
    const int* name_index = nullptr;

    const double* column(std::size_t j) const { return values + j * rows; }
    const char* name(std::size_t j) const {
        const std::size_t k = first + j;
        return R_CHAR(STRING_ELT(names, name_index != nullptr
                                            ? static_cast<R_xlen_t>(name_index[k] - 1)
                                            : static_cast<R_xlen_t>(k)));
    }
};

// Columns first .. first + count - 1 of `matrix`, which the caller has
// checked it holds.
MatrixColumns matrix_columns(const Rcpp::NumericMatrix& matrix, std::size_t first,
                             std::size_t count);

// The column names of a matrix as a character vector; empty when the matrix
// has no dimension names at all.
Rcpp::CharacterVector matrix_column_names(const Rcpp::NumericMatrix& matrix);

#endif
