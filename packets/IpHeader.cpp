#include "packets/IpHeader.h"

bool IpHeader::ParseAddress(std::string_view text, std::uint32_t& address) {
    std::uint32_t value = 0;
    std::size_t i = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet != 0) {
            if (i >= text.size() || text[i] != '.') {
                return false;
            }
            ++i;
        }
        const std::size_t start = i;
        std::uint32_t number = 0;
        while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9') {
            number = number * 10 + static_cast<std::uint32_t>(text[i] - '0');
            ++i;
        }
        const std::size_t digits = i - start;
        // No digits, a leading zero before other digits, or a value past 255: the formatter
        // never writes these. A fourth digit is caught by the separator test or the end test.
        if (digits == 0 || (digits > 1 && text[start] == '0') || number > 255) {
            return false;
        }
        value = value << 8 | number;
    }
    if (i != text.size()) {
        return false;
    }
    address = value;
    return true;
}
