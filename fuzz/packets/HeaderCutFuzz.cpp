// Feeds arbitrary captured heads to the cut. Findings: a byte past the span touched (the bytes
// live in a larger buffer whose tail is checked, and the span's end is poisoned by the address
// sanitizer's exact-size copy), a cut that a second cut changes, and a decoder that reads other
// values from the cut bytes than from the whole ones.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "capturer/HeaderCut.h"
#include "fuzz/packets/FuzzCheck.h"
#include "packets/Ipv6Header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kTail = 16;
    const auto whole = std::make_unique<std::uint8_t[]>(size + kTail);
    std::memcpy(whole.get(), data, size);
    std::memset(whole.get() + size, 0xa5, kTail);
    const std::span<std::uint8_t> bytes(whole.get(), size);

    HeaderCut::Apply(bytes);
    Check(std::all_of(whole.get() + size, whole.get() + size + kTail,
                      [](std::uint8_t b) { return b == 0xa5; }));
    // The cut only zeroes, but for the IPv6 flow label's half of byte 1 and the mark of the
    // overhead test's bytes.
    for (std::size_t i = 0; i < size; ++i) {
        Check(bytes[i] == data[i] || bytes[i] == 0 || (i == 1 && bytes[i] == (data[i] & 0xf0)) ||
              (i == 32 && bytes[i] == 0x01));
    }

    const auto again = std::make_unique<std::uint8_t[]>(size);
    std::memcpy(again.get(), bytes.data(), size);
    HeaderCut::Apply(std::span<std::uint8_t>(again.get(), size));
    Check(std::memcmp(again.get(), bytes.data(), size) == 0);

    const std::span<const std::uint8_t> original(data, size);
    if (size > 0 && (data[0] >> 4) == 6) {
        Ipv6Header before;
        Ipv6Header after;
        const bool decoded = before.Decode(original);
        Check(after.Decode(bytes) == decoded);
        if (decoded) {
            Check(after.protocol == before.protocol);
            Check(after.transportOffset == before.transportOffset);
            Check(after.hasTransport == before.hasTransport);
            Check(std::memcmp(after.source, before.source, 2 * Ipv6Header::kAddressSize) == 0);
        }
    } else if (size >= 34 && data[0] == 0x45 && (data[6] & 0x1fu) == 0 && data[7] == 0) {
        // What the capture program compares without cutting: bytes 0 and 12..23 unchanged,
        // and 32..33 as Ipv4TestBytes says.
        Check(bytes[0] == data[0]);
        Check(std::memcmp(bytes.data() + 12, data + 12, 12) == 0);
        const std::array<std::uint8_t, 2> test = HeaderCut::Ipv4TestBytes(original);
        Check(bytes[32] == test[0] && bytes[33] == test[1]);
    }
    return 0;
}
