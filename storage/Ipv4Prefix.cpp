/*
 * Reads the text form of an IPv4 prefix: the length first, then four octets shifted into one
 * number, which is masked before it is handed out.
 */
#include "storage/Ipv4Prefix.h"

#include <algorithm>

#include "storage/DecimalText.h"

namespace {

// 1-3 decimal digits worth at most `limit`.
bool ReadNumber(std::string_view text, int limit, int& value) {
    if (text.empty() || text.size() > 3 ||
        !std::all_of(text.begin(), text.end(), DecimalText::IsDigit)) {
        return false;
    }
    value = DecimalText::ReadInteger(text);
    return value <= limit;
}

} // namespace

bool Ipv4Prefix::Parse(std::string_view text, Ipv4Prefix& prefix) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        return false;
    }
    int bits = 0;
    if (!ReadNumber(text.substr(slash + 1), 32, bits)) {
        return false;
    }
    std::string_view rest = text.substr(0, slash);
    std::uint32_t address = 0;
    for (int field = 0; field < 4; ++field) {
        const std::size_t dot = rest.find('.');
        // The first three fields need a dot after them and the last must have none: "1.2.3/8"
        // fails at field 2, "1.2.3.4.5/8" at field 3.
        if ((field < 3) == (dot == std::string_view::npos)) {
            return false;
        }
        int octet = 0;
        if (!ReadNumber(rest.substr(0, dot), 255, octet)) {
            return false;
        }
        address = address << 8 | static_cast<std::uint32_t>(octet);
        rest.remove_prefix(dot == std::string_view::npos ? rest.size() : dot + 1);
    }
    Ipv4Prefix read;
    read.length = static_cast<std::uint8_t>(bits);
    read.address = address & read.Mask();
    prefix = read;
    return true;
}
