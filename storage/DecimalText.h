#pragma once

#include <string_view>

// Reading numbers the way the C library's atoi does, for texts typed by users or read from
// profile files, without its undefined behaviour on overflow.
class DecimalText final {
  public:
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
    static bool IsBlank(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }

    // Leading blanks, an optional sign, then digits up to the first other character; 0 when
    // there are none. Saturates at the int range as strtol does instead of overflowing.
    static int ReadInteger(std::string_view text);
    // The same for UTF-16 text (as the XML library gives it); any character outside ASCII ends
    // the number like any other non-digit.
    static int ReadInteger(std::u16string_view text);
};
