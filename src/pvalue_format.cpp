#include "pvalue_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vintor {

std::size_t format_pvalue(double value, int min_exponent_digits, const char* decimal_point,
                          char* out) {
    if (std::isnan(value)) {  // whatever its sign bit
        std::memcpy(out, "nan", 4);
        return 3;
    }
    // "%.17g" text with a two-digit minimum exponent ("inf" and "-inf" for
    // infinities), first with a "." decimal point.
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    std::size_t length = static_cast<std::size_t>(
        std::to_chars(out, out + pvalue_text_size - 1, value, std::chars_format::general, 17).ptr -
        out);
    const char* point = std::strlen(decimal_point) == 1 && decimal_point[0] == '.'
                            ? nullptr
                            : static_cast<const char*>(std::memchr(out, '.', length));
#else
    // snprintf already writes the current locale's decimal point.
    std::size_t length = static_cast<std::size_t>(
        std::snprintf(out, pvalue_text_size, "%.17g", value));
    const char* point = nullptr;
#endif
    // An exponent of two digits ends the text as "e+dd" or "e-dd".
    if (min_exponent_digits > 2 && length > 4 && out[length - 4] == 'e') {
        out[length] = out[length - 1];
        out[length - 1] = out[length - 2];
        out[length - 2] = '0';
        ++length;
    }
    if (point != nullptr) {
        const std::size_t at = static_cast<std::size_t>(point - out),
                          point_length = std::strlen(decimal_point);
        std::memmove(out + at + point_length, out + at + 1, length - at - 1);
        std::memcpy(out + at, decimal_point, point_length);
        length += point_length - 1;
    }
    out[length] = '\0';
    return length;
}

}  // namespace vintor
