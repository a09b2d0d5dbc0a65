// What the capture keeps of each frame: its headers, and no byte of its payload.

#include "tests/capture/HostCaptureFixture.h"

namespace {

using namespace hostcapture;
using namespace std::chrono_literals;

// ---- what the capture keeps of a frame ------------------------------------------------------

struct CutCase {
    const char* name;
    bool ipv6;
    int type; // SOCK_DGRAM or SOCK_STREAM
};

std::ostream& operator<<(std::ostream& out, const CutCase& c) {
    return out << c.name;
}

class HostCutTest : public CaptureTest, public ::testing::WithParamInterface<CutCase> {
  protected:
    // Set in the constructor, so it is in place before gtest calls SetUp; the IPv4 cases run with
    // it too.
    HostCutTest() { withIpv6 = true; }
};

// Sends marked payload over one flow, then parses each captured frame from its network header on,
// works out how many bytes should have been kept and compares. ASSERT_ macros return from the body
// at once, so a failed send ends the case.
TEST_P(HostCutTest, KeepsTheHeadersButNoPayload) {
    const CutCase& c = GetParam();
    constexpr std::uint16_t kPort = 7200;
    // 12 bytes that an IPv4 datagram other than TCP keeps past its UDP header (the overhead
    // test reads them), then a marker that no kept byte may ever show.
    const std::string marker = "payload-marker";
    std::vector<std::uint8_t> payload(12, 0xAA);
    // Whole 14-byte markers are added until 1200 is reached: 12 + 85 x 14 = 1202 bytes.
    while (payload.size() < 1200) {
        payload.insert(payload.end(), marker.begin(), marker.end());
    }
    const char* near = c.ipv6 ? kNear6 : kNear;
    const char* far = c.ipv6 ? kFar6 : kFar;
    // The socket belongs to the namespace this runs in, which is why the client's call is wrapped
    // in InFar.
    const auto bound = [&](const char* address, std::uint16_t port) {
        return c.ipv6 ? BoundSocket6(c.type, address, port) : BoundSocket(c.type, address, port);
    };
    sockaddr_storage target{};
    socklen_t targetSize = 0;
    if (c.ipv6) {
        const sockaddr_in6 endpoint = Endpoint6(near, kPort);
        std::memcpy(&target, &endpoint, sizeof endpoint);
        targetSize = sizeof endpoint;
    } else {
        const sockaddr_in endpoint = Endpoint(near, kPort);
        std::memcpy(&target, &endpoint, sizeof endpoint);
        targetSize = sizeof endpoint;
    }

    HostTap tap;
    const Fd server = bound(near, kPort);
    // The server's port is 7200 and the client's 7201, so a frame of this flow has 7200 as source
    // or destination, whichever way it travels.
    const Fd client = net.InFar([&] { return bound(far, kPort + 1); });
    const auto* to = reinterpret_cast<const sockaddr*>(&target);
    if (c.type == SOCK_DGRAM) {
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(sendto(client.get(), payload.data(), payload.size(), 0, to, targetSize),
                      static_cast<ssize_t>(payload.size()))
                << std::strerror(errno);
        }
    } else {
        ASSERT_EQ(listen(server.get(), 1), 0);
        // The kernel completes the handshake from the listen backlog, so connect returns before
        // accept is called and one thread can do both.
        ASSERT_EQ(connect(client.get(), to, targetSize), 0) << std::strerror(errno);
        const Fd accepted(accept(server.get(), nullptr, nullptr));
        ASSERT_GE(accepted.get(), 0);
        // Nothing is read until both ends have sent all, so 20 x 1202 = 24040 bytes each way must
        // fit in the socket buffers.
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(send(client.get(), payload.data(), payload.size(), 0),
                      static_cast<ssize_t>(payload.size()));
            ASSERT_EQ(send(accepted.get(), payload.data(), payload.size(), 0),
                      static_cast<ssize_t>(payload.size()));
        }
        // Both ends close their sending side first; otherwise the recv loops below would never see
        // the 0 that ends them.
        shutdown(client.get(), SHUT_WR);
        shutdown(accepted.get(), SHUT_WR);
        std::vector<std::uint8_t> in(payload.size() * 20);
        while (recv(accepted.get(), in.data(), in.size(), 0) > 0) {
        }
        while (recv(client.get(), in.data(), in.size(), 0) > 0) {
        }
    }

    int seen = 0;
    int withPayload = 0;
    tap.Finish();
    for (const HostTap::Frame& head : tap.Frames()) {
        const std::vector<std::uint8_t>& bytes = head.head;
        // Does no bounds check: the size test below must come before its calls in the condition.
        const auto be16 = [&](std::size_t at) { return (bytes[at] << 8) | bytes[at + 1]; };
        // The datagram's own headers, from the network header on, and where its ports are.
        std::size_t headers = 0;
        std::size_t transport = 0;
        std::uint8_t protocol = 0;
        if (!c.ipv6 && bytes.size() >= 20 && (bytes[0] >> 4) == 4) {
            // The low nibble counts 32-bit words: 0x45 gives 5 x 4 = 20 bytes.
            transport = std::size_t{bytes[0] & 0x0Fu} * 4;
            protocol = bytes[9];
        } else if (c.ipv6 && bytes.size() >= 40 && (bytes[0] >> 4) == 6) {
            transport = 40;
            protocol = bytes[6];
        } else {
            continue;
        }
        const int expectedProtocol = c.type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
        if (protocol != expectedProtocol || bytes.size() < transport + 4 ||
            (be16(transport) != kPort && be16(transport + 2) != kPort)) {
            continue;
        }
        ++seen;
        if (protocol == IPPROTO_TCP) {
            ASSERT_GE(bytes.size(), transport + 13);
            // The high nibble of byte 12 is the TCP header's length in words, options included:
            // 0x80 gives 8 x 4 = 32.
            headers = transport + (std::size_t{bytes[transport + 12]} >> 4) * 4;
        } else {
            // IPv4 keeps the 12 bytes the overhead test reads; IPv6 needs none.
            headers = transport + 8 + (c.ipv6 ? 0 : 12);
        }
        if (head.length > headers) {
            ++withPayload;
        }
        // A bare acknowledgement is no longer than its headers and is kept whole; a udp4 datagram
        // of 1230 bytes is cut to 20 + 8 + 12 = 40.
        EXPECT_EQ(bytes.size(), std::min<std::size_t>(headers, head.length))
            << "a frame of " << head.length << " bytes";
        EXPECT_EQ(std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end()),
                  bytes.end())
            << "payload kept";
    }
    // Without these minimums the test would pass when no frame matched. The UDP cases send just 3
    // datagrams, so each must be seen.
    EXPECT_GE(seen, 3);
    EXPECT_GE(withPayload, 3);
}

INSTANTIATE_TEST_SUITE_P(Protocols, HostCutTest,
                         ::testing::Values(CutCase{"udp4", false, SOCK_DGRAM},
                                           CutCase{"tcp4", false, SOCK_STREAM},
                                           CutCase{"udp6", true, SOCK_DGRAM},
                                           CutCase{"tcp6", true, SOCK_STREAM}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
