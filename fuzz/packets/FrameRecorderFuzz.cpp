// Feeds arbitrary sequences of frames (head bytes, real length, GSO fields, device, packet
// type, second) to the capture program's recorder, both its ways: FrameRecorder::Add with its
// short ways, and the general way (FrameRecorder::Record, then RecordCoalescer::Add). Findings:
// a read past a head (exact-size copies under the address sanitizer), a record that keeps more
// than kMaxCaptured or more than the head, bytes the cut would still change, a record that does
// not survive Encode and Decode, and any difference between the records the two ways send.
//
// Input: per step one byte that says what comes; 0 mod 4 a new frame (u32 length, u8 gso
// type, u16 gso size, u8 device, u8 packet type, u8 second step, u8 head length, the head),
// 1 the last frame again, 2 the last frame with one byte (u8 offset, u8 value) or its length
// (u8 change) altered, 3 a flush. Little-endian; what runs out reads as 0.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "capturer/CaptureSocket.h"
#include "capturer/FrameRecorder.h"
#include "capturer/HeaderCut.h"
#include "capturer/RecordCoalescer.h"
#include "fuzz/packets/FuzzCheck.h"
#include "packets/CaptureRecord.h"

namespace {

class Input {
  public:
    Input(const std::uint8_t* bytes, std::size_t size) : data(bytes), left(size) {}
    bool Empty() const { return left == 0; }
    template <class T> T Take() {
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            value = static_cast<T>(value | static_cast<T>(static_cast<T>(Byte()) << (8 * i)));
        }
        return value;
    }
    std::vector<std::uint8_t> Bytes(std::size_t count) {
        count = std::min(count, left);
        std::vector<std::uint8_t> bytes(data, data + count);
        data += count;
        left -= count;
        return bytes;
    }

  private:
    std::uint8_t Byte() {
        if (left == 0) {
            return 0;
        }
        --left;
        return *data++;
    }
    const std::uint8_t* data;
    std::size_t left;
};

// Every record a coalescer sent, encoded.
struct Stream final : RecordCoalescer::Sink {
    std::vector<std::uint8_t> bytes;
    void Take(const CaptureRecord& record) override {
        const std::size_t at = bytes.size();
        bytes.resize(at + record.EncodedSize());
        Check(record.Encode(std::span<std::uint8_t>(bytes).subspan(at)) == record.EncodedSize());
    }
};

void CheckRecord(const CaptureSocket::Frame& frame, const CaptureRecord& record) {
    Check(record.kind == CaptureRecord::Kind::Frame && record.repeat == 1);
    Check(record.bytes.size() <= CaptureRecord::kMaxCaptured);
    Check(record.bytes.size() <= frame.head.size());
    Check(record.datagrams >= 1);
    Check(record.length == frame.length && record.second == frame.second &&
          record.ifindex == frame.ifindex);
    Check(!record.byTotals || (record.wireDatagrams >= 2 && record.wireBytes > 0));
    // Cut already: a second cut changes nothing.
    std::array<std::uint8_t, CaptureRecord::kMaxCaptured> again{};
    std::copy(record.bytes.begin(), record.bytes.end(), again.begin());
    HeaderCut::Apply(std::span<std::uint8_t>(again.data(), record.bytes.size()));
    Check(std::equal(record.bytes.begin(), record.bytes.end(), again.begin()));
    // The stream carries it whole.
    std::array<std::uint8_t, CaptureRecord::kMaxSize> encoded{};
    const std::size_t size = record.Encode(encoded);
    Check(size == record.EncodedSize());
    CaptureRecord decoded;
    Check(CaptureRecord::Decode(std::span<const std::uint8_t>(encoded.data(), size), decoded) ==
          static_cast<std::ptrdiff_t>(size));
    Check(decoded.family == record.family && decoded.length == record.length &&
          decoded.datagrams == record.datagrams && decoded.gsoSize == record.gsoSize &&
          decoded.gsoType == record.gsoType && decoded.packetType == record.packetType &&
          decoded.byTotals == record.byTotals && decoded.wireBytes == record.wireBytes &&
          decoded.wireDatagrams == record.wireDatagrams && decoded.second == record.second &&
          decoded.ifindex == record.ifindex &&
          std::equal(decoded.bytes.begin(), decoded.bytes.end(), record.bytes.begin(),
                     record.bytes.end()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    Stream shortWay;
    Stream generalWay;
    RecordCoalescer viaRecorder(shortWay);
    FrameRecorder recorder(viaRecorder);
    RecordCoalescer reference(generalWay);
    FrameRecorder::Scratch scratch{};

    CaptureSocket::Frame frame;
    std::unique_ptr<std::uint8_t[]> head;
    std::size_t headSize = 0;
    std::uint32_t second = 1'700'000'000;
    for (int steps = 0; !in.Empty() && steps < 4096; ++steps) {
        const std::uint8_t op = in.Take<std::uint8_t>() % 4;
        if (op == 3) {
            viaRecorder.Flush();
            reference.Flush();
            continue;
        }
        if (op == 0 || head == nullptr) {
            frame.length = in.Take<std::uint32_t>();
            frame.gsoType = in.Take<std::uint8_t>();
            frame.gsoSize = in.Take<std::uint16_t>();
            frame.ifindex = in.Take<std::uint8_t>();
            frame.packetType = in.Take<std::uint8_t>();
            second += in.Take<std::uint8_t>() % 3;
            frame.second = second;
            const std::vector<std::uint8_t> bytes = in.Bytes(in.Take<std::uint8_t>());
            headSize = bytes.size();
            head = std::make_unique<std::uint8_t[]>(headSize);
            std::copy(bytes.begin(), bytes.end(), head.get());
        } else if (op == 2) {
            const std::uint8_t at = in.Take<std::uint8_t>();
            const std::uint8_t value = in.Take<std::uint8_t>();
            if (headSize > 0 && at < 0xf0) {
                head[at % headSize] = value;
            } else {
                frame.length += value;
            }
        }
        frame.head = std::span<const std::uint8_t>(head.get(), headSize);
        const CaptureRecord record = FrameRecorder::Record(frame, scratch);
        CheckRecord(frame, record);
        recorder.Add(frame);
        reference.Add(record);
    }
    viaRecorder.Flush();
    reference.Flush();
    Check(shortWay.bytes == generalWay.bytes);
    return 0;
}
