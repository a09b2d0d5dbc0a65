/*
 * Needs 40 bytes and zero reserved bits, so a set ECE fails.
 */
#include "packets/TcpHeader.h"

#include "packets/ByteReader.h"

bool TcpHeader::HasTcpHeader(std::span<const std::uint8_t> packet) {
    const ByteReader in(packet);
    return in.Has(kOffset, kSize) && ReservedBits(in.U8(kOffset + 12), in.U8(kOffset + 13)) == 0;
}
