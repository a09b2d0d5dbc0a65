#include "storage/Ipv6Prefix.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "storage/DecimalText.h"

namespace {

// The longest address text inet_pton reads: eight groups of four hex digits and seven colons,
// or six groups and a dotted IPv4 tail (INET6_ADDRSTRLEN less its terminator).
constexpr std::size_t kMaxAddressText = 45;

} // namespace

bool Ipv6Prefix::Parse(std::string_view text, Ipv6Prefix& prefix) {
    const std::size_t slash = text.find('/');
    const std::string_view addressText = text.substr(0, slash);
    if (addressText.empty() || addressText.size() > kMaxAddressText ||
        addressText.find(':') == std::string_view::npos) {
        return false;
    }
    int bits = 128;
    if (slash != std::string_view::npos) {
        const std::string_view lengthText = text.substr(slash + 1);
        if (lengthText.empty() || lengthText.size() > 3 ||
            !std::all_of(lengthText.begin(), lengthText.end(), DecimalText::IsDigit)) {
            return false;
        }
        bits = static_cast<int>(DecimalText::ReadInteger(lengthText));
        if (bits > 128) {
            return false;
        }
    }
    // inet_pton wants a terminated string; the text is short enough for the stack.
    char terminated[kMaxAddressText + 1] = {};
    std::memcpy(terminated, addressText.data(), addressText.size());
    Ipv6Prefix read;
    if (inet_pton(AF_INET6, terminated, read.address.data()) != 1) {
        return false;
    }
    read.length = static_cast<std::uint8_t>(bits);
    prefix = read;
    return true;
}

bool Ipv6Prefix::Contains(const std::uint8_t* other) const {
    const std::size_t wholeBytes = length / 8;
    // A plain loop over at most 16 bytes: a memcmp call of a few bytes costs more than the
    // comparison, and this runs per filter entry and datagram.
    for (std::size_t i = 0; i < wholeBytes; ++i) {
        if (address[i] != other[i]) {
            return false;
        }
    }
    const unsigned restBits = length % 8;
    if (restBits == 0) {
        return true;
    }
    const auto mask = static_cast<std::uint8_t>(0xFF00u >> restBits);
    return ((address[wholeBytes] ^ other[wholeBytes]) & mask) == 0;
}
