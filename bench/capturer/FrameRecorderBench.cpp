// The capture program's work per captured frame after the ring: a bulk TCP transfer's frames
// (64 KiB super-packets, one acknowledgement after every eight) turned into records and
// gathered, as the capture program does (FrameRecorder::Add), and the same frames the general
// way (FrameRecorder::Record, then RecordCoalescer::Add) for comparison. The ring's own cost
// (its cache misses, the kernel's hand-over) is not in these figures.
#include <array>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "capturer/CaptureSocket.h"
#include "capturer/FrameRecorder.h"
#include "capturer/RecordCoalescer.h"
#include "packets/CaptureRecord.h"

namespace {

constexpr std::size_t kFrames = 4096;

// IPv4 from 198.18.0.2:50000 to 198.18.0.1:9100, TCP with timestamps (52 bytes of headers),
// flags `flags`; in the other direction when `reply`.
std::vector<std::uint8_t> Head(bool reply, std::uint8_t flags) {
    std::array<std::uint8_t, 8> peer{198, 18, 0, 2, 198, 18, 0, 1};
    std::array<std::uint8_t, 4> ports{0xC3, 0x50, 0x23, 0x8C};
    if (reply) {
        peer = {198, 18, 0, 1, 198, 18, 0, 2};
        ports = {0x23, 0x8C, 0xC3, 0x50};
    }
    std::vector<std::uint8_t> head(52, 0);
    head[0] = 0x45;
    head[8] = 64;
    head[9] = 6;
    std::copy(peer.begin(), peer.end(), head.begin() + 12);
    std::copy(ports.begin(), ports.end(), head.begin() + 20);
    head[32] = 0x80;
    head[33] = flags;
    return head;
}

struct Transfer {
    std::vector<std::uint8_t> data = Head(false, 0x10);
    std::vector<std::uint8_t> acknowledgement = Head(true, 0x10);
    std::vector<CaptureSocket::Frame> frames;

    Transfer() {
        for (std::size_t i = 0; i < kFrames; ++i) {
            CaptureSocket::Frame frame;
            frame.ifindex = 2;
            frame.second = 1000;
            if (i % 9 == 8) {
                frame.head = acknowledgement;
                frame.length = 52;
                frame.packetType = 4; // outgoing
            } else {
                frame.head = data;
                frame.length = 52 + 1448 * 44 + static_cast<std::uint32_t>(i % 7) * 100;
                frame.gsoType = 1; // TCPv4
                frame.gsoSize = 1448;
            }
            frames.push_back(frame);
        }
    }
};

struct Discard final : RecordCoalescer::Sink {
    void Take(const CaptureRecord& record) override { benchmark::DoNotOptimize(record.repeat); }
};

void BM_RecordBulkFrames(benchmark::State& state) {
    const Transfer transfer;
    Discard discard;
    RecordCoalescer gathered(discard);
    FrameRecorder recorder(gathered);
    for (auto _ : state) {
        for (const CaptureSocket::Frame& frame : transfer.frames) {
            recorder.Add(frame);
        }
        gathered.Flush();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_RecordBulkFrames);

void BM_RecordBulkFramesTheGeneralWay(benchmark::State& state) {
    const Transfer transfer;
    Discard discard;
    RecordCoalescer gathered(discard);
    FrameRecorder::Scratch scratch{};
    for (auto _ : state) {
        for (const CaptureSocket::Frame& frame : transfer.frames) {
            gathered.Add(FrameRecorder::Record(frame, scratch));
        }
        gathered.Flush();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_RecordBulkFramesTheGeneralWay);

} // namespace

BENCHMARK_MAIN();
