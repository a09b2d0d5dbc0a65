// Traffic counts by what held when it was captured, although its records reach the windows'
// process a little later: the addresses the host held then, and a capture program that dies
// soon after does not take it along.

#include "packets/RealTime.h"
#include "tests/capture/HostCaptureFixture.h"

namespace {

using namespace hostcapture;
using namespace std::chrono_literals;

constexpr const char* kLeased = "198.18.0.9";

// Sends `count` datagrams of `payload` bytes from the far end to `to`, port 7000, in chunks
// small enough for the veth's backlog, and returns once the last has left.
void Burst(NetworkNamespaces& net, const Fd& far, const char* to, std::size_t payload, int count) {
    net.InFar([&] {
        for (int sent = 0; sent < count; sent += 100) {
            SendUdp(far, to, 7000, payload, std::min(100, count - sent));
            std::this_thread::sleep_for(1ms);
        }
    });
}

// Waits until the real-time clock is `intoMs` milliseconds into a second.
void WaitUntilInto(std::int64_t intoMs) {
    const std::int64_t now = RealTimeMs();
    const std::int64_t wait = ((intoMs - now % 1000) + 1000) % 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
}

class AddressGoneTest : public HostCaptureTest,
                        public ::testing::WithParamInterface<std::chrono::milliseconds> {};

// 500 datagrams of 48 bytes to an address removed 0.1 or 0.5 s later: their records reach the
// windows' process after the change, yet every byte counts for the address's profile. The burst
// starts late in a second, so that with the longer gap the change falls in the next one.
TEST_P(AddressGoneTest, TrafficJustBeforeItsAddressGoesAwayCounts) {
    ASSERT_TRUE(NetworkNamespaces::Run(std::string("ip addr add ") + kLeased + "/32 dev rwk0"));
    Add(MakeProfile("Lease", kLeased, "*.*.*.*", 0));
    Add(MakeProfile("Everything", "*", "*.*.*.*", 0));
    const Fd far7001 = net.InFar([] { return BoundSocket(SOCK_DGRAM, kFar, 7001); });
    const Fd near7000 = BoundSocket(SOCK_DGRAM, kLeased, 7000);
    StartHost();
    // The far end learns the address's link-layer address first, so no datagram waits for it.
    Burst(net, far7001, kLeased, 20, 1);
    WaitDelivered(1);

    WaitUntilInto(700);
    Burst(net, far7001, kLeased, 20, 500);
    std::this_thread::sleep_for(GetParam());
    ASSERT_TRUE(NetworkNamespaces::Run(std::string("ip addr del ") + kLeased + "/32 dev rwk0"));
    constexpr double kBytes = 501 * 48.0;
    EXPECT_TRUE(WaitUntil([&] { return DayTotals(0).down >= kBytes; }, 5s));
    EXPECT_TRUE(ListenersBecome("198.18.0.1 "));
    Settle();
    host->Stop();
    ExpectDayTotals(0, kBytes, 0.0);
    ExpectDayTotals(1, kBytes, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Gaps, AddressGoneTest, ::testing::Values(100ms, 500ms),
                         [](const auto& info) {
                             return std::to_string(info.param.count()) + "ms";
                         });

// A capture program killed 0.6 s after a burst of 64,000 bytes: the burst was handed over
// before, and counts. The burst starts just after the turn of a second, the worst case for a
// capture that would hand a second's records over only after that second.
TEST_F(HostCaptureTest, TrafficCapturedHalfASecondBeforeACrashCounts) {
    Add(MakeProfile("Default", kNear, "*.*.*.*", 0));
    const Fd far7001 = net.InFar([] { return BoundSocket(SOCK_DGRAM, kFar, 7001); });
    const Fd near7000 = BoundSocket(SOCK_DGRAM, kNear, 7000);
    StartHost();
    Burst(net, far7001, kNear, 20, 1);
    WaitDelivered(1);

    WaitUntilInto(20);
    Burst(net, far7001, kNear, 1252, 50); // 50 datagrams of 1280 bytes
    std::this_thread::sleep_for(600ms);
    ASSERT_EQ(kill(process.Pid(), SIGKILL), 0);
    EXPECT_TRUE(WaitUntil([&] { return host->Ended(); }));
    host->Stop();
    ExpectDayTotals(0, 48.0 + 64000.0, 0.0);
}

} // namespace
