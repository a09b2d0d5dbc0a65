#include "IpHeader.h"

#include "ByteReader.h"

namespace {

// Appends the decimal digits of `value` (0..255) at `out`; returns one past the last digit.
char* AppendOctet(char* out, std::uint8_t value) {
    if (value >= 100) {
        *out++ = static_cast<char>('0' + value / 100);
    }
    if (value >= 10) {
        *out++ = static_cast<char>('0' + value / 10 % 10);
    }
    *out++ = static_cast<char>('0' + value % 10);
    return out;
}

} // namespace

void IpHeader::FormatAddress(const std::uint8_t (&address)[4], AddressText& text) {
    // At most 4 x 3 digits + 3 dots + NUL = 16 characters, well inside the 24-character buffer.
    char* out = text.data();
    for (std::size_t i = 0; i < 4; ++i) {
        if (i != 0) {
            *out++ = '.';
        }
        out = AppendOctet(out, address[i]);
    }
    *out = '\0';
}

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

bool IpHeader::Decode(std::span<const std::uint8_t> packet) {
    *this = IpHeader{};
    const ByteReader in(packet);
    if (!in.Has(0, kSize)) {
        return false;
    }
    const std::uint8_t versionAndLength = in.U8(0);
    version = versionAndLength >> 4;
    headerLength = versionAndLength & 0x0F;

    const std::uint8_t service = in.U8(1);
    precedence = service >> 5;
    delay = (service & 0x10) != 0;
    throughput = (service & 0x08) != 0;
    reliability = (service & 0x04) != 0;

    totalLength = in.Be16(2);
    identification = in.Be16(4);

    const std::uint8_t flags = in.U8(6);
    reservedFlag = (flags & 0x80) != 0;
    dontFragment = (flags & 0x40) != 0;
    moreFragments = (flags & 0x20) != 0;
    fragmentOffset = in.Be16(6) & 0x1FFF;

    timeToLive = in.U8(8);
    protocol = in.U8(9);
    headerChecksum = in.Be16(10);

    const std::uint8_t source[4] = {in.U8(12), in.U8(13), in.U8(14), in.U8(15)};
    const std::uint8_t destination[4] = {in.U8(16), in.U8(17), in.U8(18), in.U8(19)};
    FormatAddress(source, sourceAddress);
    FormatAddress(destination, destinationAddress);
    return true;
}
