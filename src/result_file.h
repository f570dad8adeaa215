#ifndef VINTOR_RESULT_FILE_H
#define VINTOR_RESULT_FILE_H

#include <Rcpp.h>
#include <cstddef>
#include <cstdio>

// The result file: a header "%s\t%s\t%s\tpvalue\n", then one line
// "%s\t%s\t%s\t<p-value>\n" per record, names written as their bytes. A file
// handle with a null address stands for "no file" and is never an error.

SEXP open_output_file(Rcpp::CharacterVector file_name);
SEXP create_fake_pointer();
void write_header(SEXP file_handle, Rcpp::CharacterVector column_names);
void close_output_file(SEXP file_handle);

// The record line of one record in `line` (not NUL-terminated), with `count`
// numbers after the names (the p-value first), each in the p-value's format:
// its length, or 0 when it needs more than `capacity` bytes.
std::size_t format_record(char* line, std::size_t capacity, const char* y_name,
                          const char* x_name, const char* z_name, const double* values,
                          std::size_t count);
// Field 4 of a record line, NUL-terminated, in at most vintor::pvalue_text_size
// bytes; returns its length.
std::size_t format_pvalue_field(double pvalue, char* text);

void write_record(std::FILE* stream, const char* y_name, const char* x_name, const char* z_name,
                  double pvalue);

#endif
