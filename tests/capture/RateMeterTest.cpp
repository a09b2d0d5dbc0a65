// The rate meter driven pass by pass through RunPass, and its thread's start and stop.
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/RateMeter.h"
#include "packets/RealTime.h"

namespace {

struct Delivery {
    int kind;
    float first;
    float second;
};

// Deliveries of every meter of this file go to one record.
std::mutex recordLock; // guards `record`
std::vector<Delivery> record;

// A sink that hands each figure of a pass to `perKind` in the pass's order, so that a test
// sees the kinds in the order a view shows them.
RateSink PerKind(void (*perKind)(std::int8_t kind, float first, float second)) {
    return [perKind](const RateSample& sample) {
        for (const RateKind kind : kPassOrder) {
            perKind(static_cast<std::int8_t>(kind), sample.Of(kind).down, sample.Of(kind).up);
        }
    };
}

void Record(std::int8_t kind, float first, float second) {
    std::lock_guard<std::mutex> guard(recordLock);
    record.push_back({kind, first, second});
}

std::vector<Delivery> TakeRecord() {
    std::lock_guard<std::mutex> guard(recordLock);
    std::vector<Delivery> taken;
    taken.swap(record);
    return taken;
}

class RateMeterTest : public testing::Test {
  protected:
    void SetUp() override { TakeRecord(); }

    // Runs one pass and returns its four deliveries, checking their kind order.
    std::vector<Delivery> Pass() {
        meter.RunPass();
        std::vector<Delivery> pass = TakeRecord();
        EXPECT_EQ(pass.size(), 4u);
        if (pass.size() == 4) {
            EXPECT_EQ(pass[0].kind, 0);
            EXPECT_EQ(pass[1].kind, 2);
            EXPECT_EQ(pass[2].kind, 1);
            EXPECT_EQ(pass[3].kind, 3);
        }
        return pass;
    }

    RateMeter meter{PerKind(&Record)};
};

constexpr float kTolerance = 0.01f;

TEST_F(RateMeterTest, NoTrafficDeliversZerosForEveryKind) {
    for (int i = 0; i < 7; ++i) {
        for (const Delivery& d : Pass()) {
            EXPECT_EQ(d.first, 0.0f) << "pass " << i << " kind " << d.kind;
            EXPECT_EQ(d.second, 0.0f) << "pass " << i << " kind " << d.kind;
        }
    }
}

TEST_F(RateMeterTest, BurstIsCurrentOnceAndFadesOutOfTheAverageOverFivePasses) {
    meter.AddToCounters(true, 5000.0f, 0.0f);
    const float expectedAverage[] = {1666.67f, 1333.33f, 1000.0f, 666.67f, 333.33f, 0.0f, 0.0f};
    for (int i = 0; i < 7; ++i) {
        const std::vector<Delivery> pass = Pass();
        ASSERT_EQ(pass.size(), 4u);
        EXPECT_EQ(pass[0].first, i == 0 ? 5000.0f : 0.0f) << "pass " << i;
        EXPECT_EQ(pass[0].second, 0.0f);
        EXPECT_NEAR(pass[2].first, expectedAverage[i], kTolerance) << "pass " << i;
        EXPECT_EQ(pass[2].second, 0.0f);
    }
}

TEST_F(RateMeterTest, SteadyTrafficRampsTheAverageUpOverFivePasses) {
    const float expectedAverage[] = {333.33f, 600.0f, 800.0f, 933.33f, 1000.0f, 1000.0f, 1000.0f};
    for (int i = 0; i < 7; ++i) {
        meter.AddToCounters(false, 1000.0f, 0.0f);
        const std::vector<Delivery> pass = Pass();
        ASSERT_EQ(pass.size(), 4u);
        EXPECT_EQ(pass[0].first, 0.0f);
        EXPECT_EQ(pass[0].second, 1000.0f);
        EXPECT_NEAR(pass[2].second, expectedAverage[i], kTolerance) << "pass " << i;
    }
}

TEST_F(RateMeterTest, OverheadHasItsOwnKindsAndCountersResetEachPass) {
    meter.AddToCounters(true, 1000.0f, 40.0f);
    meter.AddToCounters(true, 500.0f, 40.0f);
    meter.AddToCounters(false, 60.0f, 28.0f);
    std::vector<Delivery> pass = Pass();
    ASSERT_EQ(pass.size(), 4u);
    EXPECT_EQ(pass[0].first, 1500.0f);
    EXPECT_EQ(pass[0].second, 60.0f);
    EXPECT_EQ(pass[1].first, 80.0f);
    EXPECT_EQ(pass[1].second, 28.0f);
    EXPECT_NEAR(pass[2].first, 500.0f, kTolerance);
    EXPECT_NEAR(pass[2].second, 20.0f, kTolerance);
    EXPECT_NEAR(pass[3].first, 26.67f, kTolerance);
    EXPECT_NEAR(pass[3].second, 9.33f, kTolerance);

    EXPECT_EQ(meter.Pending().downBytes, 0.0f);
    EXPECT_EQ(meter.Pending().upOverhead, 0.0f);
    pass = Pass();
    ASSERT_EQ(pass.size(), 4u);
    EXPECT_EQ(pass[0].first, 0.0f);
    EXPECT_EQ(pass[1].first, 0.0f);
    EXPECT_NEAR(pass[3].first, 21.33f, kTolerance); // 80 weighted 0.8, over 3
}

TEST_F(RateMeterTest, NoByteIsLostBetweenAdditionsAndCopyAndReset) {
    constexpr int kAdders = 4;
    constexpr int kAdditions = 20000;
    std::atomic<int> done = 0;
    std::vector<std::thread> adders;
    for (int t = 0; t < kAdders; ++t) {
        adders.emplace_back([&, t] {
            for (int i = 0; i < kAdditions; ++i) {
                meter.AddToCounters(t % 2 == 0, 1.0f, 2.0f);
            }
            ++done;
        });
    }
    double down = 0;
    double upOverhead = 0;
    auto drain = [&] {
        for (const Delivery& d : Pass()) {
            if (d.kind == 0) {
                down += d.first;
            } else if (d.kind == 2) {
                upOverhead += d.second;
            }
        }
    };
    while (done < kAdders) {
        drain();
    }
    for (std::thread& adder : adders) {
        adder.join();
    }
    drain();
    EXPECT_EQ(down, kAdders / 2 * kAdditions * 1.0);
    EXPECT_EQ(upOverhead, kAdders / 2 * kAdditions * 2.0);
}

// ---- The meter's thread ---------------------------------------------------------------------

// Passes fall kPassPhaseMs (700) into each interval of the real-time clock, after the capture
// process has written the second that ended; never two within half an interval.
TEST(RateMeterSchedule, PassesFallAtTheirPhaseOfTheRealTimeClock) {
    constexpr std::int64_t kSecond = 1'765'000'000'000; // a whole second, in ms
    constexpr std::int64_t kNone = INT64_MIN / 2;       // no pass yet
    struct Case {
        const char* name;
        std::int64_t now;
        std::int64_t last;
        std::uint32_t interval;
        std::int64_t wait;
    };
    const Case cases[] = {
        {"start early in a second", kSecond + 100, kNone, 1000, 600},
        {"start just before the phase", kSecond + 699, kNone, 1000, 1},
        {"start at the phase", kSecond + 700, kNone, 1000, 1000},
        {"start late in a second", kSecond + 900, kNone, 1000, 800},
        {"after a pass on time", kSecond + 700, kSecond + 700, 1000, 1000},
        {"after a pass a little late", kSecond + 705, kSecond + 700, 1000, 995},
        {"woken a little early", kSecond + 699, kSecond + 700, 1000, 1001},
        {"after a long stall", kSecond + 3'200, kSecond + 700, 1000, 500},
        {"one-millisecond interval", kSecond + 3, kSecond + 2, 1, 1},
        {"an hour's interval", kSecond + 100, kNone, 3'600'000,
         (3'600'000 - (kSecond + 100 - 700) % 3'600'000)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RateMeter::UntilNextPass(c.now, c.last, c.interval), c.wait) << c.name;
    }
}

TEST_F(RateMeterTest, StopDuringTheSleepDeliversNothing) {
    meter.SetInterval(3600 * 1000);
    meter.AddToCounters(true, 5000.0f, 40.0f);
    meter.StartThread();
    EXPECT_TRUE(meter.running);
    meter.Join(); // returns at all only because the sleep is cut short
    EXPECT_FALSE(meter.running);
    EXPECT_TRUE(TakeRecord().empty());
    EXPECT_EQ(meter.Pending().downBytes, 5000.0f) << "the partial interval is not taken either";
}

// A callback that holds the first pass inside its kind-0 delivery until released.
std::mutex gateLock; // guards gateEntered, gateOpen
std::condition_variable gateChanged;
bool gateEntered = false;
bool gateOpen = false;

void GatedRecord(std::int8_t kind, float first, float second) {
    if (kind == 0) {
        std::unique_lock<std::mutex> guard(gateLock);
        gateEntered = true;
        gateChanged.notify_all();
        gateChanged.wait(guard, [] { return gateOpen; });
    }
    Record(kind, first, second);
}

TEST(RateMeterThread, StopDuringACallbackFinishesThatPassAndNoMore) {
    TakeRecord();
    gateEntered = false;
    gateOpen = false;
    RateMeter meter(PerKind(&GatedRecord));
    meter.SetInterval(1);
    meter.AddToCounters(false, 700.0f, 28.0f);
    meter.StartThread();
    {
        std::unique_lock<std::mutex> guard(gateLock);
        gateChanged.wait(guard, [] { return gateEntered; });
    }
    std::thread stopper([&] { meter.Join(); });
    while (meter.running) {
        std::this_thread::yield();
    }
    {
        std::lock_guard<std::mutex> guard(gateLock);
        gateOpen = true;
    }
    gateChanged.notify_all();
    stopper.join();

    const std::vector<Delivery> delivered = TakeRecord();
    ASSERT_EQ(delivered.size(), 4u);
    EXPECT_EQ(delivered[0].kind, 0);
    EXPECT_EQ(delivered[0].second, 700.0f);
    EXPECT_EQ(delivered[1].kind, 2);
    EXPECT_EQ(delivered[2].kind, 1);
    EXPECT_EQ(delivered[3].kind, 3);
}

} // namespace

namespace {

// Real-time milliseconds of each kind-0 delivery (one per pass).
std::mutex passTimesLock; // guards passTimes
std::vector<std::int64_t> passTimes;

void TimedRecord(std::int8_t kind, float, float) {
    if (kind == 0) {
        std::lock_guard<std::mutex> guard(passTimesLock);
        passTimes.push_back(RealTimeMs());
    }
}

std::vector<std::int64_t> PassTimes() {
    std::lock_guard<std::mutex> guard(passTimesLock);
    return passTimes;
}

// Sleeps until `ms` of the real-time clock.
void SleepUntilMs(std::int64_t ms) {
    const std::int64_t now = RealTimeMs();
    if (ms > now) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms - now));
    }
}

} // namespace

TEST(RateMeterThread, WordThatItsSecondIsAccountedBringsThatPassForwardAndNoOther) {
    {
        std::lock_guard<std::mutex> guard(passTimesLock);
        passTimes.clear();
    }
    RateMeter meter(PerKind(&TimedRecord));
    meter.SetInterval(1000);
    meter.StartThread();
    // Early in a second s, long before its pass (s.700), which counts second s - 1.
    std::int64_t now = RealTimeMs();
    if (now % 1000 >= 150) {
        SleepUntilMs(now - now % 1000 + 1000 + 50);
    }
    const std::int64_t s = RealTimeMs() / 1000;
    const std::size_t before = PassTimes().size();

    // The word for another second (one already counted, one far ahead) changes nothing.
    meter.SecondAccounted(static_cast<std::uint32_t>(s - 2));
    meter.SecondAccounted(static_cast<std::uint32_t>(s + 100));
    SleepUntilMs(s * 1000 + 250);
    EXPECT_EQ(PassTimes().size(), before);

    // The word for s - 1: its pass runs at once.
    const std::int64_t told = RealTimeMs();
    meter.SecondAccounted(static_cast<std::uint32_t>(s - 1));
    SleepUntilMs(s * 1000 + 650);
    std::vector<std::int64_t> times = PassTimes();
    ASSERT_EQ(times.size(), before + 1) << "no pass on the word";
    EXPECT_GE(times.back(), told);
    EXPECT_LT(times.back(), s * 1000 + 650);

    // It stood for the pass at s.700: the next is s + 1's, at its time.
    SleepUntilMs((s + 1) * 1000 + 600);
    EXPECT_EQ(PassTimes().size(), before + 1) << "the early pass was run again at its time";
    SleepUntilMs((s + 1) * 1000 + 950);
    times = PassTimes();
    ASSERT_EQ(times.size(), before + 2);
    EXPECT_GE(times.back(), (s + 1) * 1000 + RateMeter::kPassPhaseMs);
    meter.Join();
}

TEST(RateMeterThread, GoesQuietAfterPassesOfZerosAndPassesAgainOnTraffic) {
    TakeRecord();
    RateMeter meter(PerKind(&Record));
    meter.SetInterval(1); // a pass every millisecond
    meter.StartThread();
    const auto deliveredWithin = [](std::size_t count, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> guard(recordLock);
                if (record.size() >= count) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    // Passes of zeros go on for kQuietPasses passes, then stop.
    ASSERT_TRUE(deliveredWithin(4 * RateMeter::kQuietPasses, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    TakeRecord();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(TakeRecord().empty()) << "passes went on without traffic";

    // Traffic wakes it: the next pass delivers its bytes.
    meter.AddToCounters(true, 5000.0f, 40.0f);
    meter.TrafficAccounted();
    ASSERT_TRUE(deliveredWithin(4, std::chrono::seconds(5))) << "no pass after traffic";
    const std::vector<Delivery> delivered = TakeRecord();
    EXPECT_EQ(delivered[0].kind, 0);
    EXPECT_EQ(delivered[0].first, 5000.0f);
    meter.Join();
}
