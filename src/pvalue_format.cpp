#include "pvalue_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vintor {
namespace {

// "%.17g" of a finite value, with a two-digit minimum exponent.
std::size_t format_c_locale(double value, char* out, std::size_t size) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    const std::to_chars_result r =
        std::to_chars(out, out + size - 1, value, std::chars_format::general, 17);
    return static_cast<std::size_t>(r.ptr - out);
#else
    // snprintf already writes the current locale's decimal point.
    return static_cast<std::size_t>(std::snprintf(out, size, "%.17g", value));
#endif
}

}  // namespace

std::size_t format_pvalue(double value, int min_exponent_digits, const char* decimal_point,
                          char* out) {
    if (std::isnan(value)) {
        std::memcpy(out, "nan", 4);
        return 3;
    }
    if (std::isinf(value)) {
        const char* text = value < 0 ? "-inf" : "inf";
        const std::size_t length = std::strlen(text);
        std::memcpy(out, text, length + 1);
        return length;
    }
    char digits[pvalue_text_size];
    const std::size_t length = format_c_locale(value, digits, sizeof digits);
    std::size_t written = 0;
    const std::size_t point_length = std::strlen(decimal_point);
    for (std::size_t j = 0; j < length; ++j) {
        const char c = digits[j];
        if (c == '.') {
            std::memcpy(out + written, decimal_point, point_length);
            written += point_length;
        } else if (c == 'e') {
            // Exponent: 'e', its sign, then its digits padded to the minimum.
            out[written++] = 'e';
            out[written++] = digits[j + 1];
            const std::size_t exponent_digits = length - (j + 2);
            for (std::size_t pad = exponent_digits; pad < static_cast<std::size_t>(min_exponent_digits); ++pad)
                out[written++] = '0';
            std::memcpy(out + written, digits + j + 2, exponent_digits);
            written += exponent_digits;
            break;
        } else {
            out[written++] = c;
        }
    }
    out[written] = '\0';
    return written;
}

}  // namespace vintor
