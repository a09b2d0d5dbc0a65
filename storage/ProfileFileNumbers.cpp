/*
 * Converts between the decimal text of a profile file and numbers, and decides which counts are
 * worth a day line. The two readers differ in strictness: one takes its text whole or fails, the
 * other takes the longest number at the front and ignores the rest. They keep no state between
 * calls apart from one locale object, made on first need and then reused.
 */
#include "storage/ProfileFileInternal.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <string_view>
#include <system_error>

#include "storage/DecimalText.h"

namespace ProfileFileInternal {

// On failure `value` may already hold the digits read so far, so callers must look at the result
// first; only empty text leaves it untouched.
bool ReadUnsigned(std::string_view text, std::uint64_t& value) {
    if (text.empty()) {
        return false;
    }
    value = 0;
    for (const char c : text) {
        if (!DecimalText::IsDigit(c)) {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently: after
        // 1844674407370955161 a digit 5 still fits (2^64-1), a 6 does not.
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

double ReadCount(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && DecimalText::IsBlank(text[i])) {
        ++i;
    }
    const std::size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    std::size_t digits = 0;
    for (; i < text.size() && DecimalText::IsDigit(text[i]); ++i) {
        ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        for (; i < text.size() && DecimalText::IsDigit(text[i]); ++i) {
            ++digits;
        }
    }
    // Digits on both sides of the point count together, so ".5" and "5." are numbers, but "." and
    // "-" are not.
    if (digits == 0) {
        return 0.0;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        // `j` looks ahead and `i` follows only once a digit is found, so "5e+" reads as 5 with the
        // "e+" left outside the number.
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
            ++j;
        }
        if (j < text.size() && DecimalText::IsDigit(text[j])) {
            while (j < text.size() && DecimalText::IsDigit(text[j])) {
                ++j;
            }
            i = j;
        }
    }
    // from_chars rounds exactly as strtod does and needs no copy, but takes no '+' and leaves
    // out-of-range numbers to the caller; those, and anything else it does not take whole, go
    // through strtod.
    const bool negative = text[start] == '-';
    const std::size_t magnitude = start + (text[start] == '+' || negative ? 1 : 0);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data() + magnitude, text.data() + i, value,
                                              std::chars_format::general);
    if (error == std::errc() && end == text.data() + i) {
        return negative ? -value : value;
    }
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // strtod_l needs a terminating NUL, which a string_view does not promise. For "1e999" it
    // returns infinity, which ReadDay then turns away.
    const std::string number(text.substr(start, i - start));
    if (cLocale == static_cast<locale_t>(0)) {
        return std::strtod(number.c_str(), nullptr);
    }
    return strtod_l(number.c_str(), nullptr, cLocale);
}

std::string FormatCount(double value) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    std::string text(buffer, result.ptr);
    const std::size_t e = text.find('e');
    if (e != std::string::npos && e + 2 <= text.size()) {
        // Skips the "e" and its sign: 1234567 comes as "1.23457e+06", has two exponent digits and
        // becomes "1.23457e+006".
        const std::size_t exponentDigits = text.size() - (e + 2);
        if (exponentDigits < 3) {
            text.insert(e + 2, 3 - exponentDigits, '0');
        }
    }
    return text;
}

bool IsWritableCount(double count) {
    return count > 0.0 && std::isnormal(count);
}

} // namespace ProfileFileInternal
