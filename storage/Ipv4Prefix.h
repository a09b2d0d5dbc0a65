#pragma once

#include <cstdint>
#include <string_view>

// An IPv4 address prefix as a user types it into an IP filter: "100.64.0.0/10", "10.0.0.0/8".
// Bits past the prefix length are ignored, so "10.1.2.3/8" covers what "10.0.0.0/8" does.
// A whole address without "/" is a pattern (Profile::IsIpPattern), never a prefix.
struct Ipv4Prefix final {
    // First octet in the most significant byte; the bits past `length` are zero.
    std::uint32_t address = 0;
    // In bits, 0..32.
    std::uint8_t length = 0;

    // Four fields of 1-3 decimal digits worth 0..255 joined by single dots, then "/" and 1-3
    // decimal digits worth 0..32. Nothing else: no blanks, no "*", no host names. `prefix` is set
    // only when the text reads. Allocates nothing, so it may run on any thread.
    static bool Parse(std::string_view text, Ipv4Prefix& prefix);

    // The address bits the prefix fixes.
    std::uint32_t Mask() const { return length == 0 ? 0u : ~std::uint32_t{0} << (32 - length); }
    // Whether `other` (first octet in the most significant byte) lies in the prefix.
    bool Contains(std::uint32_t other) const { return (other & Mask()) == address; }
};
