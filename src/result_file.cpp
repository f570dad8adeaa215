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

std::size_t format_pvalue_field(double pvalue, char* text) {
    return vintor::format_pvalue(pvalue, min_exponent_digits(), std::localeconv()->decimal_point,
                                 text);
}

std::size_t format_record(char* line, std::size_t capacity, const char* y_name,
                          const char* x_name, const char* z_name, const double* values,
                          std::size_t count) {
    const std::size_t y_length = std::strlen(y_name), x_length = std::strlen(x_name),
                      z_length = std::strlen(z_name);
    if (y_length + x_length + z_length + 3 + count * (vintor::pvalue_text_size + 1) > capacity)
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
        at += vintor::format_pvalue(values[v], digits, decimal_point, at);
    }
    *at++ = '\n';
    return static_cast<std::size_t>(at - line);
}

void write_record(std::FILE* stream, const char* y_name, const char* x_name, const char* z_name,
                  double pvalue) {
    // One write per line; names too long for the buffer go out through fprintf.
    char line[512];
    const std::size_t length = format_record(line, sizeof line, y_name, x_name, z_name, &pvalue, 1);
    if (length > 0) {
        std::fwrite(line, 1, length, stream);
        return;
    }
    char text[vintor::pvalue_text_size];
    format_pvalue_field(pvalue, text);
    std::fprintf(stream, "%s\t%s\t%s\t%s\n", y_name, x_name, z_name, text);
}

SEXP open_output_file(Rcpp::CharacterVector file_name) {
    const char* path = first_string(file_name, "file_name");
    std::FILE* stream = std::fopen(path, "wb");
    if (stream == nullptr) return make_empty_handle();
    try {
        return make_stream_handle(stream);
    } catch (...) {
        std::fclose(stream);
        throw;
    }
}

SEXP create_fake_pointer() { return make_empty_handle(); }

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
