/*
 * Copies the parallel vectors of a result into R vectors, one element per row. The names and
 * p-values become a data frame, and the remaining statistics a plain list of columns. Both
 * conversions size their R vectors by size() and then copy each source vector whole, so a vector
 * that is copied must not be longer than that. Allocations go through Rcpp::unwindProtect, which
 * turns an R error into a C++ exception, so that destructors still run.
 */
#include "result.h"
#include "conversions.h"

#include <algorithm>
#include <string>

void Result::clear() {
    // The name vectors hold plain pointers, so clearing them frees no text. The has_ flags keep
    // their values.
    for (auto* names : {&y_names, &x_names, &z_names}) names->clear();
    for (auto* values :
         {&pvalues, &betas, &standard_errors, &t_statistics, &test_dfs, &mafs, &distances})
        values->clear();
}

// The returned vector is not protected from R's garbage collector: wrap it in an Rcpp object
// before anything else allocates.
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
    return list_data_frame(columns);
}

Rcpp::DataFrame Result::as_data_frame(Rcpp::CharacterVector column_names) const {
    // Checked before titles 0 to 2 are read below; further titles are ignored.
    if (column_names.size() < 3) throw Rcpp::exception("column_names must hold three titles");
    const R_xlen_t rows = static_cast<R_xlen_t>(size());
    Rcpp::CharacterVector first(allocate_vector(STRSXP, rows));
    Rcpp::CharacterVector second(allocate_vector(STRSXP, rows));
    Rcpp::CharacterVector third(allocate_vector(STRSXP, rows));
    Rcpp::NumericVector pvalue(allocate_vector(REALSXP, rows));
    std::copy(pvalues.begin(), pvalues.end(), pvalue.begin());
    SEXP columns[3] = {first, second, third};
    const std::vector<const char*>* names[3] = {&y_names, &x_names, &z_names};
    // Only trivially destructible locals live inside the protected region: an
    // R error there jumps past its frames.
    Rcpp::unwindProtect([&]() -> SEXP {
        // Rf_mkChar() copies the text and may allocate, so each string is stored in its protected
        // vector before the next is made. The pointers must still be valid here.
        for (int c = 0; c < 3; ++c)
            for (R_xlen_t row = 0; row < rows; ++row)
                SET_STRING_ELT(columns[c], row, Rf_mkChar((*names[c])[row]));
        return R_NilValue;
    });
    return result_data_frame(R_CHAR(STRING_ELT(column_names, 0)),
                             R_CHAR(STRING_ELT(column_names, 1)),
                             R_CHAR(STRING_ELT(column_names, 2)), "pvalue", first, second,
                             third, pvalue);
}

Rcpp::List Result::statistics_columns() const {
    const R_xlen_t rows = static_cast<R_xlen_t>(size());
    Rcpp::NumericVector beta(allocate_vector(REALSXP, rows));
    Rcpp::NumericVector se(allocate_vector(REALSXP, rows));
    Rcpp::NumericVector t(allocate_vector(REALSXP, rows));
    std::copy(betas.begin(), betas.end(), beta.begin());
    std::copy(standard_errors.begin(), standard_errors.end(), se.begin());
    std::copy(t_statistics.begin(), t_statistics.end(), t.begin());
    Rcpp::List columns = Rcpp::List::create(Rcpp::Named("beta") = beta, Rcpp::Named("se") = se,
                                            Rcpp::Named("t") = t);
    // Optional columns are appended in the order df, maf, distance, so positions depend on the
    // flags: with only has_maf set, maf is the fourth column, but with has_test_df too it is the
    // fifth.
    if (has_test_df) {
        Rcpp::NumericVector df(allocate_vector(REALSXP, rows));
        std::copy(test_dfs.begin(), test_dfs.end(), df.begin());
        columns.push_back(df, "df");
    }
    if (has_maf) {
        Rcpp::NumericVector maf(allocate_vector(REALSXP, rows));
        std::copy(mafs.begin(), mafs.end(), maf.begin());
        columns.push_back(maf, "maf");
    }
    if (has_distances) {
        Rcpp::NumericVector distance(allocate_vector(REALSXP, rows));
        std::copy(distances.begin(), distances.end(), distance.begin());
        columns.push_back(distance, "distance");
    }
    return columns;
}
