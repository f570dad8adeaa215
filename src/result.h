#ifndef VINTOR_RESULT_H
#define VINTOR_RESULT_H

#include <Rcpp.h>
#include <cstddef>
#include <vector>

// The result records of a native scan call, in columns, in the order they
// were found (fixed column, then ascending result cell). Names point into
// R's strings of the matrices' column names, which outlive the call; the
// name and p-value columns always have the same length, and the statistics
// columns too when the scan has them.
class Result {
public:
    std::vector<const char*> y_names;
    std::vector<const char*> x_names;
    std::vector<const char*> z_names;
    std::vector<double> pvalues;
    // The x:z coefficient, its standard error and its t statistic.
    std::vector<double> betas;
    std::vector<double> standard_errors;
    std::vector<double> t_statistics;
    // With `has_test_df` (and statistics), the coefficients each record's
    // test tested.
    std::vector<double> test_dfs;
    bool has_test_df = false;
    // With `has_maf` (and statistics), each record's SNP's minor allele
    // frequency.
    std::vector<double> mafs;
    bool has_maf = false;
    // With `has_distances`, each record's distance of its SNP from its gene
    // (NA for a trans pair); -1, or whether every record is a cis pair (1) or
    // a trans pair (0), in a scan that tells them apart.
    std::vector<double> distances;
    bool has_distances = false;
    bool has_statistics = false;
    int cis = -1;

    std::size_t size() const { return pvalues.size(); }
    void clear();
    // Four columns titled by the first three column_names and "pvalue".
    Rcpp::DataFrame as_data_frame(Rcpp::CharacterVector column_names) const;
    // list(beta, se, t) of the records, their tests' df and their distances
    // when it has them.
    Rcpp::List statistics_columns() const;
};

// An R vector of `length` elements; an allocation failure is thrown as a C++
// exception instead of jumping past the caller's destructors.
SEXP allocate_vector(SEXPTYPE type, R_xlen_t length);

// The result data frame made from its four titles and filled columns.
Rcpp::DataFrame result_data_frame(const char* first_title, const char* second_title,
                                  const char* third_title, const char* fourth_title,
                                  const Rcpp::CharacterVector& first,
                                  const Rcpp::CharacterVector& second,
                                  const Rcpp::CharacterVector& third,
                                  const Rcpp::NumericVector& pvalue);

#endif
