#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "capturer/CaptureSocket.h"
#include "capturer/HandOverSchedule.h"
#include "capturer/RecordBatch.h"
#include "capturer/RecordCoalescer.h"
#include "packets/CaptureRecord.h"
#include "tests/support/RecordHeads.h"

namespace {

using namespace record_heads;

// One record as the windows' process reads it, with the simulated monotonic time of the write
// that carried it.
struct Written {
    CaptureRecord::Kind kind;
    std::uint32_t second; // a frame's or alive record's second; a second-end record's length
    std::uint16_t repeat;
    std::int64_t atMs;
};

// The capture program's loop without the ring: the schedule with a real coalescer and batch
// writing into a pipe, and the frames of a wake-up given by the test. The loop sleeps as long
// as WaitMs says unless a frame comes first (or the test makes it wake late); the clocks are
// plain numbers, the real-time one `realOffsetMs` ahead of the monotonic one.
class Loop {
  public:
    Loop() {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
        readEnd = ends[0];
        writeEnd = ends[1];
        // A flood's wake-up writes more than a default pipe holds.
        fcntl(writeEnd, F_SETPIPE_SZ, 1 << 20);
        batch = std::make_unique<RecordBatch>(writeEnd);
        gathered = std::make_unique<RecordCoalescer>(*batch);
        schedule = std::make_unique<HandOverSchedule>(*gathered, *batch, monoMs);
    }
    ~Loop() {
        close(readEnd);
        close(writeEnd);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    std::int64_t Real() const { return monoMs + realOffsetMs; }

    // The wait the loop asks the ring for now.
    int Wait() const { return schedule->WaitMs(monoMs, Real(), false); }

    // One wake-up at monotonic `atMs` that hands over `frames` (each of `second`, kinds by port).
    void WakeAt(std::int64_t atMs, const std::vector<std::uint16_t>& ports = {},
                std::uint32_t second = 0) {
        monoMs = atMs;
        for (const std::uint16_t port : ports) {
            heads.push_back(Head4(false, port));
            CaptureRecord frame = Frame(heads.back());
            frame.second = second;
            gathered->Add(frame);
            heads.pop_back();
        }
        schedule->AfterFrames(monoMs, Real());
        schedule->Write(monoMs);
        Read();
    }

    // Sleeps until the ring's time-out or `untilMs`, whichever is first, and wakes without
    // frames; repeats until `untilMs`.
    void IdleUntil(std::int64_t untilMs) {
        while (monoMs < untilMs) {
            const int wait = Wait();
            EXPECT_GE(wait, 0) << "a wait without end while records wait";
            WakeAt(wait < 0 ? untilMs
                            : std::min<std::int64_t>(untilMs, monoMs + std::max(wait, 1)));
        }
    }

    // What a finishing loop does once FinishDue.
    void Finish() {
        schedule->WriteAll();
        Read();
    }

    std::vector<Written> written;
    std::unique_ptr<HandOverSchedule> schedule;
    std::int64_t monoMs = 50'000;
    std::int64_t realOffsetMs = 1'700'000'000'000 - 50'000; // second 1700000000 at mono 50 s

  private:
    void Read() {
        std::uint8_t chunk[4096];
        for (;;) {
            const ssize_t got = read(readEnd, chunk, sizeof chunk);
            if (got <= 0) {
                EXPECT_TRUE(got < 0 && errno == EAGAIN);
                break;
            }
            pending.insert(pending.end(), chunk, chunk + got);
        }
        std::size_t at = 0;
        CaptureRecord record;
        std::ptrdiff_t size = 0;
        while ((size = CaptureRecord::Decode(std::span(pending).subspan(at), record)) > 0) {
            written.push_back(
                {record.kind,
                 record.kind == CaptureRecord::Kind::SecondEnd ? record.length : record.second,
                 record.repeat, monoMs});
            at += static_cast<std::size_t>(size);
        }
        EXPECT_EQ(size, 0) << "a corrupt stream";
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }

    int readEnd = -1;
    int writeEnd = -1;
    std::vector<Bytes> heads;
    std::vector<std::uint8_t> pending;
    std::unique_ptr<RecordBatch> batch;
    std::unique_ptr<RecordCoalescer> gathered;
};

constexpr std::uint32_t kSecond = 1'700'000'000;
constexpr auto kFrame = CaptureRecord::Kind::Frame;
constexpr auto kEnd = CaptureRecord::Kind::SecondEnd;
constexpr auto kAlive = CaptureRecord::Kind::Alive;

std::uint32_t Frames(const std::vector<Written>& records) {
    std::uint32_t frames = 0;
    for (const Written& record : records) {
        frames += record.kind == kFrame ? record.repeat : 0u;
    }
    return frames;
}

std::string Describe(const std::vector<Written>& records) {
    std::string text;
    for (const Written& r : records) {
        text += r.kind == kFrame ? "F" : r.kind == kEnd ? "E" : r.kind == kAlive ? "A" : "?";
        text += std::to_string(static_cast<std::int64_t>(r.second) - kSecond) + "x" +
                std::to_string(r.repeat) + "@" + std::to_string(r.atMs - 50'000) + " ";
    }
    return text;
}

TEST(HandOverSchedule, HoldsGatheredFramesAtMostTheHoldAndEndsEachWrittenSecond) {
    Loop loop;
    // The first wake-up settles which second is due; nothing is written yet.
    loop.WakeAt(50'100);
    EXPECT_TRUE(loop.written.empty());
    // Frames of second 0 at .150: gathered, then written kHoldMs later, when the wait asked
    // for ends (the flush point is further away).
    loop.WakeAt(50'150, {1, 1, 2}, kSecond);
    EXPECT_TRUE(loop.written.empty());
    EXPECT_EQ(loop.Wait(), CaptureRecord::kHoldMs);
    loop.WakeAt(50'200, {1}, kSecond);
    EXPECT_EQ(loop.Wait(), CaptureRecord::kHoldMs - 50);
    loop.WakeAt(50'250);
    ASSERT_EQ(Describe(loop.written), "F0x3@250 F0x1@250 ");
    // Written frames wait for the next flush point (.400 of second 1) for their second-end
    // record, which names the last second due then.
    EXPECT_EQ(loop.Wait(), CaptureRecord::kFlushPhaseMs - 250);
    loop.WakeAt(50'400);
    EXPECT_EQ(Describe(loop.written), "F0x3@250 F0x1@250 E-1x1@400 ");

    // Frames of second 0 still gathered at second 1's flush point leave there, before its
    // second-end record, however short they were held.
    loop.written.clear();
    loop.WakeAt(51'350, {3}, kSecond);
    EXPECT_EQ(loop.Wait(), 50); // the flush point, before the hold ends
    loop.WakeAt(51'400);
    EXPECT_EQ(Describe(loop.written), "F0x1@1400 E0x1@1400 ");
    // No frames since: the next flush point passes without a record, and the loop sleeps
    // until the alive record is due, kAliveIntervalMs after the last write.
    loop.written.clear();
    EXPECT_EQ(loop.Wait(), CaptureRecord::kAliveIntervalMs);
}

// Frames of a second still in progress that leave at a flush point, before the second-end
// record of the second that ended, get their own second's end at the next flush point, so the
// rate meter never waits for its latest pass for them.
TEST(HandOverSchedule, FramesWrittenBeforeTheirSecondEndedGetTheirOwnEnd) {
    Loop loop;
    loop.WakeAt(50'100);
    loop.WakeAt(50'300, {1}, kSecond);
    // The next wake-up comes late, in second 1: the frames of seconds 0 and 1 leave with the
    // end of second -1, the last due then; each of their seconds still gets its own end.
    loop.WakeAt(51'350, {2}, kSecond + 1);
    loop.IdleUntil(53'000);
    EXPECT_EQ(Describe(loop.written), "F0x1@1350 F1x1@1350 E-1x1@1350 E0x1@1400 E1x1@2400 ");
}

TEST(HandOverSchedule, FloodWritesOncePerHoldAndLosesNoFrame) {
    Loop loop;
    loop.WakeAt(50'000);
    // A wake-up every 20 ms for three seconds, 500 frames each of more kinds than the
    // coalescer gathers at once: what is pushed out waits in the batch with the rest.
    std::uint32_t added = 0;
    std::int64_t lastWriteMs = -1;
    for (std::int64_t at = 50'020; at < 53'000; at += 20) {
        const std::uint32_t second = kSecond + static_cast<std::uint32_t>((at - 50'000) / 1000);
        std::vector<std::uint16_t> ports;
        for (int i = 0; i < 500; ++i) {
            ports.push_back(static_cast<std::uint16_t>(1 + i % (RecordCoalescer::kSlots + 4)));
        }
        const std::size_t before = loop.written.size();
        loop.WakeAt(at, ports, second);
        added += 500;
        if (loop.written.size() == before) {
            EXPECT_LE(loop.Wait(), CaptureRecord::kHoldMs) << "gathered frames wait longer";
        } else {
            // Writes are at least a hold apart, unless a flush point came between.
            EXPECT_TRUE(lastWriteMs < 0 || at - lastWriteMs >= CaptureRecord::kHoldMs ||
                        (at % 1000 >= CaptureRecord::kFlushPhaseMs &&
                         (at - 20) % 1000 < CaptureRecord::kFlushPhaseMs))
                << at;
            lastWriteMs = at;
        }
    }
    loop.IdleUntil(54'500);
    EXPECT_EQ(Frames(loop.written), added);
    // Every second's frames, then its end: a second-end record comes after the last frame
    // record of its second and of every second before.
    std::uint32_t ends = 0;
    for (std::size_t i = 0; i < loop.written.size(); ++i) {
        if (loop.written[i].kind != kEnd) {
            continue;
        }
        ++ends;
        for (std::size_t j = i + 1; j < loop.written.size(); ++j) {
            EXPECT_FALSE(loop.written[j].kind == kFrame &&
                         loop.written[j].second <= loop.written[i].second)
                << Describe(loop.written);
        }
    }
    // Seconds 0..2 and the one due at the first frames' first flush point.
    EXPECT_EQ(ends, 4u) << Describe(loop.written);
    EXPECT_EQ(loop.written.back().kind, kEnd);
    EXPECT_EQ(loop.written.back().second, kSecond + 2);
}

TEST(HandOverSchedule, IdleCaptureSaysAliveWithTheLastWrittenSecond) {
    Loop loop;
    loop.WakeAt(50'420);
    loop.WakeAt(50'500, {1}, kSecond);
    loop.IdleUntil(58'000);
    // The frame after its hold, its second-end at the next flush point, then every
    // kAliveIntervalMs after the last write an alive record carrying the last second due.
    EXPECT_EQ(Describe(loop.written), "F0x1@600 E0x1@1400 A2x1@3400 A4x1@5400 A6x1@7400 ");
    // An idle capture without anything held never asks to wake sooner than the alive record.
    EXPECT_EQ(loop.Wait(), 7400 + CaptureRecord::kAliveIntervalMs - 8000);
}

TEST(HandOverSchedule, StalledLoopWritesAllThatIsDueAtOnce) {
    Loop loop;
    loop.WakeAt(50'100);
    loop.WakeAt(50'200, {1}, kSecond);
    // The loop wakes 5 s late (a stopped process, a loaded machine): the frame leaves at once,
    // followed by the second-end of the last second due, not of each second missed.
    loop.WakeAt(55'300, {2}, kSecond + 5);
    EXPECT_EQ(Describe(loop.written), "F0x1@5300 F5x1@5300 E3x1@5300 ");
    EXPECT_GE(loop.Wait(), 0);
}

TEST(HandOverSchedule, ClockSetBackEndsTheEarlierSecondAndKeepsWaitsShort) {
    Loop loop;
    loop.WakeAt(50'420);
    loop.WakeAt(50'500, {1}, kSecond);
    loop.IdleUntil(51'500);
    ASSERT_EQ(Describe(loop.written), "F0x1@600 E0x1@1400 ");
    // The real-time clock goes back 10 s: the monotonic waits are untouched, the second due is
    // the earlier one, and frames of the earlier seconds are written and ended as any others.
    loop.written.clear();
    loop.realOffsetMs -= 10'000;
    // A second due that differs from the last is a flush point passed: what is gathered
    // leaves at once with its end.
    loop.WakeAt(51'600, {1}, kSecond - 9);
    EXPECT_EQ(Describe(loop.written), "F-9x1@1600 E-10x1@1600 ");
    loop.WakeAt(51'700, {1}, kSecond - 9);
    EXPECT_EQ(loop.Wait(), CaptureRecord::kHoldMs);
    loop.IdleUntil(53'000);
    EXPECT_EQ(Describe(loop.written), "F-9x1@1600 E-10x1@1600 F-9x1@1800 E-9x1@2400 ");
    EXPECT_GT(loop.Wait(), 0);
    EXPECT_LE(loop.Wait(), CaptureRecord::kAliveIntervalMs);
}

TEST(HandOverSchedule, FinishWaitsForTheRingsLastBlockThenWritesEverything) {
    Loop loop;
    loop.WakeAt(50'100);
    loop.WakeAt(50'150, {1, 2}, kSecond);
    loop.schedule->RequestFinish(50'150);
    // Asked again (the signal's flag stays set): the first request's time stands.
    loop.schedule->RequestFinish(50'200);
    const std::int64_t lastBlockMs = 50'150 + CaptureSocket::kBlockTimeoutMs;
    EXPECT_FALSE(loop.schedule->FinishDue(lastBlockMs));
    EXPECT_TRUE(loop.schedule->FinishDue(lastBlockMs + 50));
    // Gathered frames leave whatever their hold and second, with no second-end record.
    loop.Finish();
    EXPECT_EQ(Describe(loop.written), "F0x1@150 F0x1@150 ");
}

} // namespace
