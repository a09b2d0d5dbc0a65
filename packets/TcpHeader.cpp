#include "TcpHeader.h"

#include "ByteReader.h"

bool TcpHeader::Decode(std::span<const std::uint8_t> packet) {
    *this = TcpHeader{};
    const ByteReader in(packet);
    if (!in.Has(kOffset, kSize)) {
        return false;
    }
    sourcePort = in.Be16(kOffset + 0);
    destinationPort = in.Be16(kOffset + 2);
    sequenceNumber = in.Be32(kOffset + 4);
    acknowledgementNumber = in.Be32(kOffset + 8);

    const std::uint8_t offsetByte = in.U8(kOffset + 12);
    const std::uint8_t flags = in.U8(kOffset + 13);
    dataOffset = offsetByte >> 4;
    reserved = ReservedBits(offsetByte, flags);
    urg = (flags & 0x20) != 0;
    ack = (flags & 0x10) != 0;
    psh = (flags & 0x08) != 0;
    rst = (flags & 0x04) != 0;
    syn = (flags & 0x02) != 0;
    fin = (flags & 0x01) != 0;

    window = in.Be16(kOffset + 14);
    checksum = in.Be16(kOffset + 16);
    urgentPointer = in.Be16(kOffset + 18);
    return true;
}

bool TcpHeader::HasTcpHeader(std::span<const std::uint8_t> packet) {
    const ByteReader in(packet);
    return in.Has(kOffset, kSize) && ReservedBits(in.U8(kOffset + 12), in.U8(kOffset + 13)) == 0;
}
