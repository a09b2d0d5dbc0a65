// End-to-end capture benchmark: a sender in a private namespace floods the metered address with
// minimum-size UDP datagrams as fast as it can; the capture program (ratewick-capture) captures
// them on the host's one capture socket and hands them through its record pipe to the host
// capture and the accounting, as the program runs them. The same flood is then captured by
// tcpdump -w /dev/null for comparison. Needs root (namespaces, packet sockets). Traffic stays
// inside the namespace pair.
//
//   capture_flood [seconds] [payload bytes] [phases] [sending threads]
//     defaults: 10 s; 18 bytes (46-byte datagrams, a minimum-size Ethernet frame); "rt" (the
//     capture program and the meter, then tcpdump; "c" is the host's capture socket read in
//     this process, split into wire datagrams as the capture program does, without records or
//     accounting; "n" floods with nobody capturing; "s" is the meter with 1,000 profiles that
//     are saved every second during the flood, "S" the same with the lock held through every
//     file's write, as a save that does not copy first would hold it).
//   CAPTURE_FLOOD_PPS=N paces each sender to N datagrams per second (default: as fast as it can).
//   CAPTURE_FLOOD_ATTRIBUTION=1 splits the accounting by application as well (FlowAttribution
//     with the real socket diagnostics), to compare its cost with the run without.
//   CAPTURE_FLOOD_NETWORK_PROFILE=1 adds a profile bound to the network of the metered interface,
//   which
//     counts the flood too, to compare its cost with the run without.
//   CAPTURE_FLOOD_NETWORKS=1 splits the host's traffic by network as well (NetworkDayCounts,
//     the metered interface on one network), to compare its cost with the run without.
//   CAPTURE_FLOOD_PROGRAM=path runs that capture program instead of this build's (another
//   build's, to compare the two on the same machine by turns).
//
// CPU time of "ratewick" is the capture process's (user + system) plus the windows' process's
// reading thread (HostCapture, where the accounting runs); each is shown too. When both
// ratewick and tcpdump ran, the last line compares them per datagram against the target: the
// two processes together at most 0.6 x tcpdump's CPU per datagram on the same flood. It reports
// the figures and never fails by them: the machine's other load moves them.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "apps/CgroupHierarchy.h"
#include "apps/FlowAttribution.h"
#include "apps/SystemFlowResolver.h"
#include "capture/AddressMonitor.h"
#include "capture/CaptureProcess.h"
#include "capture/HostCapture.h"
#include "capture/NetworkBinding.h"
#include "capture/ProfileAccounting.h"
#include "capture/RateMeter.h"
#include "capturer/CaptureSocket.h"
#include "nettotals/NetworkDayCounts.h"
#include "packets/WireSegments.h"
#include "storage/Profile.h"
#include "storage/ProfileFile.h"
#include "storage/ProfileStore.h"
#include "tests/capture/NetworkNamespaces.h"
#include "tests/capture/TestPackets.h"

namespace {

constexpr std::uint16_t kSinkPort = 9000;
constexpr std::uint16_t kSenderPort = 9001;

std::atomic<std::uint64_t> received{0};

// The capture socket alone, without records or accounting: counts the wire datagrams of the
// IPv4 frames to or from the metered address.
void OnFrameCountOnly(void* context, const CaptureSocket::Frame& frame) {
    if (!IsIpv4DatagramOf(frame.head, *static_cast<const std::uint32_t*>(context))) {
        return;
    }
    const WireSegments segments(frame.head, frame.length, frame.gsoType, frame.gsoSize);
    received.store(received.load(std::memory_order_relaxed) + segments.Count(),
                   std::memory_order_relaxed);
}

void OnRate(const RateSample&) {}

// The near namespace's count of IPv4 datagrams that reached the IP layer: every one of them
// passed the packet taps first.
std::uint64_t IpInReceives() {
    std::ifstream in("/proc/thread-self/net/snmp");
    std::string names;
    std::string values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Ip:", 0) != 0) {
            continue;
        }
        std::istringstream nameWords(names);
        std::istringstream valueWords(values);
        std::string name;
        std::string value;
        while (nameWords >> name && valueWords >> value) {
            if (name == "InReceives") {
                return std::stoull(value);
            }
        }
    }
    return 0;
}

// User and system CPU time of process `pid` so far (all its threads); 0 when it cannot be read.
double ProcessCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    // The command name (field 2) may hold blanks; the fields after it follow its ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0.0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields 3..13 come first; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 13 && fields >> field; ++i) {
    }
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ThreadCpuSeconds(std::thread& thread) {
    clockid_t clock = 0;
    timespec used{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &used) != 0) {
        return 0.0;
    }
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// Sending threads; each floods from its own far port. One by default.
int senders = 1;
// Datagrams per second per sender; 0 sends as fast as the kernel takes them.
long pacedRate = 0;

// Sends datagrams of `payload` bytes of 0xAA (so that none passes as TCP by accident) on the
// connected socket `fd` until `end`; returns how many the kernel accepted.
std::uint64_t SendUntil(int fd, std::size_t payload, std::chrono::steady_clock::time_point end) {
    std::vector<std::uint8_t> data(payload + 1, 0xAA);
    constexpr unsigned kBatch = 256;
    std::vector<iovec> vectors(kBatch, iovec{data.data(), payload});
    std::vector<mmsghdr> messages(kBatch);
    for (unsigned i = 0; i < kBatch; ++i) {
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    std::uint64_t sent = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        if (pacedRate > 0) {
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            if (static_cast<double>(sent) >= elapsed.count() * static_cast<double>(pacedRate)) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
        }
        const unsigned batch = pacedRate > 0 ? 8 : kBatch;
        const int n = sendmmsg(fd, messages.data(), batch, 0);
        if (n > 0) {
            sent += static_cast<std::uint64_t>(n);
        }
    }
    return sent;
}

// Floods near:9000 from the far end for `seconds`; returns the datagrams the kernel accepted.
std::uint64_t Flood(NetworkNamespaces& net, int seconds, std::size_t payload) {
    std::vector<int> sockets;
    for (int i = 0; i < senders; ++i) {
        const int fd = net.InFar([] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<std::uint16_t>(kSenderPort + i));
        inet_pton(AF_INET, NetworkNamespaces::kFarAddress, &local.sin_addr);
        sockaddr_in target = local;
        target.sin_port = htons(kSinkPort);
        inet_pton(AF_INET, NetworkNamespaces::kNearAddress, &target.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            std::perror("sender");
            std::exit(1);
        }
        sockets.push_back(fd);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::uint64_t> sent(sockets.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        threads.emplace_back([&, i] { sent[i] = SendUntil(sockets[i], payload, end); });
    }
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        threads[i].join();
        total += sent[i];
        close(sockets[i]);
    }
    return total;
}

struct Result {
    std::uint64_t sent = 0;
    std::uint64_t arrived = 0;
    std::uint64_t counted = 0;
    std::uint64_t kernelDrops = 0;
    double cpuSeconds = 0.0;
    double wallSeconds = 0.0;
    // Of ratewick's cpuSeconds: the capture program's, and the rest the windows' process's.
    double captureCpuSeconds = 0.0;

    double NsPerDatagram(double seconds) const {
        return counted > 0 ? seconds * 1e9 / static_cast<double>(counted) : 0.0;
    }
};

// The capture program's CPU per small datagram with the windows' process's, against tcpdump's
// on the same flood: the two processes together are to take at most this share of tcpdump's.
constexpr double kTargetShareOfTcpdump = 0.6;

void Print(const char* who, const Result& r) {
    std::printf("%-9s sent %10" PRIu64 "  arrived %10" PRIu64 " (%5.0f kpps)  counted %10" PRIu64
                "  lost %8" PRId64 "  kernel drops %8" PRIu64 "  CPU %6.3f s = %6.0f ns/datagram\n",
                who, r.sent, r.arrived, static_cast<double>(r.arrived) / r.wallSeconds / 1e3,
                r.counted, static_cast<std::int64_t>(r.arrived - r.counted), r.kernelDrops,
                r.cpuSeconds, r.NsPerDatagram(r.cpuSeconds));
}

void PrintRatewick(const char* who, const Result& r) {
    Print(who, r);
    std::printf("          capture program %6.0f ns/datagram, windows' process %6.0f ns/datagram\n",
                r.NsPerDatagram(r.captureCpuSeconds),
                r.NsPerDatagram(r.cpuSeconds - r.captureCpuSeconds));
}

const char* CaptureProgram() {
    const char* other = std::getenv("CAPTURE_FLOOD_PROGRAM");
    return other != nullptr && other[0] != '\0' ? other : RATEWICK_CAPTURE_PROGRAM;
}

enum class Saving { None, CopyThenWrite, LockThroughWrites };

// Saves `store` to a fresh directory every second until `stop`; prints how long the saves took.
void SaveEverySecond(ProfileStore& store, Saving saving, const std::atomic<bool>& stop) {
    char pattern[] = "/tmp/ratewick-flood-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return;
    }
    const std::string prefix = std::string(pattern) + "/";
    int saves = 0;
    double longest = 0.0;
    while (!stop.load()) {
        const auto start = std::chrono::steady_clock::now();
        if (saving == Saving::CopyThenWrite) {
            store.SaveProfiles(prefix);
        } else {
            store.Read([&prefix](const std::vector<Profile>& list) {
                for (const Profile& profile : list) {
                    WriteProfileFile(profile, prefix);
                }
            });
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        longest = std::max(longest, took.count());
        ++saves;
        for (int i = 0; i < 10 && !stop.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    std::printf("          %d saves of %zu profiles, the longest %.3f s\n", saves,
                store.profiles.size(), longest);
    std::string command = "rm -rf '" + std::string(pattern) + "'";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "could not remove %s\n", pattern);
    }
}

// The capture program and the host capture with the accounting, as the program runs them.
Result MeasureRatewick(NetworkNamespaces& net, int seconds, std::size_t payload,
                       Saving saving = Saving::None) {
    ProfileStore store;
    Profile all;
    all.SetName("Default");
    all.SetIp(NetworkNamespaces::kNearAddress);
    all.AddIpFilter("*.*.*.*", true);
    all.AddPortFilter(true, 0);
    store.profiles.push_back(all);
    if (saving != Saving::None) {
        // 999 more profiles that count nothing of the flood (another address, one port), each
        // with a year of daily totals to write.
        for (int i = 1; i < 1000; ++i) {
            Profile other;
            other.SetName("Profile " + std::to_string(i));
            other.SetIp("203.0.113.1");
            other.AddIpFilter("203.0.113.*", true);
            other.AddPortFilter(true, 443);
            YearHistory history;
            history.year = 2024;
            for (auto& month : history.cells) {
                for (auto& cell : month) {
                    cell = {1234567.0 + i, 7654.0};
                }
            }
            other.years.push_back(history);
            store.profiles.push_back(other);
        }
    }
    if (const char* bound = std::getenv("CAPTURE_FLOOD_NETWORK_PROFILE"); bound && *bound == '1') {
        Profile hotspot = all;
        hotspot.SetName("Hotspot");
        hotspot.SetIp("");
        hotspot.network = "nm/flood";
        store.profiles.push_back(hotspot);
        NetworkIdentity network;
        network.id = hotspot.network;
        network.ifindex = static_cast<std::int32_t>(if_nametoindex("rwk0"));
        NetworkBinding::Follow(store, std::span(&network, 1));
    }
    std::atomic<bool> stopSaving{false};
    std::thread saver;
    RateMeter meter(&OnRate);
    ProfileAccounting accounting(&store, meter);
    std::unique_ptr<FlowAttribution> attribution;
    if (const char* split = std::getenv("CAPTURE_FLOOD_ATTRIBUTION"); split && *split == '1') {
        attribution = std::make_unique<FlowAttribution>(
            std::make_unique<SystemFlowResolver>(CgroupHierarchy::FindMount(), ::getuid()));
        accounting.SetAttributionSink(attribution.get());
    }
    NetworkDayCounts networks;
    if (const char* split = std::getenv("CAPTURE_FLOOD_NETWORKS"); split && *split == '1') {
        networks.SetNetworks(
            {{static_cast<std::int32_t>(if_nametoindex("rwk0")), "nm/bench", "Bench"}});
        accounting.SetNetworkSink(&networks);
    }
    meter.SetInterval(1000);
    meter.StartThread();

    // Started from this thread, so the capture process lives in the near namespace.
    CaptureProcess process = CaptureProcess::StartProgram(CaptureProgram());
    if (const int status = process.ReadStatus(10000); status != 0) {
        std::fprintf(stderr, "capture process: %s\n", std::strerror(status));
        std::exit(1);
    }
    auto monitor = std::make_unique<AddressMonitor>();
    AddressMonitor::View view;
    if (!AddressMonitor::Read(view)) {
        std::fprintf(stderr, "netlink: cannot read the addresses\n");
        std::exit(1);
    }
    HostCapture host(process.RecordDescriptor(), std::move(monitor), std::move(view), accounting,
                     store);
    host.Start();

    Result result;
    const std::uint64_t before = IpInReceives();
    const double captureBefore = ProcessCpuSeconds(process.Pid());
    const double hostBefore = ThreadCpuSeconds(host.threadHandle);
    const auto start = std::chrono::steady_clock::now();
    if (saving != Saving::None) {
        saver = std::thread([&] { SaveEverySecond(store, saving, stopSaving); });
    }
    result.sent = Flood(net, seconds, payload);
    result.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.arrived = IpInReceives() - before;
    stopSaving = true;
    if (saver.joinable()) {
        saver.join();
    }
    // Let the ring and the pipe drain: until the count stops moving for longer than a second
    // and the capture process's flush point after it.
    std::uint64_t lastCount = ~0ull;
    for (;;) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(1000 + CaptureRecord::kFlushPhaseMs + 100));
        const std::uint64_t now = host.Datagrams();
        if (now == lastCount) {
            break;
        }
        lastCount = now;
    }
    result.captureCpuSeconds = ProcessCpuSeconds(process.Pid()) - captureBefore;
    result.cpuSeconds = result.captureCpuSeconds + ThreadCpuSeconds(host.threadHandle) - hostBefore;
    result.kernelDrops = host.KernelDrops();
    host.Stop();
    process.Stop();
    meter.Join();
    double down = 0.0;
    for (const YearHistory& year : store.profiles[0].years) {
        for (const auto& month : year.cells) {
            for (const YearHistory::Cell& cell : month) {
                down += cell.down;
            }
        }
    }
    result.counted = static_cast<std::uint64_t>(down) / (payload + 28);
    return result;
}

// The host's capture socket read in this process, each frame split into its wire datagrams as
// the capture program does: what capture costs before records, the pipe and the accounting.
Result MeasureSocket(NetworkNamespaces& net, int seconds, std::size_t payload) {
    int error = 0;
    std::unique_ptr<CaptureSocket> capture = CaptureSocket::OpenHost(error);
    if (capture == nullptr) {
        std::fprintf(stderr, "capture socket: %s\n", std::strerror(error));
        std::exit(1);
    }
    received = 0;
    std::uint32_t address = 0;
    inet_pton(AF_INET, NetworkNamespaces::kNearAddress, &address);
    std::thread reader([&] {
        while (capture->VisitBlock(&OnFrameCountOnly, &address, -1, -1) >= 0) {
        }
    });

    Result result;
    const std::uint64_t before = IpInReceives();
    const double cpuBefore = ThreadCpuSeconds(reader);
    const auto start = std::chrono::steady_clock::now();
    result.sent = Flood(net, seconds, payload);
    result.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.arrived = IpInReceives() - before;
    std::uint64_t lastCount = ~0ull;
    for (;;) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(CaptureSocket::kBlockTimeoutMs + 100));
        const std::uint64_t now = received.load();
        if (now == lastCount) {
            break;
        }
        lastCount = now;
    }
    result.cpuSeconds = ThreadCpuSeconds(reader) - cpuBefore;
    result.kernelDrops = capture->ReadStatistics().drops;
    capture->Close();
    reader.join();
    result.counted = received.load();
    return result;
}

// tcpdump -w /dev/null on the same flood, started in the near namespace.
Result MeasureTcpdump(NetworkNamespaces& net, int seconds, std::size_t payload) {
    int errors[2];
    if (pipe(errors) != 0) {
        std::exit(1);
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(errors[1], STDERR_FILENO);
        close(errors[0]);
        close(errors[1]);
        execlp("tcpdump", "tcpdump", "-i", "rwk0", "-n", "-B", "16384", "-w", "/dev/null", "host",
               NetworkNamespaces::kNearAddress, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(errors[1]);
    FILE* stream = fdopen(errors[0], "r");
    char line[512];
    std::string report;
    while (std::fgets(line, sizeof line, stream) != nullptr) {
        report += line;
        if (std::strstr(line, "listening on") != nullptr) {
            break;
        }
    }
    Result result;
    const std::uint64_t before = IpInReceives();
    const auto start = std::chrono::steady_clock::now();
    result.sent = Flood(net, seconds, payload);
    result.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.arrived = IpInReceives() - before;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    kill(child, SIGINT);
    while (std::fgets(line, sizeof line, stream) != nullptr) {
        report += line;
    }
    std::fclose(stream);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (std::getenv("CAPTURE_FLOOD_VERBOSE") != nullptr) {
        std::fputs(report.c_str(), stderr);
    }
    std::istringstream lines(report);
    std::string text;
    while (std::getline(lines, text)) {
        const std::uint64_t value = std::strtoull(text.c_str(), nullptr, 10);
        if (text.find(" packets captured") != std::string::npos) {
            result.counted = value;
        } else if (text.find(" packets dropped by kernel") != std::string::npos) {
            result.kernelDrops = value;
        }
    }
    return result;
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::size_t payload = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 18;
    senders = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
    if (const char* rate = std::getenv("CAPTURE_FLOOD_PPS")) {
        pacedRate = std::max(0L, std::atol(rate));
    }
    const std::string missing = NetworkNamespaces::MissingPrivilege();
    if (!missing.empty()) {
        std::fprintf(stderr, "%s\n", missing.c_str());
        return 2;
    }
    NetworkNamespaces net;
    std::string why;
    if (!net.Create(why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    // A sink, so that the flood raises no ICMP errors; its queue overflows, after the capture.
    const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kSinkPort);
    inet_pton(AF_INET, NetworkNamespaces::kNearAddress, &local.sin_addr);
    bind(sink, reinterpret_cast<sockaddr*>(&local), sizeof local);

    std::printf("flood: %d s of %zu-byte UDP datagrams from %d sender(s), %u cores; ring %u x %u "
                "KiB\n",
                seconds, payload + 28, senders, std::thread::hardware_concurrency(),
                CaptureSocket::kBlockCount, CaptureSocket::kBlockSize / 1024);
    // Phases in the order given by the third argument: r = ratewick, t = tcpdump, n = nobody
    // capturing (the sender's own top rate).
    const std::string phases = argc > 3 ? argv[3] : "rt";
    if (std::getenv("CAPTURE_FLOOD_PROGRAM") != nullptr) {
        std::printf("capture program: %s\n", CaptureProgram());
    }
    Result ratewick;
    Result tcpdump;
    for (const char phase : phases) {
        if (phase == 'r') {
            ratewick = MeasureRatewick(net, seconds, payload);
            PrintRatewick("ratewick", ratewick);
        } else if (phase == 's') {
            PrintRatewick("saving", MeasureRatewick(net, seconds, payload, Saving::CopyThenWrite));
        } else if (phase == 'S') {
            PrintRatewick("locked",
                          MeasureRatewick(net, seconds, payload, Saving::LockThroughWrites));
        } else if (phase == 'c') {
            Print("socket", MeasureSocket(net, seconds, payload));
        } else if (phase == 't') {
            tcpdump = MeasureTcpdump(net, seconds, payload);
            Print("tcpdump", tcpdump);
        } else if (phase == 'n') {
            Result idle;
            const std::uint64_t before = IpInReceives();
            const auto start = std::chrono::steady_clock::now();
            idle.sent = Flood(net, seconds, payload);
            idle.wallSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            idle.arrived = IpInReceives() - before;
            Print("none", idle);
        }
    }
    if (ratewick.counted > 0 && tcpdump.counted > 0) {
        const double both = ratewick.NsPerDatagram(ratewick.cpuSeconds);
        const double theirs = tcpdump.NsPerDatagram(tcpdump.cpuSeconds);
        const double share = both / theirs;
        std::printf("per datagram: ratewick (both processes) %.0f ns, tcpdump %.0f ns: %.2f x "
                    "tcpdump's, target at most %.2f x (%s)\n",
                    both, theirs, share, kTargetShareOfTcpdump,
                    share <= kTargetShareOfTcpdump ? "met" : "not met");
    }
    close(sink);
    return 0;
}
