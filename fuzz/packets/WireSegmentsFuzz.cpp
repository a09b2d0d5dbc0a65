// Feeds arbitrary frames (head bytes, real length, GSO type and size) to the split into wire
// datagrams. Findings: a read past the head (an exact-size copy under the address sanitizer),
// a count of 0, lengths that do not add up to the frame (every segment carries the headers
// again, the payload is split in gsoSize slices, only the last shorter), and a write past the
// buffer it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/packets/FuzzCheck.h"
#include "packets/WireSegments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::uint32_t frameLength = in.ConsumeIntegral<std::uint32_t>();
    const std::uint8_t gsoType = in.ConsumeIntegral<std::uint8_t>();
    const std::uint16_t gsoSize = in.ConsumeIntegral<std::uint16_t>();
    const std::size_t outSize = in.ConsumeIntegralInRange<std::size_t>(0, 256);
    const std::vector<std::uint8_t> rest = in.ConsumeRemainingBytes<std::uint8_t>();
    const auto head = std::make_unique<std::uint8_t[]>(rest.size());
    std::copy(rest.begin(), rest.end(), head.get());

    const WireSegments segments(std::span<const std::uint8_t>(head.get(), rest.size()), frameLength,
                                gsoType, gsoSize);
    const std::uint32_t count = segments.Count();
    Check(count >= 1);
    if (count == 1) {
        Check(segments.Length(0) <= frameLength);
    } else {
        // Segmented: first and middle segments are alike, the last holds the rest; all carry
        // the same headers, so the payloads add up to the frame's.
        const std::uint64_t first = segments.Length(0);
        const std::uint64_t last = segments.Length(count - 1);
        Check(first > 0 && last > 0 && last <= first);
        const std::uint64_t headers = first - gsoSize;
        Check(first > gsoSize && headers < frameLength);
        Check(segments.Length(count / 2) == (count / 2 + 1 < count ? first : last));
        const std::uint64_t total = first * (count - 1) + last;
        Check(total - headers * (count - 1) == frameLength);
    }
    // Writes stay inside the buffer given (an exact-size allocation).
    const auto out = std::make_unique<std::uint8_t[]>(outSize);
    for (const std::uint32_t index : {0u, count / 2, count - 1}) {
        const std::size_t written =
            segments.Write(index, std::span<std::uint8_t>(out.get(), outSize));
        Check(written <= outSize && written <= rest.size() && written <= segments.Length(index));
    }
    return 0;
}
