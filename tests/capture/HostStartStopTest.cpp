// Starting and stopping the host capture, and the capture process's failures and end.

#include "tests/capture/HostCaptureFixture.h"

namespace {

using namespace hostcapture;
using namespace std::chrono_literals;

// ---- start and stop ----------------------------------------------------------------------

TEST_F(HostCaptureTest, StopWhenIdleBlockedOrBusy) {
    Add(MakeProfile("Default", kNear, "*.*.*.*", 0));
    {
        HostCapture never(-1, nullptr, {}, accounting, store);
        ReturnsPromptly([&] { never.Stop(); }, "Stop of a capture never started");
        EXPECT_FALSE(never.running);
    }

    StartHost();
    std::this_thread::sleep_for(50ms); // no traffic: the reading thread waits in the kernel
    ReturnsPromptly([&] { host->Stop(); }, "Stop of a blocked capture");
    EXPECT_FALSE(host->running);
    host->Stop();
    process.Stop();

    // Busy: datagrams keep arriving while both ends stop.
    StartHost();
    std::atomic<bool> flooding{true};
    const Fd far7001 = net.InFar([] { return BoundSocket(SOCK_DGRAM, kFar, 7001); });
    const Fd near7000 = BoundSocket(SOCK_DGRAM, kNear, 7000);
    std::thread flood([&] {
        const std::vector<std::uint8_t> data(64, 0xAA);
        const sockaddr_in target = Endpoint(kNear, 7000);
        while (flooding) {
            sendto(far7001.get(), data.data(), data.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&target), sizeof target);
        }
    });
    EXPECT_TRUE(WaitUntil([&] { return host->Datagrams() > 1000; }));
    ReturnsPromptly([&] { host->Stop(); }, "Stop of a busy capture");
    ReturnsPromptly([&] { process.Stop(); }, "Stop of a busy capture process");
    flooding = false;
    flood.join();
    EXPECT_FALSE(host->running);
    EXPECT_EQ(process.RecordDescriptor(), -1);
}

// Starting a started capture, or one stopped before, leaves one reader: each datagram counts
// once.
TEST_F(HostCaptureTest, RestartCountsEachDatagramOnce) {
    Add(MakeProfile("Default", kNear, "*.*.*.*", 0));
    StartHost();
    ReturnsPromptly([&] { host->Start(); }, "Start of a started capture");
    EXPECT_TRUE(host->running);
    const Fd near7000 = BoundSocket(SOCK_DGRAM, kNear, 7000);
    const Fd far7001 = net.InFar([] { return BoundSocket(SOCK_DGRAM, kFar, 7001); });
    SendUdp(far7001, kNear, 7000, 100, 3);
    WaitDelivered(3);
    host->Stop();
    host->Start();
    EXPECT_TRUE(host->running);
    SendUdp(far7001, kNear, 7000, 100, 2);
    ExpectDelivered(3 + 2);
    ExpectCounters(5 * 128, 0, 5 * 28, 0);
    ExpectDayTotals(0, 5 * 128, 0);
}

// The capture's open fails in the capture process; the windows' process learns the errno of
// the failing call. Each case runs in a child process, since dropping the privilege cannot be
// undone; the child exits with the status it read.
TEST_F(HostCaptureTest, StartFailsWithTheErrorOfTheFailedCall) {
    struct Failure {
        const char* name;
        const char* program;
        bool withoutPrivilege;
        int status;
    };
    const Failure failures[] = {
        {"missing program", "/nonexistent/ratewick-capture", false, ENOENT},
        {"no CAP_NET_RAW", RATEWICK_CAPTURE_PROGRAM, true, EPERM}, // socket(AF_PACKET)
    };
    for (const Failure& failure : failures) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (failure.withoutPrivilege && !CapturePrivilege::DropCapabilities()) {
                _exit(100);
            }
            CaptureProcess started = CaptureProcess::StartProgram(failure.program);
            const int status = started.ReadStatus(10000);
            _exit(status == started.ReadStatus(0) ? status : 101);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << failure.name;
        EXPECT_EQ(WEXITSTATUS(status), failure.status) << failure.name;
    }
}

// After the capability drop the socket opened before it still captures, and nothing new can be
// opened: the capture program's start-up. The drop cannot be undone, so it runs in a child
// process; each failed check exits with its own code.
TEST_F(HostCaptureTest, CapabilityDropKeepsOpenedSocketsAndRefusesNewOnes) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int code = [] {
            int error = 0;
            std::unique_ptr<CaptureSocket> kept = CaptureSocket::OpenHost(error);
            if (kept == nullptr) {
                return 10;
            }
            if (!CapturePrivilege::DropCapabilities() || CapturePrivilege::CanCapture()) {
                return 11;
            }
            if (CaptureSocket::OpenHost(error) != nullptr || error != EPERM) {
                return 12;
            }
            const Fd self = BoundSocket(SOCK_DGRAM, kNear, 7000);
            SendUdp(self, kNear, 7000, 100, 2);
            std::uint32_t seen = 0;
            const auto count = [](void* context, const CaptureSocket::Frame& frame) {
                if (frame.length == 128 && frame.head.size() >= 20 && frame.head[9] == 17) {
                    ++*static_cast<std::uint32_t*>(context);
                }
            };
            for (int i = 0; i < 20 && seen < 2; ++i) {
                if (kept->VisitBlock(count, &seen, -1, 500) < 0) {
                    return 13;
                }
            }
            if (seen != 2) {
                return 14;
            }
            if (!kept->Close() || kept->Close() || errno != EBADF) {
                return 15;
            }
            if (kept->VisitBlock(count, &seen, -1, 0) != -1 || errno != EBADF) {
                return 16;
            }
            return 0;
        }();
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check in the child, see the codes above";
}

// The windows' process is told once when the capture process dies; counting stops, nothing
// else breaks.
TEST_F(HostCaptureTest, CaptureProcessDeathIsReportedOnce) {
    Add(MakeProfile("Default", kNear, "*.*.*.*", 0));
    StartHost();
    ASSERT_EQ(kill(process.Pid(), SIGKILL), 0);
    EXPECT_TRUE(WaitUntil([&] { return host->Ended(); }));
    Settle();
    EXPECT_EQ(endedCalls.load(), 1);
    host->Stop();
}

// An idle capture process says it runs, so an idle network is not taken for a stall; a
// stalled one (stopped here) is reported once, and its return once. About 13 s.
TEST_F(HostCaptureTest, StalledCaptureIsToldFromAnIdleNetwork) {
    Add(MakeProfile("Default", kNear, "*.*.*.*", 0));
    StartHost();
    std::this_thread::sleep_for(std::chrono::milliseconds(CaptureRecord::kSilentAfterMs + 500));
    EXPECT_EQ(silences.load(), 0) << "an idle capture was taken for a stalled one";
    ASSERT_EQ(kill(process.Pid(), SIGSTOP), 0);
    EXPECT_TRUE(WaitUntil([&] { return silences.load() > 0; }));
    ASSERT_EQ(kill(process.Pid(), SIGCONT), 0);
    EXPECT_TRUE(WaitUntil([&] { return resumes.load() > 0; }));
    EXPECT_EQ(silences.load(), 1);
    EXPECT_EQ(resumes.load(), 1);
    EXPECT_EQ(endedCalls.load(), 0);
    host->Stop();
}

// A capture fed by hand through a pipe, as the capture process would feed it.
class HandFedCapture {
  public:
    HandFedCapture() {
        host = std::make_unique<HostCapture>(readEnd.get(), nullptr, AddressMonitor::View{},
                                             accounting, store);
        host->SetEndedCallback([](void* c) { ++static_cast<HandFedCapture*>(c)->ended; }, this);
        host->SetLossCallback([](void* c, bool afterStall) {
            auto* self = static_cast<HandFedCapture*>(c);
            ++self->losses;
            self->stallLosses += afterStall ? 1 : 0;
        });
        host->Start();
    }
    ~HandFedCapture() { host->Stop(); }

    // A statistics record telling `drops` frames dropped by the kernel so far.
    void SendDrops(std::uint32_t drops) {
        CaptureRecord record;
        record.kind = CaptureRecord::Kind::Statistics;
        record.length = drops;
        std::array<std::uint8_t, CaptureRecord::kMaxSize> bytes{};
        const std::size_t size = record.Encode(bytes);
        ASSERT_EQ(write(writeEnd.get(), bytes.data(), size), static_cast<ssize_t>(size));
    }

    static std::array<int, 2> Pipe() {
        int ends[2] = {-1, -1};
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        return {ends[0], ends[1]};
    }

    const std::array<int, 2> ends = Pipe();
    Fd readEnd{ends[0]};
    Fd writeEnd{ends[1]};
    ProfileStore store;
    RateMeter meter;
    ProfileAccounting accounting{&store, meter};
    std::unique_ptr<HostCapture> host;
    std::atomic<int> ended{0};
    std::atomic<int> losses{0};
    std::atomic<int> stallLosses{0};
};

// A loss report reaches the owner once, and a stream that is not records ends the capture like
// the process's death does.
TEST(HostCaptureStream, ReportsKernelLossOnceAndEndsOnACorruptStream) {
    HandFedCapture fed;
    fed.SendDrops(0);
    fed.SendDrops(3);
    fed.SendDrops(7);
    EXPECT_TRUE(WaitUntil([&] { return fed.host->KernelDrops() == 7; }));
    EXPECT_EQ(fed.losses.load(), 1);
    EXPECT_EQ(fed.stallLosses.load(), 0) << "no stall came before this loss";
    EXPECT_EQ(fed.ended.load(), 0);

    const std::uint8_t garbage[CaptureRecord::kHeaderSize] = {0xff, 0xff};
    ASSERT_EQ(write(fed.writeEnd.get(), garbage, sizeof garbage),
              static_cast<ssize_t>(sizeof garbage));
    EXPECT_TRUE(WaitUntil([&] { return fed.host->Ended(); }));
    EXPECT_EQ(fed.ended.load(), 1);
}

// Frames the kernel dropped while the capture process was stalled (its ring full while it did
// not read) are the stall's loss, which the user is told as such. About 6 s.
TEST(HostCaptureStream, LossReportedAsTheStallEndsIsTheStalls) {
    HandFedCapture fed;
    std::this_thread::sleep_for(std::chrono::milliseconds(CaptureRecord::kSilentAfterMs + 500));
    fed.SendDrops(4);
    EXPECT_TRUE(WaitUntil([&] { return fed.losses.load() == 1; }));
    EXPECT_EQ(fed.stallLosses.load(), 1);
}

} // namespace
