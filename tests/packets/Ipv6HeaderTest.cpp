#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "packets/Ipv6Header.h"

namespace {

// A fixed header whose next header is hop-by-hop options, then that header's 8 captured bytes
// with `next` and `length` (8-byte units beyond the first 8).
std::vector<std::uint8_t> HopByHop(std::uint8_t next, std::uint8_t length) {
    std::vector<std::uint8_t> bytes(48, 0);
    bytes[0] = 0x60;
    bytes[6] = Ipv6Header::kHopByHop;
    bytes[40] = next;
    bytes[41] = length;
    return bytes;
}

// The walk never places the transport header past the captured bytes: a chain that claims
// more than was captured has no transport header, one that ends where the capture does has.
TEST(Ipv6Header, ChainPastTheCapturedBytesHasNoTransport) {
    struct Case {
        std::uint8_t length;
        std::size_t captured;
        bool hasTransport;
    };
    for (const Case& c : {Case{0, 48, true}, Case{0, 60, true}, Case{1, 56, true},
                          Case{1, 55, false}, Case{0xff, 48, false}, Case{0xff, 2088, true}}) {
        std::vector<std::uint8_t> bytes = HopByHop(Ipv6Header::kTcp, c.length);
        bytes.resize(c.captured, 0);
        Ipv6Header header;
        ASSERT_TRUE(header.Decode(bytes));
        EXPECT_EQ(header.hasTransport, c.hasTransport) << int{c.length} << " " << c.captured;
        EXPECT_EQ(header.IsTcp(), c.hasTransport);
        if (header.hasTransport) {
            EXPECT_EQ(header.transportOffset, 48u + 8u * c.length);
        }
    }
}

} // namespace
