#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <set>
#include <span>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "capturer/SyscallFilter.h"
#include "packets/CaptureRecord.h"

namespace {

// A UDP socket connected to the discard port of loopback; -1 on failure.
int ConnectedUdp() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything `fd` yields until its end.
std::string ReadToEnd(int fd) {
    std::string all;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return all;
        }
        all.append(chunk, static_cast<std::size_t>(got));
    }
}

// Ends a filtered child by the system call alone: a sanitizer runtime's _exit would make calls
// of its own first. Not [[noreturn]], since ASan precedes every call of such a function with
// one of its own (sigaltstack); the caller follows it with an _exit that is never reached.
void End(int code) {
    syscall(SYS_exit_group, code);
}

// Raw system calls, so that neither the C library nor a sanitizer runtime picks another call.
// `udp` is a connected UDP socket opened before the filter.
struct Forbidden {
    const char* name;
    void (*call)(int udp);
};

const Forbidden kForbidden[] = {
    {"nothing forbidden", nullptr},
    {"sendto", [](int udp) { syscall(SYS_sendto, udp, "x", 1, 0, nullptr, 0); }},
    {"sendmsg",
     [](int udp) {
         msghdr message{};
         syscall(SYS_sendmsg, udp, &message, 0);
     }},
    // A write on a socket sends as sendto does; only standard output and error may be written.
    {"write on a socket", [](int udp) { syscall(SYS_write, udp, "x", 1); }},
    {"writev on a socket",
     [](int udp) {
         iovec one{const_cast<char*>("x"), 1};
         syscall(SYS_writev, udp, &one, 1);
     }},
    {"socket", [](int) { syscall(SYS_socket, AF_PACKET, SOCK_RAW, 0); }},
    {"setsockopt",
     [](int udp) {
         const int one = 1;
         syscall(SYS_setsockopt, udp, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
     }},
    {"ioctl",
     [](int udp) {
         ifreq request{};
         std::strcpy(request.ifr_name, "lo");
         syscall(SYS_ioctl, udp, SIOCGIFFLAGS, &request);
     }},
    {"connect", [](int udp) { syscall(SYS_connect, udp, nullptr, 0); }},
    {"openat", [](int) { syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY); }},
    {"execve",
     [](int) {
         char* const argv[] = {nullptr};
         syscall(SYS_execve, "/bin/true", argv, argv);
     }},
    {"mmap executable",
     [](int) {
         syscall(SYS_mmap, nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                 0);
     }},
    {"mprotect to executable",
     [](int) {
         const long page =
             syscall(SYS_mmap, nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         syscall(SYS_mprotect, page, 4096, PROT_READ | PROT_EXEC);
     }},
#if defined(__x86_64__)
    // The x32 numbering of write, with an allowed descriptor.
    {"x32 write", [](int) { syscall(__X32_SYSCALL_BIT | SYS_write, STDOUT_FILENO, "x", 1); }},
#endif
};

// In a child whose standard output is a pipe: installs the filter, makes the calls the capture
// loop makes, writes "ok" and then makes the forbidden call. The child must die of SIGSYS
// right there, after a whole "ok"; without a forbidden call it ends normally.
TEST(SyscallFilterTest, AllowsTheCaptureLoopsCallsAndKillsOnAnyOther) {
    for (const Forbidden& forbidden : kForbidden) {
        SCOPED_TRACE(forbidden.name);
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int udp = ConnectedUdp();
            if (udp < 0 || dup2(out[1], STDOUT_FILENO) != STDOUT_FILENO) {
                _exit(10);
            }
            if (!SyscallFilter::Install()) {
                _exit(11);
            }
            pollfd waits[2] = {{udp, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
            timespec now{};
            int pending = 0;
            socklen_t length = sizeof pending;
            const long page = syscall(SYS_mmap, nullptr, 1 << 20, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            const bool allowed =
                syscall(SYS_poll, waits, 2, 0) >= 0 &&
                syscall(SYS_clock_gettime, CLOCK_REALTIME, &now) == 0 &&
                syscall(SYS_getsockopt, udp, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 &&
                page != -1 && syscall(SYS_munmap, page, 1 << 20) == 0 &&
                syscall(SYS_write, STDERR_FILENO, "", 0) == 0 &&
                syscall(SYS_writev, STDERR_FILENO, nullptr, 0) == 0;
            if (!allowed) {
                End(12);
                _exit(12);
            }
            if (syscall(SYS_write, STDOUT_FILENO, "ok", 2) != 2) {
                End(13);
                _exit(13);
            }
            if (forbidden.call != nullptr) {
                forbidden.call(udp);
                End(14);
                _exit(14);
            }
            End(0);
            _exit(0);
        }
        close(out[1]);
        const std::string written = ReadToEnd(out[0]);
        close(out[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(written, "ok");
        if (forbidden.call == nullptr) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "status " << status;
        }
    }
}

// The filter kills on a foreign architecture and on the x32 numbering before it looks at any
// number, and ends in a kill: a program that allowed by default would pass the table above
// only for the calls it lists.
TEST(SyscallFilterTest, ProgramChecksTheArchitectureFirstAndKillsByDefault) {
    const std::vector<sock_filter> program = SyscallFilter::Program();
    ASSERT_GE(program.size(), 4u);
    EXPECT_EQ(program[0].code, BPF_LD | BPF_W | BPF_ABS);
    EXPECT_EQ(program[0].k, offsetof(seccomp_data, arch));
    EXPECT_EQ(program[2].code, BPF_RET | BPF_K);
    EXPECT_EQ(program[2].k, SECCOMP_RET_KILL_PROCESS);
    EXPECT_EQ(program.back().code, BPF_RET | BPF_K);
    EXPECT_EQ(program.back().k, SECCOMP_RET_KILL_PROCESS);
}

// ---- the real capture program ----------------------------------------------------------

// Brings up loopback in the calling process's network namespace.
bool LoopbackUp() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0) {
        close(fd);
    }
    return up;
}

// Starts the capture program in a network namespace of its own with loopback up (its MTU set
// to `mtu` when not 0), standard output the write end of `out`, and an empty environment;
// standard input and error closed when `closeInputAndError`. Returns its pid; the caller closes
// out[1].
pid_t StartCaptureProgram(const int (&out)[2], int mtu = 0, bool closeInputAndError = false) {
    const pid_t child = fork();
    if (child != 0) {
        return child;
    }
    if (unshare(CLONE_NEWNET) != 0 || !LoopbackUp() ||
        dup2(out[1], STDOUT_FILENO) != STDOUT_FILENO) {
        _exit(120);
    }
    if (closeInputAndError) {
        close(STDIN_FILENO);
        close(STDERR_FILENO);
    }
    if (mtu != 0) {
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        request.ifr_mtu = mtu;
        const int in = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (in < 0 || ioctl(in, SIOCSIFMTU, &request) != 0) {
            _exit(122);
        }
    }
    char* const argv[] = {const_cast<char*>(RATEWICK_CAPTURE_PROGRAM), nullptr};
    char* const envp[] = {nullptr};
    execve(RATEWICK_CAPTURE_PROGRAM, argv, envp);
    _exit(121);
}

// Runs `traffic` on a thread that has joined the network namespace of `pid`.
template <typename Traffic> bool InNamespaceOf(pid_t pid, Traffic traffic) {
    bool done = false;
    std::thread([&] {
        const int ns =
            open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) {
            done = traffic();
        }
        if (ns >= 0) {
            close(ns);
        }
    }).join();
    return done;
}

// A UDP socket in the network namespace of `pid`, connected to its loopback's discard port;
// -1 on failure.
int UdpSocketIn(pid_t pid) {
    int made = -1;
    InNamespaceOf(pid, [&] {
        made = ConnectedUdp();
        return made >= 0;
    });
    return made;
}

std::string StatusLine(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0) {
            return line;
        }
    }
    return {};
}

// Descriptor number -> what it refers to (readlink of /proc/PID/fd/N).
std::vector<std::pair<int, std::string>> Descriptors(pid_t pid) {
    std::vector<std::pair<int, std::string>> found;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) {
        return found;
    }
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char target[256] = {};
        const ssize_t size =
            readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        found.emplace_back(std::atoi(entry->d_name),
                           std::string(target, size > 0 ? static_cast<std::size_t>(size) : 0));
    }
    closedir(listing);
    return found;
}

// Reads from `fd` into `into` until it holds at least `size` bytes; false after `timeoutMs`
// without new bytes, or at the end.
bool ReadAtLeast(int fd, std::string& into, std::size_t size, int timeoutMs) {
    while (into.size() < size) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, timeoutMs) <= 0) {
            return false;
        }
        char chunk[4096];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            return false;
        }
        into.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

// Every record of `stream`, in order; their bytes borrow the stream's. False when the stream is
// corrupt (a record that does not decode); a record cut off at the end is left out.
bool DecodeStream(const std::string& stream, std::vector<CaptureRecord>& records) {
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(stream.data()),
                                       stream.size());
    for (;;) {
        CaptureRecord record;
        const std::ptrdiff_t used = CaptureRecord::Decode(rest, record);
        if (used < 0) {
            return false;
        }
        if (used == 0) {
            return true;
        }
        records.push_back(record);
        rest = rest.subspan(static_cast<std::size_t>(used));
    }
}

// The capture program, started in a network namespace of its own with a descriptor the test
// leaks to it and standard input and error closed, captures under the filter: after its status
// record it runs with seccomp in filter mode and no_new_privs, holds no descriptor it inherited,
// has /dev/null on standard input and error (its packet socket, opened at the lowest free
// number, would otherwise be standard error, which the filter lets it write to), writes the
// records of the traffic it sees and ends normally with its reader (not by SIGSYS).
TEST(CaptureProgramTest, RunsFilteredWithoutInheritedDescriptors) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the capture program needs CAP_NET_RAW and a network namespace";
    }
    // Not close-on-exec, at a number the program would never take itself.
    const int opened = open("/dev/null", O_RDONLY);
    const int leaked = fcntl(opened, F_DUPFD, 40);
    close(opened);
    ASSERT_GE(leaked, 40);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t child = StartCaptureProgram(out, 0, true);
    ASSERT_GE(child, 0);
    close(out[1]);
    close(leaked);

    std::string stream;
    ASSERT_TRUE(ReadAtLeast(out[0], stream, CaptureRecord::kHeaderSize, 10000));
    CaptureRecord status;
    ASSERT_GT(
        CaptureRecord::Decode(
            std::span(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()), status),
        0);
    EXPECT_EQ(status.kind, CaptureRecord::Kind::Status);
    EXPECT_EQ(status.length, 0u) << "the capture program cannot capture";

    // The filter is installed right after the status record is written. Sanitizer builds run
    // the program without it.
    std::string seccomp;
    for (int attempt = 0; attempt < 100 && seccomp != "Seccomp:\t2"; ++attempt) {
        seccomp = StatusLine(child, "Seccomp");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
#ifndef RATEWICK_NO_SYSCALL_FILTER
    EXPECT_EQ(seccomp, "Seccomp:\t2");
#endif
    EXPECT_EQ(StatusLine(child, "NoNewPrivs"), "NoNewPrivs:\t1");
    int devNull = 0;
    for (const auto& [fd, target] : Descriptors(child)) {
        if (fd > STDERR_FILENO) {
            EXPECT_TRUE(target.rfind("socket:", 0) == 0 || target == "anon_inode:[eventfd]")
                << "descriptor " << fd << " -> " << target;
        } else if (fd != STDOUT_FILENO) {
            EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
            devNull += target == "/dev/null" ? 1 : 0;
        }
    }
    EXPECT_EQ(devNull, 2) << "standard input and error are not both open";

    // Frames go through the filtered loop into records.
    const int udp = UdpSocketIn(child);
    ASSERT_GE(udp, 0);
    for (int i = 0; i < 20; ++i) {
        send(udp, "ratewick", 8, 0);
    }
    close(udp);
    const std::size_t statusSize = stream.size();
    EXPECT_TRUE(ReadAtLeast(out[0], stream, statusSize + CaptureRecord::kHeaderSize, 5000))
        << "no record of the traffic";

    // The reader's end, which the program sees at once in its wait.
    close(out[0]);
    int exit = 0;
    ASSERT_EQ(waitpid(child, &exit, 0), child);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << "status " << exit;
}

// Sends `payload` from a new socket of `family` and `type` to `to` on loopback; for UDP with
// fragmentation allowed, so that a payload longer than the MTU leaves as fragments.
bool SendOnLoopback(int family, int type, const sockaddr* to, socklen_t size,
                    const std::string& payload) {
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    if (family == AF_INET && type == SOCK_DGRAM) {
        const int dont = IP_PMTUDISC_DONT;
        setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof dont);
    }
    const bool sent = connect(fd, to, size) == 0 && send(fd, payload.data(), payload.size(), 0) ==
                                                        static_cast<ssize_t>(payload.size());
    close(fd);
    return sent;
}

// The capture program sends headers only: datagrams, IPv4 fragments, a TCP stream and IPv6
// datagrams whose payload is a marker pass through it; neither the marker nor an IP
// identification, a TCP sequence or acknowledgement number or an IPv6 flow label reaches the
// stream. It then ends promptly on the program's request (SIGUSR1) while idle, with everything
// it held written.
TEST(CaptureProgramTest, SendsHeadersOnlyAndEndsOnRequest) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the capture program needs CAP_NET_RAW and a network namespace";
    }
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // An Ethernet-sized MTU, so that long datagrams leave as fragments.
    const pid_t child = StartCaptureProgram(out, 1500);
    ASSERT_GE(child, 0);
    close(out[1]);
    std::string stream;
    ASSERT_TRUE(ReadAtLeast(out[0], stream, CaptureRecord::kHeaderSize, 10000));

    std::string marker;
    for (int i = 0; i < 600; ++i) {
        marker += "RWKMARK!";
    }
    const bool sent = InNamespaceOf(child, [&] {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(9);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(9);
        v6.sin6_addr = in6addr_loopback;
        const auto* to4 = reinterpret_cast<const sockaddr*>(&v4);
        const auto* to6 = reinterpret_cast<const sockaddr*>(&v6);
        bool ok = true;
        for (int i = 0; i < 5; ++i) {
            ok = ok && SendOnLoopback(AF_INET, SOCK_DGRAM, to4, sizeof v4, marker.substr(0, 64));
            ok = ok && SendOnLoopback(AF_INET, SOCK_DGRAM, to4, sizeof v4, marker);
            ok = ok && SendOnLoopback(AF_INET6, SOCK_DGRAM, to6, sizeof v6, marker.substr(0, 64));
        }
        // A TCP stream to a listener of the test's own.
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t size = sizeof v4;
        v4.sin_port = 0;
        ok = ok && listener >= 0 && bind(listener, to4, sizeof v4) == 0 &&
             listen(listener, 1) == 0 &&
             getsockname(listener, reinterpret_cast<sockaddr*>(&v4), &size) == 0 &&
             SendOnLoopback(AF_INET, SOCK_STREAM, to4, sizeof v4, marker);
        if (listener >= 0) {
            close(listener);
        }
        return ok;
    });
    ASSERT_TRUE(sent);

    ASSERT_EQ(kill(child, SIGUSR1), 0);
    // Everything until the program's end, which must come within the ring's hand-over time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd wait{out[0], POLLIN, 0};
        if (poll(&wait, 1, 100) > 0) {
            char chunk[4096];
            const ssize_t got = read(out[0], chunk, sizeof chunk);
            ended = got <= 0;
            if (got > 0) {
                stream.append(chunk, static_cast<std::size_t>(got));
            }
        }
    }
    if (!ended) {
        kill(child, SIGKILL);
    }
    close(out[0]);
    int exit = 0;
    ASSERT_EQ(waitpid(child, &exit, 0), child);
    ASSERT_TRUE(ended) << "the program did not end on its request";
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << "status " << exit;

    for (std::size_t rotation = 0; rotation < 8; ++rotation) {
        const std::string piece = marker.substr(rotation, 8);
        EXPECT_EQ(stream.find(piece), std::string::npos) << "payload crossed: " << piece;
    }
    std::vector<CaptureRecord> records;
    ASSERT_TRUE(DecodeStream(stream, records)) << "corrupt stream";
    int frames = 0;
    bool fragments = false;
    for (const CaptureRecord& record : records) {
        if (record.kind != CaptureRecord::Kind::Frame) {
            continue;
        }
        ++frames;
        const std::span<const std::uint8_t> b = record.bytes;
        if (record.family == CaptureRecord::kFamilyIpv6) {
            ASSERT_GE(b.size(), 40u);
            EXPECT_EQ((b[1] & 0x0f) | b[2] | b[3], 0) << "flow label";
            continue;
        }
        ASSERT_GE(b.size(), 20u);
        EXPECT_EQ(b[4] | b[5], 0) << "identification";
        EXPECT_EQ(b[10] | b[11], 0) << "header checksum";
        fragments = fragments || (((b[6] & 0x1f) << 8) | b[7]) != 0;
        const std::size_t ihl = (b[0] & 0x0fu) * 4u;
        if (b[9] == IPPROTO_TCP && b.size() >= ihl + 12) {
            EXPECT_TRUE(std::all_of(b.begin() + ihl + 4, b.begin() + ihl + 12, [](std::uint8_t x) {
                return x == 0;
            })) << "sequence or acknowledgement number";
        }
    }
    EXPECT_GT(frames, 10);
    EXPECT_TRUE(fragments) << "no later fragment seen";
}

// A stall of the capture program (a loaded desktop, a paused process) of ten seconds at a
// desktop's rate of 1,000 datagrams a second loses nothing: the ring holds what arrives until
// the program reads again. About 12 s.
TEST(CaptureProgramTest, BridgesATenSecondStall) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the capture program needs CAP_NET_RAW and a network namespace";
    }
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t child = StartCaptureProgram(out);
    ASSERT_GE(child, 0);
    close(out[1]);
    std::string stream;
    ASSERT_TRUE(ReadAtLeast(out[0], stream, CaptureRecord::kHeaderSize, 10000));

    // A receiver, so that no datagram is refused (a refusal fails the sender's next send).
    int receiver = -1;
    ASSERT_TRUE(InNamespaceOf(child, [&] {
        receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(9);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return receiver >= 0 &&
               bind(receiver, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    }));
    // 1,000 datagrams a second for 11.5 s; the program is stopped from 0.5 s to 10.5 s.
    constexpr int kSent = 11500;
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        const int udp = UdpSocketIn(child);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kSent && udp >= 0; ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(i));
            send(udp, "ratewick", 8, 0);
        }
        if (udp >= 0) {
            close(udp);
        }
        sending = false;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(child, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    kill(child, SIGCONT);
    while (sending) {
        pollfd wait{out[0], POLLIN, 0};
        if (poll(&wait, 1, 50) > 0) {
            char chunk[4096];
            const ssize_t got = read(out[0], chunk, sizeof chunk);
            if (got > 0) {
                stream.append(chunk, static_cast<std::size_t>(got));
            }
        }
    }
    sender.join();
    close(receiver);
    kill(child, SIGUSR1);
    stream += ReadToEnd(out[0]);
    close(out[0]);
    int exit = 0;
    ASSERT_EQ(waitpid(child, &exit, 0), child);

    std::vector<CaptureRecord> records;
    ASSERT_TRUE(DecodeStream(stream, records)) << "corrupt stream";
    std::uint64_t counted = 0;
    std::uint64_t drops = 0;
    for (const CaptureRecord& record : records) {
        if (record.kind == CaptureRecord::Kind::Statistics) {
            drops = record.length;
        } else if (record.kind == CaptureRecord::Kind::Frame &&
                   record.family == CaptureRecord::kFamilyIpv4 && record.bytes.size() >= 24 &&
                   record.bytes[9] == IPPROTO_UDP && record.bytes[22] == 0 &&
                   record.bytes[23] == 9) {
            counted += record.repeat;
        }
    }
    EXPECT_EQ(drops, 0u);
    EXPECT_EQ(counted, static_cast<std::uint64_t>(kSent));
}

} // namespace
