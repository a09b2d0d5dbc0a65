#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "storage/Ipv4Prefix.h"
#include "storage/Ipv6Prefix.h"

// One entry of a profile's IP filter list: an IPv4 pattern, an IPv4 prefix or an IPv6 prefix, kept
// as the text the user entered. For an IPv4 pattern `octets` is always what
// Profile::ParseIpPattern gives for `text` (-1 stands for a "*" field, otherwise 0..255); for an
// IPv4 prefix `isIpv4Prefix` is set and `ipv4` is what Ipv4Prefix::Parse gives; for an IPv6
// entry `isIpv6` is set and `ipv6` is what Ipv6Prefix::Parse gives. `octets` means nothing for
// either prefix (it stays all -1, which must not be read as "*.*.*.*").
//
// An entry that leaves far ends out has `include` false; `text` is then the pattern alone, and
// the user and the profile file write it with a leading "!" (Typed).
struct IpFilter final {
    bool include = true;
    // The pattern, never starting with "!".
    std::string text;
    std::array<std::int16_t, 4> octets{-1, -1, -1, -1};
    bool isIpv4Prefix = false;
    Ipv4Prefix ipv4{};
    bool isIpv6 = false;
    Ipv6Prefix ipv6{};

    // The entry as typed and as the profile file holds it: "!" + text when it leaves out.
    std::string Typed() const { return include ? text : "!" + text; }
};
