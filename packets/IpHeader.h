#pragma once

#include <cstdint>
#include <string_view>

// The IPv4 address texts of profiles, read as the numbers a datagram's header carries.
struct IpHeader final {
    // True, with the four bytes as one big-endian number (first octet in the top byte), exactly
    // when `text` is an address in its canonical dotted form (as inet_ntop writes it): four
    // decimal numbers 0..255 without leading zeros or signs, separated by single dots, nothing
    // else. So a profile's `ip` names the address of a datagram's header exactly when it is
    // that address's canonical text. Allocates nothing.
    static bool ParseAddress(std::string_view text, std::uint32_t& address);
};
