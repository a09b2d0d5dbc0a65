/*
 * Decodes a UDP header at a fixed offset.
 */
#include "UdpHeader.h"

#include "ByteReader.h"

bool UdpHeader::Decode(std::span<const std::uint8_t> packet) {
    *this = UdpHeader{};
    const ByteReader in(packet);
    // Already reset above, so failure leaves no earlier packet's ports.
    if (!in.Has(kOffset, kSize)) {
        return false;
    }
    sourcePort = in.Be16(kOffset + 0);
    destinationPort = in.Be16(kOffset + 2);
    length = in.Be16(kOffset + 4);
    checksum = in.Be16(kOffset + 6);
    return true;
}
