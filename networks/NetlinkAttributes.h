#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/netlink.h>
#include <span>

#include "packets/ByteReader.h"

// The attribute walk shared by the netlink decoders (rtnetlink, generic netlink): each
// attribute is a 4-byte header (length u16 counting the header, type u16, host order) and its
// value, padded to 4 bytes. Reads only through ByteReader.
namespace netlink {

inline constexpr std::size_t kMessageHeader = 16; // nlmsghdr: length u32, type u16, flags, seq, pid
inline constexpr std::size_t kAttributeHeader = 4; // nlattr / rtattr

constexpr std::size_t Align4(std::size_t length) {
    return (length + 3) & ~std::size_t{3};
}

// Calls `each(type, value)` for every attribute in `bytes`, with the nesting and byte-order flags
// masked off the type; stops at one that does not fit.
template <class Each> void Attributes(std::span<const std::uint8_t> bytes, Each&& each) {
    const ByteReader reader(bytes);
    std::size_t at = 0;
    for (;;) {
        if (!reader.Has(at, kAttributeHeader)) {
            return;
        }
        const std::size_t length = reader.Host16(at);
        if (length < kAttributeHeader || !reader.Has(at, length)) {
            return;
        }
        each(static_cast<std::uint16_t>(reader.Host16(at + 2) & NLA_TYPE_MASK),
             reader.Bytes(at + kAttributeHeader, length - kAttributeHeader));
        at += Align4(length);
    }
}

} // namespace netlink
