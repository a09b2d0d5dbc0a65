#include "packets/Ipv6Header.h"

#include "packets/ByteReader.h"

bool Ipv6Header::Decode(std::span<const std::uint8_t> packet) {
    const ByteReader in(packet);
    if (!in.Has(0, kSize) || (in.U8(0) >> 4) != 6) {
        return false;
    }
    source = packet.data() + 8;
    destination = packet.data() + 24;
    protocol = in.U8(6);
    transportOffset = kSize;
    hasTransport = false;

    // Each extension header moves the offset forward by at least 8 bytes, so the walk ends; the
    // count only bounds the work on a hostile datagram.
    for (int headers = 0; headers <= kMaxExtensionHeaders; ++headers) {
        std::size_t length = 0;
        switch (protocol) {
        case kHopByHop:
        case kRouting:
        case kDestinationOptions:
        case kMobility:
        case kHostIdentity:
        case kShim6:
            length = (std::size_t{in.U8(transportOffset + 1)} + 1) * 8;
            break;
        case kAuthentication:
            length = (std::size_t{in.U8(transportOffset + 1)} + 2) * 4;
            break;
        case kFragment:
            // Only the first fragment (offset 0) carries the transport header.
            if ((in.Be16(transportOffset + 2) >> 3) != 0) {
                protocol = in.U8(transportOffset);
                return true;
            }
            length = 8;
            break;
        case kEsp:
        case kNoNextHeader:
            return true;
        default:
            hasTransport = true;
            return true;
        }
        // The next header's number and the length come from bytes that must have been captured.
        if (!in.Has(transportOffset, 8)) {
            return true;
        }
        protocol = in.U8(transportOffset);
        transportOffset += length;
        if (transportOffset > packet.size()) {
            // The chain runs past the captured bytes: its next header was not captured.
            return true;
        }
    }
    return true;
}
