// Calls the record lines' p-value formatter directly. The test that compiles
// this file puts an #include line for the package's pvalue_format.cpp in
// front of it.

// [[Rcpp::plugins(cpp17)]]
#include <Rcpp.h>

// The formatter's text for each value.
// [[Rcpp::export]]
Rcpp::CharacterVector format_pvalues(Rcpp::NumericVector values, int min_exponent_digits,
                                     std::string decimal_point) {
    Rcpp::CharacterVector texts(values.size());
    char text[vintor::pvalue_text_size];
    for (R_xlen_t i = 0; i < values.size(); ++i) {
        vintor::format_pvalue(values[i], min_exponent_digits, decimal_point.c_str(), text);
        texts[i] = text;
    }
    return texts;
}
