#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// An IPv6 address prefix as a user types it into an IP filter: "2001:db8::/32",
// "fd00:0:0:1::/64", "fe80::/10", or a whole address ("2001:db8::1", the same as "/128").
// Bits past the prefix length are ignored, so "2001:db8::1/32" covers what "2001:db8::/32" does.
struct Ipv6Prefix final {
    // Network order, as the address stands in an IPv6 header.
    std::array<std::uint8_t, 16> address{};
    // In bits, 0..128.
    std::uint8_t length = 0;

    // The address in the usual text form (inet_pton's), then optionally "/" and 1-3 decimal
    // digits worth 0..128. Nothing else: no blanks, no zone ("%eth0"), no host names. `prefix` is
    // set only when the text reads. Allocates nothing, so it may run on any thread.
    static bool Parse(std::string_view text, Ipv6Prefix& prefix);

    // Whether the first `length` bits of `other` (16 bytes, network order) equal this prefix's.
    bool Contains(const std::uint8_t* other) const;
};
