// Feeds arbitrary bytes to the IPv6 header walk. Findings: a read past the bytes (they are an
// exact-size copy under the address sanitizer), a walk that does not end, a transport header
// placed past the captured bytes, and a result that depends on bytes past the transport
// header (the walk must read only the chain).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "fuzz/packets/FuzzCheck.h"
#include "packets/Ipv6Header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto copy = std::make_unique<std::uint8_t[]>(size);
    std::memcpy(copy.get(), data, size);
    const std::span<const std::uint8_t> bytes(copy.get(), size);

    Ipv6Header header;
    if (!header.Decode(bytes)) {
        Check(size < Ipv6Header::kSize || (data[0] >> 4) != 6);
        Check(header.source == nullptr && !header.hasTransport);
        return 0;
    }
    Check(size >= Ipv6Header::kSize);
    Check(header.source == bytes.data() + 8 && header.destination == bytes.data() + 24);
    Check(header.transportOffset >= Ipv6Header::kSize);
    if (header.hasTransport) {
        Check(header.transportOffset <= size);
        Check(header.IsTcp() == (header.protocol == Ipv6Header::kTcp));
        // The chain alone decides: cut at the transport header, the walk ends the same.
        Ipv6Header chain;
        Check(chain.Decode(bytes.first(header.transportOffset)));
        Check(chain.hasTransport && chain.protocol == header.protocol &&
              chain.transportOffset == header.transportOffset);
    } else {
        Check(!header.IsTcp());
    }
    return 0;
}
