/*
 * Turns scan records into tab-separated text and sends it to a plain or gzip stream behind an R
 * handle. An open routine makes the stream, wraps it in a sink and gives a handle ownership of it;
 * a header routine and write_records() then write through that sink, and a close routine ends it.
 * A failed write or flush is not thrown where it happens but kept in the sink's `failed` flag,
 * which turns the close into an error. A handle with a null address passes through the header and
 * close routines without effect.
 */
#include "result_file.h"
#include "handles.h"
#include "pvalue_format.h"
#include "result.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

// zlib's fastest level: the scan produces lines faster than the higher
// levels compress them, and result lines still shrink about fivefold.
const char* const gzip_mode = "wb1";
// 131072 bytes. zlib accepts a new buffer size only before the first read or write on a stream, so
// it is set right after the open.
const unsigned gzip_buffer_bytes = 1u << 17;

// Three exponent digits unless PRINTF_EXPONENT_DIGITS starts with 0, 1 or 2;
// read for every line so that a change during a session takes effect.
int min_exponent_digits() {
    // Looks at the first character alone: "2" and "10" both give 2 digits, "3" and an unset
    // variable give 3.
    const char* setting = std::getenv("PRINTF_EXPONENT_DIGITS");
    return (setting != nullptr && setting[0] >= '0' && setting[0] <= '2') ? 2 : 3;
}

// Field 4 of a record line, NUL-terminated, in at most
// vintor::pvalue_text_size bytes; returns its length.
std::size_t format_pvalue_field(double pvalue, char* text) {
    // The decimal point belongs to the C library and may be overwritten by a later localeconv() or
    // setlocale(), so it is fetched anew and used at once.
    return vintor::format_pvalue(pvalue, min_exponent_digits(), std::localeconv()->decimal_point,
                                 text);
}

// The returned pointer points into R's own string, so the vector must outlive its use. Elements
// after the first are ignored.
const char* first_string(const Rcpp::CharacterVector& vector, const char* what) {
    if (vector.size() < 1) throw Rcpp::exception(tfm::format("%s must hold a string", what).c_str());
    if (STRING_ELT(vector, 0) == NA_STRING)
        throw Rcpp::exception(tfm::format("%s must not be NA", what).c_str());
    return R_CHAR(STRING_ELT(vector, 0));
}

// A handle that owns `sink`, which is closed and freed when no handle can be
// made.
SEXP owning_handle(ResultSink* sink, HandleKind kind) {
    // Until the handle exists nothing else owns the sink, so a throw from the handle's making
    // would leak an open stream. The sink's own close result is dropped here because the original
    // exception is the one to report.
    try {
        return make_owning_handle(sink, kind);
    } catch (...) {
        sink->close();
        delete sink;
        throw;
    }
}

// One of the two streams is open and the other null. The allocation does not throw, so that the
// open stream can be closed before std::bad_alloc goes to the caller.
ResultSink* new_sink(std::FILE* plain, gzFile compressed) {
    ResultSink* sink = new (std::nothrow) ResultSink(plain, compressed);
    if (sink == nullptr) {
        if (plain != nullptr) std::fclose(plain);
        if (compressed != nullptr) gzclose(compressed);
        throw std::bad_alloc();
    }
    return sink;
}

// A tab goes before each title but the first and no newline follows, so the caller ends the line
// itself. `count` must not exceed the number of titles, which both callers check beforehand.
void write_titles(ResultSink& sink, const Rcpp::CharacterVector& titles, R_xlen_t count) {
    for (R_xlen_t i = 0; i < count; ++i) {
        const char* title = R_CHAR(STRING_ELT(titles, i));
        if (i > 0) sink.write("\t", 1);
        sink.write(title, std::strlen(title));
    }
}

// Closes the sink of a handle of `kind` and clears the handle; a failed
// write, flush or close is an error that says the file is incomplete.
void close_handle(SEXP handle, HandleKind kind) {
    ResultSink* sink = sink_from_handle(handle, kind);
    if (sink == nullptr) return;
    // The handle is detached before the stream is closed and the sink freed. The error below may
    // leave this function, and by then the handle must no longer lead to freed memory.
    unregister_handle(sink);
    R_ClearExternalPtr(handle);
    // Cleared so that an older error is not taken for the close's, and copied right after the
    // close because the delete may change it. If it is still 0, as it can be when an earlier write
    // failed, the message says "write error".
    errno = 0;
    const bool ok = sink->close();
    const int close_errno = errno;
    delete sink;
    if (!ok)
        throw Rcpp::exception(
            tfm::format("writing the result file failed (%s); the file is incomplete",
                        close_errno != 0 ? std::strerror(close_errno) : "write error")
                .c_str());
}

}  // namespace

// There is no destructor that closes the stream, so whoever deletes a sink calls close() first.
ResultSink::ResultSink(std::FILE* plain, gzFile compressed)
    : plain(plain), compressed(compressed), failed(false) {}

void ResultSink::write(const char* bytes, std::size_t length) {
    if (plain != nullptr) {
        if (std::fwrite(bytes, 1, length, plain) != length) failed = true;
        return;
    }
    // gzwrite() takes an unsigned length but returns an int, so a piece is at most 2147483647
    // bytes for the count to compare correctly. 3000000000 bytes go out as 2147483647 and then
    // 852516353. The first failed piece ends the write.
    while (length > 0) {
        const unsigned piece = static_cast<unsigned>(
            std::min<std::size_t>(length, std::numeric_limits<int>::max()));
        if (gzwrite(compressed, bytes, piece) != static_cast<int>(piece)) {
            failed = true;
            return;
        }
        bytes += piece;
        length -= piece;
    }
}

// A full flush also resets the compressor's state, so calling this after small amounts of text
// makes the gzip file larger.
void ResultSink::end_chunk() {
    if (plain != nullptr) {
        if (std::fflush(plain) != 0) failed = true;
    } else if (gzflush(compressed, Z_FULL_FLUSH) != Z_OK) {
        failed = true;
    }
}

// `ok` stands on the right of each && so that the stream is closed even after an earlier failure.
// ferror() has to come before fclose(), which ends the stream. The pointers are then nulled, so
// another call closes nothing.
bool ResultSink::close() {
    bool ok = !failed;
    if (plain != nullptr) {
        ok = std::ferror(plain) == 0 && ok;
        ok = std::fclose(plain) == 0 && ok;
        plain = nullptr;
    } else if (compressed != nullptr) {
        ok = gzclose(compressed) == Z_OK && ok;
        compressed = nullptr;
    }
    return ok;
}

std::size_t format_record(char* line, std::size_t capacity, const char* y_name,
                          const char* x_name, const char* z_name, const double* values,
                          std::size_t count, const char* tail) {
    const std::size_t y_length = std::strlen(y_name), x_length = std::strlen(x_name),
                      z_length = std::strlen(z_name), tail_length = std::strlen(tail);
    // The bound is checked before the first byte is written. The 3 counts two tabs and the
    // newline, and each number takes a tab plus its longest text: names of 10, 5 and 7 bytes with
    // one number and no tail need 25 + pvalue_text_size + 1 bytes, even if the number turns out
    // shorter.
    if (y_length + x_length + z_length + 3 + count * (vintor::pvalue_text_size + 1) +
            tail_length > capacity)
        return 0;
    const int digits = min_exponent_digits();
    const char* decimal_point = std::localeconv()->decimal_point;
    char* at = line;
    std::memcpy(at, y_name, y_length);
    at += y_length;
    *at++ = '\t';
    std::memcpy(at, x_name, x_length);
    at += x_length;
    *at++ = '\t';
    std::memcpy(at, z_name, z_length);
    at += z_length;
    for (std::size_t v = 0; v < count; ++v) {
        *at++ = '\t';
        // The NUL that ends the number's text is overwritten by what follows: the next tab, the
        // tail or the newline.
        at += vintor::format_pvalue(values[v], digits, decimal_point, at);
    }
    std::memcpy(at, tail, tail_length);
    at += tail_length;
    *at++ = '\n';
    return static_cast<std::size_t>(at - line);
}

void write_records(ResultSink& sink, const Result& result, std::size_t begin,
                   std::size_t end) {
    // Fields stand in the order p-value, beta, standard error, t, test df, allele frequency,
    // distance, with absent ones closed up. With statistics, frequencies and distances but no test
    // df, count is 1 + 3 + 0 + 1 + 1 = 6, the frequency is values[4] and the distance values[5].
    // With every field present count is 7, the size of `values`.
    const bool test_df = result.has_statistics && result.has_test_df;
    const bool maf = result.has_statistics && result.has_maf;
    const std::size_t count = 1 + (result.has_statistics ? 3 : 0) + (test_df ? 1 : 0) +
                              (maf ? 1 : 0) + (result.has_distances ? 1 : 0);
    // Carries its own leading tab, so it can be appended as the tail, and is empty when the scan
    // has no cis and trans classes.
    const char* const class_field = result.cis < 0 ? "" : result.cis ? "\tTRUE" : "\tFALSE";
    char line[512];
    for (std::size_t j = begin; j < end; ++j) {
        double values[7] = {result.pvalues[j]};
        if (result.has_statistics) {
            values[1] = result.betas[j];
            values[2] = result.standard_errors[j];
            values[3] = result.t_statistics[j];
        }
        if (test_df) values[4] = result.test_dfs[j];
        if (maf) values[4 + (test_df ? 1 : 0)] = result.mafs[j];
        if (result.has_distances) values[count - 1] = result.distances[j];
        const char* names[3] = {result.y_names[j], result.x_names[j], result.z_names[j]};
        const std::size_t length = format_record(line, sizeof line, names[0], names[1],
                                                 names[2], values, count, class_field);
        // A finished line holds at least its tabs and newline, so 0 can mean nothing but a line
        // that did not fit.
        if (length > 0) {
            sink.write(line, length);
            continue;
        }
        // Names too long for the line buffer go out field by field.
        for (int name = 0; name < 3; ++name) {
            sink.write(names[name], std::strlen(names[name]));
            // No tab after the third name, because the loop over the numbers writes one before
            // each of them.
            sink.write("\t", name < 2 ? 1 : 0);
        }
        char text[vintor::pvalue_text_size + 1];
        for (std::size_t v = 0; v < count; ++v) {
            sink.write("\t", 1);
            sink.write(text, format_pvalue_field(values[v], text));
        }
        sink.write(class_field, std::strlen(class_field));
        sink.write("\n", 1);
    }
}

// A file that cannot be opened gives a handle with a null address, not an error; the caller has to
// test for it if it matters.
SEXP open_output_file(Rcpp::CharacterVector file_name) {
    const char* path = first_string(file_name, "file_name");
    std::FILE* stream = std::fopen(path, "wb");
    if (stream == nullptr) return make_empty_handle();
    return owning_handle(new_sink(stream, nullptr), HandleKind::file);
}

SEXP create_fake_pointer() { return make_empty_handle(); }

// The null handle is tested before the titles, so without a file they are not checked at all.
// Titles after the third are ignored, since the fourth is fixed text of 8 bytes: a tab, six
// letters and a newline.
void write_header(SEXP file_handle, Rcpp::CharacterVector column_names) {
    ResultSink* sink = sink_from_handle(file_handle, HandleKind::file);
    if (sink == nullptr) return;
    if (column_names.size() < 3) throw Rcpp::exception("column_names must hold three titles");
    write_titles(*sink, column_names, 3);
    sink->write("\tpvalue\n", 8);
}

void close_output_file(SEXP file_handle) { close_handle(file_handle, HandleKind::file); }

SEXP open_result_sink(Rcpp::CharacterVector path, int compress) {
    if (path.size() < 1 || STRING_ELT(path, 0) == NA_STRING)
        throw Rcpp::exception("path must hold a string");
    const char* name = R_CHAR(STRING_ELT(path, 0));
    std::FILE* plain = nullptr;
    gzFile compressed = nullptr;
    if (compress) {
        compressed = gzopen(name, gzip_mode);
        if (compressed == nullptr) return make_empty_handle();
        gzbuffer(compressed, gzip_buffer_bytes);
    } else {
        plain = std::fopen(name, "wb");
        if (plain == nullptr) return make_empty_handle();
    }
    return owning_handle(new_sink(plain, compressed), HandleKind::sink);
}

// Writes as many titles as it is given, four or more, so the caller passes one for each field that
// write_records() will write.
void write_sink_header(SEXP sink_handle, Rcpp::CharacterVector column_names) {
    ResultSink* sink = sink_from_handle(sink_handle, HandleKind::sink);
    if (sink == nullptr) return;
    if (column_names.size() < 4) throw Rcpp::exception("column_names must hold four titles");
    write_titles(*sink, column_names, column_names.size());
    sink->write("\n", 1);
}

void close_result_sink(SEXP sink_handle) { close_handle(sink_handle, HandleKind::sink); }
