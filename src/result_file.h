#ifndef VINTOR_RESULT_FILE_H
#define VINTOR_RESULT_FILE_H

#include <Rcpp.h>
#include <zlib.h>

#include <cstddef>
#include <cstdio>

class Result;

// The result file: a header line of tab-separated titles, then one line
// "%s\t%s\t%s\t<p-value>[\t<beta>\t<se>\t<t>][\t<distance>][\t<cis>]\n" per
// record, names written as their bytes, numbers as format_pvalue() writes
// them (an NA distance as "nan") and the class as TRUE or FALSE.
//
// Every scan writes through a ResultSink: a plain stream or a gzip stream,
// behind one interface. The registered file routines hand it out behind a
// file handle (always plain, opened "wb"), the package's own scans behind a
// sink handle; a handle with a null address stands for "no file" and is
// never an error. `end_chunk` makes everything written so far reach the file
// (for gzip, a full flush: the file then decompresses up to that point even
// if it is never closed).
class ResultSink {
public:
    std::FILE* plain;
    gzFile compressed;
    bool failed;

    ResultSink(std::FILE* plain, gzFile compressed);
    ResultSink(const ResultSink&) = delete;
    ResultSink& operator=(const ResultSink&) = delete;

    void write(const char* bytes, std::size_t length);
    void end_chunk();
    // Closes the stream; false when any write, flush or the close failed.
    bool close();
};

// The record lines of records [begin, end) of `result`, with the fields it
// has.
void write_records(ResultSink& sink, const Result& result, std::size_t begin, std::size_t end);

// The registered routines of the result file (file handles).
SEXP open_output_file(Rcpp::CharacterVector file_name);
SEXP create_fake_pointer();
void write_header(SEXP file_handle, Rcpp::CharacterVector column_names);
void close_output_file(SEXP file_handle);

// The package's own (sink handles): a sink for `path`, gzip-compressed when
// `compress`, or a handle with a null address when it cannot be opened.
SEXP open_result_sink(Rcpp::CharacterVector path, int compress);
void write_sink_header(SEXP sink_handle, Rcpp::CharacterVector column_names);
// Closes the sink and clears the handle; a second close does nothing.
void close_result_sink(SEXP sink_handle);

// The record line of one record in `line` (not NUL-terminated), with `count`
// numbers after the names (the p-value first), each in the p-value's format,
// then `tail` as it stands: its length, or 0 when it needs more than
// `capacity` bytes.
std::size_t format_record(char* line, std::size_t capacity, const char* y_name,
                          const char* x_name, const char* z_name, const double* values,
                          std::size_t count, const char* tail);

#endif
