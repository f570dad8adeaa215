#ifndef VINTOR_RESULT_SINK_H
#define VINTOR_RESULT_SINK_H

#include <Rcpp.h>
#include <zlib.h>

#include <cstddef>
#include <cstdio>

class PartialResult;

// Where the package's own scans write their result file: a plain stream or a
// gzip stream, behind one interface. The bytes before compression are those
// of the result file format; `end_chunk` makes everything written so far
// reach the file (for gzip, a full flush: the file then decompresses up to
// that point even if it is never closed).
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

// A sink handle for `path`, gzip-compressed when `compress`; a handle with a
// null address when the file cannot be opened.
SEXP open_result_sink(Rcpp::CharacterVector path, int compress);
void write_sink_header(SEXP sink_handle, Rcpp::CharacterVector column_names);
// Closes the sink and clears the handle; a second close does nothing.
void close_result_sink(SEXP sink_handle);

// The record lines of `partial`, in its record order.
void write_records(ResultSink& sink, const PartialResult& partial);

#endif
