#include "result_file.h"
#include "handles.h"
#include "pvalue_format.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

namespace {

// Three exponent digits unless PRINTF_EXPONENT_DIGITS starts with 0, 1 or 2;
// read for every line so that a change during a session takes effect.
int min_exponent_digits() {
    const char* setting = std::getenv("PRINTF_EXPONENT_DIGITS");
    return (setting != nullptr && setting[0] >= '0' && setting[0] <= '2') ? 2 : 3;
}

const char* first_string(const Rcpp::CharacterVector& vector, const char* what) {
    if (vector.size() < 1) throw Rcpp::exception(tfm::format("%s must hold a string", what).c_str());
    if (STRING_ELT(vector, 0) == NA_STRING)
        throw Rcpp::exception(tfm::format("%s must not be NA", what).c_str());
    return R_CHAR(STRING_ELT(vector, 0));
}

}  // namespace

void write_record(std::FILE* stream, const char* y_name, const char* x_name, const char* z_name,
                  double pvalue) {
    write_record_values(stream, y_name, x_name, z_name, &pvalue, 1);
}

void write_record_values(std::FILE* stream, const char* y_name, const char* x_name,
                         const char* z_name, const double* values, std::size_t count) {
    // The bytes of "%s\t%s\t%s" and "\t%.17g" per value, then "\n",
    // assembled here and written in one call; names too long for the buffer
    // go out in pieces.
    char line[512];
    const int digits = min_exponent_digits();
    const char* decimal_point = std::localeconv()->decimal_point;
    const std::size_t y_length = std::strlen(y_name), x_length = std::strlen(x_name),
                      z_length = std::strlen(z_name);
    if (y_length + x_length + z_length + 3 + count * vintor::pvalue_text_size <= sizeof line) {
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
            at += vintor::format_pvalue(values[v], digits, decimal_point, at);
        }
        *at++ = '\n';
        std::fwrite(line, 1, static_cast<std::size_t>(at - line), stream);
        return;
    }
    std::fprintf(stream, "%s\t%s\t%s", y_name, x_name, z_name);
    char text[vintor::pvalue_text_size];
    for (std::size_t v = 0; v < count; ++v) {
        vintor::format_pvalue(values[v], digits, decimal_point, text);
        std::fprintf(stream, "\t%s", text);
    }
    std::fputc('\n', stream);
}

SEXP open_output_file(Rcpp::CharacterVector file_name) {
    const char* path = first_string(file_name, "file_name");
    std::FILE* stream = std::fopen(path, "wb");
    if (stream == nullptr) return make_handle(nullptr);
    SEXP handle;
    try {
        handle = make_handle(stream);
    } catch (...) {
        std::fclose(stream);
        throw;
    }
    register_stream(stream);
    return handle;
}

SEXP create_fake_pointer() { return make_handle(nullptr); }

void write_header(SEXP file_handle, Rcpp::CharacterVector column_names) {
    std::FILE* stream = stream_from_handle(file_handle);
    if (stream == nullptr) return;
    if (column_names.size() < 3)
        throw Rcpp::exception("column_names must hold three titles");
    std::fprintf(stream, "%s\t%s\t%s\tpvalue\n", R_CHAR(STRING_ELT(column_names, 0)),
                 R_CHAR(STRING_ELT(column_names, 1)), R_CHAR(STRING_ELT(column_names, 2)));
}

void close_output_file(SEXP file_handle) {
    std::FILE* stream = stream_from_handle(file_handle);
    if (stream == nullptr) return;
    const bool write_failed = std::ferror(stream) != 0;
    const int close_status = std::fclose(stream);
    const int close_errno = errno;
    unregister_stream(stream);
    R_ClearExternalPtr(file_handle);
    if (write_failed || close_status != 0)
        throw Rcpp::exception(
            tfm::format("writing the result file failed (%s); the file is incomplete",
                        close_status != 0 ? std::strerror(close_errno) : "write error")
                .c_str());
}
