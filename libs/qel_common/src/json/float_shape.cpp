/*
 * Takes the shortest digits from std::to_chars in scientific form, strips them to a bare digit
 * string and a decimal exponent, then places the point itself to choose between plain and exponent
 * notation.
 */
#include "qel_common/src/json/float_shape.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qel_common::json {

void write_float32(JsonWriter& w, float value) {
    if (!std::isfinite(value)) {
        w.null();
        return;
    }
    std::string& out = w.buffer();
    // Tests the sign bit rather than value < 0, so negative zero comes out as -0.0.
    if (std::signbit(value)) {
        out.push_back('-');
        value = -value;
    }
    if (value == 0.0f) {
        out.append("0.0");
        return;
    }
    // The shortest round-trip digits, as d.ddde±x.
    char buf[32];
    auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
    std::size_t e_at = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e_at)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
    }
    const int exponent = std::atoi(std::string(text.substr(e_at + 1)).c_str());
    const int n = static_cast<int>(digits.size());
    // For 1234.5 the digits are 12345 and the exponent 3, so n = 5, k = 4 and e = -1: the point
    // falls inside the digits.
    const int k = exponent + 1;  // digits before the point
    const int e = k - n;         // value = digits * 10^e
    // A whole number: 1e12 has k = 13 and gets twelve zeros, while 1e13 has k = 14 and is written
    // 1e13.
    if (e >= 0 && k <= 13) {
        out.append(digits);
        out.append(static_cast<std::size_t>(e), '0');
        out.append(".0");
    } else if (k > 0 && k <= 13) {
        out.append(digits, 0, static_cast<std::size_t>(k));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(k));
    } else if (k > -6 && k <= 0) {
        // 0.00012 has k = -3: three zeros, then 12.
        out.append("0.");
        out.append(static_cast<std::size_t>(-k), '0');
        out.append(digits);
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        w.integer(k - 1);
    }
}

}  // namespace qel_common::json
