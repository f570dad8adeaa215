#ifndef VINTOR_PARTIAL_RESULT_H
#define VINTOR_PARTIAL_RESULT_H

#include <Rcpp.h>
#include "scan_options.h"
#include <cstddef>
#include <cstdio>
#include <vector>

class Storage;

// Columns first .. first + count - 1 of a column-major double matrix of
// `rows` rows, read in place (`values` points at the first of them), with
// the whole matrix's column names (R's NULL for a matrix without, which
// only a view without columns may have). The matrix belongs to the call's R
// objects; a view may also point at a cleared copy of its columns.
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

// The result records of one fixed predictor column, in result-cell order
// (ascending scanned column, then response column). Names point into R's
// strings of the matrices' column names, which outlive the registered call
// that owns this object; the four vectors always have the same length.
class PartialResult {
public:
    Storage* storage;
    int num_threads;
    double threshold;
    int swap;
    std::vector<double> pvalues;
    std::vector<const char*> y_names;
    std::vector<const char*> x_names;
    std::vector<const char*> z_names;
    // Set by the package's own scans; null for the registered scan routine.
    const ScanOptions* options = nullptr;
    ScanTally* tally = nullptr;
    // With options->statistics: the x:z coefficient, its standard error and
    // its t statistic of each record.
    std::vector<double> betas;
    std::vector<double> standard_errors;
    std::vector<double> t_statistics;

    PartialResult(Storage* storage, int num_threads, double threshold, int swap);

    void compute(const MatrixColumns& y, const MatrixColumns& scanned,
                 const MatrixColumns& fixed, int fixed_column);
    // Fills the storage's result cells. Returns true when it also listed in
    // `passing` the cells a finite cut-off may let through, ascending (see
    // screened_kernel()).
    bool run_regressions(const MatrixColumns& y, const MatrixColumns& scanned,
                         const MatrixColumns& fixed, int fixed_column,
                         std::vector<std::size_t>* passing);
    // The records of the result cells: of the cells `listed` when not null.
    void filter_and_annotate_results(const MatrixColumns& y, const MatrixColumns& scanned,
                                     const MatrixColumns& fixed, int fixed_column,
                                     const std::vector<std::size_t>* listed);
    void write(std::FILE* stream) const;
    // Writes record j into element offset + j of each column. Makes R strings,
    // so any R error it meets unwinds as a C++ exception.
    void copy(Rcpp::CharacterVector& first, Rcpp::CharacterVector& second,
              Rcpp::CharacterVector& third, Rcpp::NumericVector& pvalue, R_xlen_t offset) const;
    // The model of the kernel for fixed column `fixed_column`.
    vintor::KernelModel model(const MatrixColumns& scanned, const MatrixColumns& fixed,
                              int fixed_column) const;
};

// The column names of a matrix as a character vector; empty when the matrix
// has no dimension names at all.
Rcpp::CharacterVector matrix_column_names(const Rcpp::NumericMatrix& matrix);

// vintor::team_size() for `work` steps, and never more than the scratch sets
// the Storage has.
int kernel_team_size(const Storage& storage, int num_threads, double work);

#endif
