/*
 * Reads a leading integer from char or UTF-16 text through one shared template, so both overloads
 * follow the same rules.
 */
#include "storage/DecimalText.h"

#include <algorithm>
#include <climits>

namespace {

// Characters outside ASCII become 0x80, which is neither blank, sign nor digit.
char Narrow(char c) {
    return c;
}
char Narrow(char16_t c) {
    return c < 0x80 ? static_cast<char>(c) : '\x80';
}

template <typename Char> int ReadIntegerOf(std::basic_string_view<Char> text) {
    std::size_t i = 0;
    while (i < text.size() && DecimalText::IsBlank(Narrow(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && DecimalText::IsDigit(Narrow(text[i])); ++i) {
        // Capping at INT_MAX + 1 in every round keeps long strings of digits from overflowing, yet
        // leaves room for INT_MIN: "-2147483648" is exact, while "2147483648" is clamped to
        // 2147483647.
        value = std::min<long long>(value * 10 + (text[i] - '0'), 1LL + INT_MAX);
    }
    value = negative ? -value : value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

} // namespace

int DecimalText::ReadInteger(std::string_view text) {
    return ReadIntegerOf(text);
}

int DecimalText::ReadInteger(std::u16string_view text) {
    return ReadIntegerOf(text);
}
