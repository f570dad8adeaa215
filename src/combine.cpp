/*
 * Stacks the rows of several result tables into one data frame, in two passes over the list. The
 * first adds up the lengths of the tables' first columns, which sizes the four output columns; the
 * second converts each table again, checks its columns against its first and copies them in at a
 * running row. Titles come from the first table alone, and an empty list throws.
 */
#include "combine.h"
#include "conversions.h"
#include "result.h"

#include <algorithm>

namespace {

// Columns 1 to 3 as character vectors (factors give their labels), column 4
// as doubles; conversions follow Rcpp's rules and messages.
struct TableColumns {
    Rcpp::CharacterVector first, second, third;
    Rcpp::NumericVector pvalue;
};

// Converts the element afresh on each call, so both passes and the title lookup repeat the check
// for four columns. `index` counts from 0, the message from 1.
Rcpp::DataFrame table_at(const Rcpp::List& tables, R_xlen_t index) {
    Rcpp::DataFrame table = as_data_frame(tables[index]);
    if (table.size() < 4)
        throw Rcpp::exception(
            tfm::format("result table %d has %d columns; four are needed",
                        static_cast<long long>(index + 1), static_cast<long long>(table.size()))
                .c_str());
    return table;
}

TableColumns read_columns(const Rcpp::DataFrame& table) {
    return TableColumns{Rcpp::CharacterVector(table[0]), Rcpp::CharacterVector(table[1]),
                        Rcpp::CharacterVector(table[2]), Rcpp::NumericVector(table[3])};
}

// The copy loop reads each column up to the length of the table's first, so a shorter one would be
// read past its end. A longer one passes, and its surplus entries are left out.
void check_length(const SEXP column, R_xlen_t rows, R_xlen_t index) {
    if (Rf_xlength(column) < rows)
        throw Rcpp::exception(
            tfm::format("result table %d has columns shorter than its first",
                        static_cast<long long>(index + 1))
                .c_str());
}

}  // namespace

Rcpp::DataFrame combine_results(Rcpp::List tables) {
    const R_xlen_t count = tables.size();
    if (count == 0) throw Rcpp::exception("no result tables to combine");

    R_xlen_t total = 0;
    for (R_xlen_t index = 0; index < count; ++index)
        total += Rcpp::CharacterVector(table_at(tables, index)[0]).size();

    Rcpp::CharacterVector first(allocate_vector(STRSXP, total));
    Rcpp::CharacterVector second(allocate_vector(STRSXP, total));
    Rcpp::CharacterVector third(allocate_vector(STRSXP, total));
    Rcpp::NumericVector pvalue(allocate_vector(REALSXP, total));
    std::fill(pvalue.begin(), pvalue.end(), 0.0);

    R_xlen_t row = 0;
    for (R_xlen_t index = 0; index < count; ++index) {
        const TableColumns columns = read_columns(table_at(tables, index));
        const R_xlen_t rows = columns.first.size();
        check_length(columns.second, rows, index);
        check_length(columns.third, rows, index);
        check_length(columns.pvalue, rows, index);
        // Rows counted in the first pass must still fit: an element that is
        // converted anew may come out longer than it did then.
        if (rows > total - row)
            throw Rcpp::exception("a result table changed length while being combined");
        // `row` runs on across tables while `l` restarts: after a table of 3 rows, the next one's
        // first row lands in row 3. The strings are R's own shared elements, so no text is copied.
        for (R_xlen_t l = 0; l < rows; ++l, ++row) {
            SET_STRING_ELT(first, row, STRING_ELT(columns.first, l));
            SET_STRING_ELT(second, row, STRING_ELT(columns.second, l));
            SET_STRING_ELT(third, row, STRING_ELT(columns.third, l));
            pvalue[row] = columns.pvalue[l];
        }
    }

    // A table may carry no names attribute at all, or one that is not text.
    const Rcpp::DataFrame first_table = table_at(tables, 0);
    const SEXP titles = Rf_getAttrib(first_table, R_NamesSymbol);
    if (TYPEOF(titles) != STRSXP || Rf_xlength(titles) < 4)
        throw Rcpp::exception("the first result table needs four titles");
    return result_data_frame(R_CHAR(STRING_ELT(titles, 0)), R_CHAR(STRING_ELT(titles, 1)),
                             R_CHAR(STRING_ELT(titles, 2)),
                             R_CHAR(STRING_ELT(titles, 3)), first, second, third, pvalue);
}
