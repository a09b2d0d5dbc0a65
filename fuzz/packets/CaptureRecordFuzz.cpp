// Feeds arbitrary bytes to the record stream's decoder as the windows' process reads the
// pipe: record after record until one is incomplete or refused. Findings: a read past the
// bytes (an exact-size copy under the address sanitizer), a record that takes more bytes than
// there are, and a record that is not refused but does not encode back to exactly the bytes
// it was read from (every accepted record is one the capture program could have written).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "fuzz/packets/FuzzCheck.h"
#include "packets/CaptureRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto copy = std::make_unique<std::uint8_t[]>(size);
    std::memcpy(copy.get(), data, size);
    std::span<const std::uint8_t> stream(copy.get(), size);
    for (;;) {
        CaptureRecord record;
        const std::ptrdiff_t taken = CaptureRecord::Decode(stream, record);
        if (taken <= 0) {
            Check(taken == 0 || taken == -1);
            break;
        }
        const auto used = static_cast<std::size_t>(taken);
        Check(used <= stream.size() && used >= CaptureRecord::kHeaderSize && used % 4 == 0);
        Check(record.repeat >= 1 && record.repeat <= CaptureRecord::kMaxRepeat);
        Check(record.bytes.size() <= CaptureRecord::kMaxCaptured);
        Check(record.EncodedSize() == used);
        std::array<std::uint8_t, CaptureRecord::kMaxSize + 4> encoded{};
        Check(record.Encode(encoded) == used);
        Check(std::memcmp(encoded.data(), stream.data(), used) == 0);
        stream = stream.subspan(used);
    }
    return 0;
}
