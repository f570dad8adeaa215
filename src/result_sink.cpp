/*
 * Opens, writes and closes the result file of a scan through a sink that hides whether the stream
 * is plain or gzip. open_result_sink() hands the sink to an R handle, the header comes next, then
 * the records of one PartialResult after another, and close_result_sink() ends the file and frees
 * the sink. Write and flush failures gather in `failed` and surface as an R error at the close.
 * Calls on a handle with a null address do nothing.
 */
#include "result_sink.h"
#include "handles.h"
#include "partial_result.h"
#include "pvalue_format.h"
#include "result_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

namespace {

// zlib's fastest level: the scan produces lines faster than the higher
// levels compress them, and result lines still shrink about fivefold.
const char* const gzip_mode = "wb1";
// Twice 65536 bytes; it has to be set before the stream's first write to take effect.
const unsigned gzip_buffer_bytes = 1u << 17;

}  // namespace

ResultSink::ResultSink(std::FILE* plain, gzFile compressed)
    : plain(plain), compressed(compressed), failed(false) {}

void ResultSink::write(const char* bytes, std::size_t length) {
    if (plain != nullptr) {
        // A short write marks the sink as failed for good; nothing resets the flag, so later
        // successful writes cannot hide it.
        if (std::fwrite(bytes, 1, length, plain) != length) failed = true;
        return;
    }
    // Lengths above the int range are split, because gzwrite() reports what it wrote as an int and
    // a larger count could not be compared with it.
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

void ResultSink::end_chunk() {
    if (plain != nullptr) {
        if (std::fflush(plain) != 0) failed = true;
    } else if (gzflush(compressed, Z_FULL_FLUSH) != Z_OK) {
        failed = true;
    }
}

// Both the error check and the close run whatever `failed` says, so the stream is released even
// after a failed write. Nulling the pointer keeps a repeated call from closing it twice.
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
    // The stream is already open here, so a failed allocation must close it before throwing; hence
    // the form of new that returns null.
    ResultSink* sink = new (std::nothrow) ResultSink(plain, compressed);
    if (sink == nullptr) {
        if (plain != nullptr) std::fclose(plain);
        if (compressed != nullptr) gzclose(compressed);
        throw std::bad_alloc();
    }
    // Ownership passes to the handle when this returns. If it throws, the sink is still ours to
    // close and free.
    try {
        return make_sink_handle(sink);
    } catch (...) {
        sink->close();
        delete sink;
        throw;
    }
}

void write_sink_header(SEXP sink_handle, Rcpp::CharacterVector column_names) {
    ResultSink* sink = sink_from_handle(sink_handle);
    if (sink == nullptr) return;
    if (column_names.size() < 4) throw Rcpp::exception("column_names must hold four titles");
    for (R_xlen_t i = 0; i < column_names.size(); ++i) {
        const char* title = R_CHAR(STRING_ELT(column_names, i));
        if (i > 0) sink->write("\t", 1);
        sink->write(title, std::strlen(title));
    }
    sink->write("\n", 1);
}

void close_result_sink(SEXP sink_handle) {
    ResultSink* sink = sink_from_handle(sink_handle);
    if (sink == nullptr) return;
    // The sink is unregistered and the handle cleared first, so neither refers to it once it is
    // deleted, even when the failure below is thrown.
    unregister_sink(sink);
    R_ClearExternalPtr(sink_handle);
    // errno is read between the close and the delete: earlier it could be stale, later it could be
    // overwritten.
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

// Without options the records count as having no statistics, and the beta, standard error and t
// columns are not read, since they may then be empty. One number follows the names in that case,
// four otherwise.
void write_records(ResultSink& sink, const PartialResult& partial) {
    const bool statistics = partial.options != nullptr && partial.options->statistics;
    char line[512];
    for (std::size_t j = 0; j < partial.pvalues.size(); ++j) {
        const std::size_t count = statistics ? 4 : 1;
        const double values[4] = {partial.pvalues[j],
                                  statistics ? partial.betas[j] : 0.0,
                                  statistics ? partial.standard_errors[j] : 0.0,
                                  statistics ? partial.t_statistics[j] : 0.0};
        const std::size_t length = format_record(line, sizeof line, partial.y_names[j],
                                                 partial.x_names[j], partial.z_names[j], values,
                                                 count);
        // 0 means the line did not fit into 512 bytes; nothing has reached the sink yet, so the
        // fields can be written one at a time with the same result.
        if (length > 0) {
            sink.write(line, length);
            continue;
        }
        // Names too long for the line buffer go out field by field.
        const char* names[3] = {partial.y_names[j], partial.x_names[j], partial.z_names[j]};
        for (int name = 0; name < 3; ++name) {
            sink.write(names[name], std::strlen(names[name]));
            sink.write(name < 2 ? "\t" : "", name < 2 ? 1 : 0);
        }
        char text[vintor::pvalue_text_size + 1];
        for (std::size_t v = 0; v < count; ++v) {
            sink.write("\t", 1);
            sink.write(text, format_pvalue_field(values[v], text));
        }
        sink.write("\n", 1);
    }
}
