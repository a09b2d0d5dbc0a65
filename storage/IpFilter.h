#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Ipv6Prefix.h"

// One entry of a profile's IP filter list: an IPv4 pattern or an IPv6 prefix, kept as the text
// the user entered. For an IPv4 pattern `octets` is always what Profile::ParseIpPattern gives
// for `text` (-1 stands for a "*" field, otherwise 0..255); for an IPv6 entry `isIpv6` is set,
// `ipv6` is what Ipv6Prefix::Parse gives, and `octets` means nothing.
struct IpFilter final {
    bool include = true;
    std::string text;
    std::array<std::int16_t, 4> octets{-1, -1, -1, -1};
    bool isIpv6 = false;
    Ipv6Prefix ipv6{};
};
