#ifndef VINTOR_PARTIAL_RESULT_H
#define VINTOR_PARTIAL_RESULT_H

#include <Rcpp.h>
#include "scan_options.h"
#include <cstdio>
#include <vector>

class Storage;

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

    void compute(Rcpp::NumericMatrix y, Rcpp::NumericMatrix scanned, Rcpp::NumericMatrix fixed,
                 int fixed_column);
    // Fills the storage's result cells. Returns true when it also listed in
    // `passing` the cells a finite cut-off may let through, ascending (see
    // screened_kernel()).
    bool run_regressions(Rcpp::NumericMatrix y, Rcpp::NumericMatrix scanned,
                         Rcpp::NumericMatrix fixed, int fixed_column,
                         std::vector<std::size_t>* passing);
    // The records of the result cells: of the cells `listed` when not null.
    void filter_and_annotate_results(Rcpp::NumericMatrix y, Rcpp::NumericMatrix scanned,
                                     Rcpp::NumericMatrix fixed, int fixed_column,
                                     const std::vector<std::size_t>* listed);
    void write(std::FILE* stream) const;
    // Writes record j into element offset + j of each column. Makes R strings,
    // so any R error it meets unwinds as a C++ exception.
    void copy(Rcpp::CharacterVector& first, Rcpp::CharacterVector& second,
              Rcpp::CharacterVector& third, Rcpp::NumericVector& pvalue, R_xlen_t offset) const;
    // The model of the kernel for fixed column `fixed_column`.
    vintor::KernelModel model(const Rcpp::NumericMatrix& scanned, const Rcpp::NumericMatrix& fixed,
                              int fixed_column) const;
};

// The column names of a matrix as a character vector; empty when the matrix
// has no dimension names at all.
Rcpp::CharacterVector matrix_column_names(const Rcpp::NumericMatrix& matrix);

// The team size for a requested thread count: at least 1, never more than
// 256 or the processor count, whichever is larger.
int capped_team_size(int num_threads);

// capped_team_size(), and never more than the scratch sets the Storage has.
int kernel_team_size(const Storage& storage, int num_threads);

#endif
