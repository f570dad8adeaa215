#ifndef VINTOR_RESULT_H
#define VINTOR_RESULT_H

#include <Rcpp.h>
#include <vector>

class PartialResult;

// The partial results of one scan, in the order they were added; owns them.
class Result {
public:
    std::vector<PartialResult*> partial_results;

    Result() = default;
    ~Result();
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    // Takes ownership. The slot is reserved first, so a failure leaves the
    // caller still owning `partial`.
    void add(PartialResult* partial);
    R_xlen_t size() const;
    // Four columns titled by the first three column_names and "pvalue".
    Rcpp::DataFrame as_data_frame(Rcpp::CharacterVector column_names) const;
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
