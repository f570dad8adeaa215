#ifndef VINTOR_PVALUE_FORMAT_H
#define VINTOR_PVALUE_FORMAT_H

#include <cstddef>

namespace vintor {

// Longest text format_pvalue writes, terminating NUL included: sign, 17
// digits, a decimal point of up to 4 bytes (a locale's), 'e', exponent sign
// and up to 3 digits, with room to spare.
constexpr std::size_t pvalue_text_size = 48;

// Writes `value` as C's "%.17g" would, with a NaN always "nan", an exponent of
// at least `min_exponent_digits` digits and `decimal_point` as the decimal
// separator. Returns the length written, without the NUL.
std::size_t format_pvalue(double value, int min_exponent_digits, const char* decimal_point,
                          char* out);

}  // namespace vintor

#endif
