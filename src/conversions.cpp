#include "conversions.h"

#include <algorithm>
#include <set>
#include <string>

SEXP convert_using_rfunction(SEXP x, const char* fun) {
    Rcpp::Shield<SEXP> call(Rf_lang2(Rf_install(fun), x));
    try {
        return Rcpp::Rcpp_eval(call, R_GlobalEnv);
    } catch (const Rcpp::eval_error&) {
        throw Rcpp::not_compatible("Could not convert using R function: %s.", fun);
    }
}

Rcpp::List as_list(SEXP x) {
    if (TYPEOF(x) == VECSXP) return Rcpp::List(x);
    return Rcpp::List(convert_using_rfunction(x, "as.list"));
}

Rcpp::DataFrame as_data_frame(SEXP x) {
    Rcpp::RObject frame(Rf_inherits(x, "data.frame") ? x : convert_using_rfunction(x, "as.data.frame"));
    // A classed vector that is no list (or an as.data.frame that returns one)
    // would make every column access an R error thrown across C++ frames.
    if (TYPEOF(frame) != VECSXP)
        throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=list].",
                                   Rf_type2char(TYPEOF(frame)));
    return Rcpp::DataFrame(frame);
}

namespace {

// A name R takes as it is (as make.names() leaves it): ASCII letters,
// digits, "." and "_", from a letter or a "." not before a digit, and no
// reserved word. Other names may be syntactic too, in a locale's letters:
// R decides those.
bool plainly_syntactic(const char* name) {
    static const std::set<std::string> reserved = {
        "if", "else", "repeat", "while", "function", "for", "next", "break", "in", "TRUE",
        "FALSE", "NULL", "Inf", "NaN", "NA", "NA_integer_", "NA_real_", "NA_character_",
        "NA_complex_"};
    const std::string text(name);
    if (text.empty() || reserved.count(text) > 0) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!letter(text[0]) && !(text[0] == '.' && !(text.size() > 1 && digit(text[1]))))
        return false;
    for (const char c : text)
        if (!letter(c) && !digit(c) && c != '.' && c != '_') return false;
    // "...", "..1" and their kin are reserved.
    return !(text.size() >= 3 && text.compare(0, 2, "..") == 0 &&
             (text == "..." || std::all_of(text.begin() + 2, text.end(), digit)));
}

}  // namespace

Rcpp::DataFrame list_data_frame(Rcpp::List columns) {
    const SEXP names = columns.names();
    // Titles as.data.frame() would rewrite (make.names(unique = TRUE)) are
    // left to it.
    if (!Rf_isNull(names)) {
        std::set<std::string> seen;
        for (R_xlen_t c = 0; c < Rf_xlength(names); ++c) {
            const char* title = R_CHAR(STRING_ELT(names, c));
            if (!plainly_syntactic(title) || !seen.insert(title).second)
                return as_data_frame(columns);
        }
    } else {
        columns.names() = Rcpp::CharacterVector(0);
    }
    const R_xlen_t rows = columns.size() > 0 ? Rf_xlength(columns[0]) : 0;
    // R's compact form of the row names 1..rows; none for no rows.
    Rcpp::IntegerVector row_names = rows > 0 ? Rcpp::IntegerVector::create(
                                                   NA_INTEGER, -static_cast<int>(rows))
                                             : Rcpp::IntegerVector(0);
    columns.attr("row.names") = row_names;
    columns.attr("class") = "data.frame";
    return Rcpp::DataFrame(columns);
}

SEXP optional(const Rcpp::List& options, const char* name) {
    if (Rf_isNull(options.names())) return R_NilValue;
    const Rcpp::CharacterVector names = options.names();
    for (R_xlen_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return options[i];
    return R_NilValue;
}
