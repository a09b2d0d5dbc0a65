// NetSocket and WorkerThread on real loopback sockets; the local-address listing also inside a
// private network namespace. No traffic leaves loopback or that namespace.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "NetSocket.h"
#include "WorkerThread.h"

namespace {

const char* const kNotSock = "WSAENOTSOCK\nSocket operation on nonsocket";

// Port (host order) a socket is bound to; 0 when it cannot be read.
std::uint16_t BoundPort(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return 0;
    }
    return ntohs(local.sin_port);
}

bool IsOpenDescriptor(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// A UDP socket bound to 127.0.0.1 on a port the kernel picks.
struct LoopbackUdp {
    NetSocket socket{::socket(AF_INET, SOCK_DGRAM, 0)};
    std::uint16_t boundPort = 0;
    LoopbackUdp() {
        if (socket.Bind("127.0.0.1", 0)) {
            boundPort = BoundPort(socket.handle);
        }
    }
};

// ---- Error texts ----------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    // Runs one failing operation on a fresh object and returns that object's errorText.
    std::function<std::string()> fail;
    const char* expected;
};

std::vector<FailureCase> FailureCases() {
    return {
        {"BindInvalidHandle",
         [] {
             NetSocket none;
             EXPECT_FALSE(none.Bind("127.0.0.1", 0));
             return none.errorText;
         },
         kNotSock},
        {"BindNonLocalAddress",
         [] {
             // 192.0.2.1 (documentation range) is not an address of this host; bind sends nothing.
             NetSocket udp(::socket(AF_INET, SOCK_DGRAM, 0));
             EXPECT_FALSE(udp.Bind("192.0.2.1", 0));
             return udp.errorText;
         },
         "WSAEADDRNOTAVAIL\nCannot assign requested address"},
        {"BindPortInUse",
         [] {
             LoopbackUdp first;
             NetSocket second(::socket(AF_INET, SOCK_DGRAM, 0));
             EXPECT_FALSE(second.Bind("127.0.0.1", first.boundPort));
             return second.errorText;
         },
         "WSAEADDRINUSE\nAddress already in use"},
        {"ConnectRefused",
         [] {
             // A bound TCP socket that does not listen refuses connections to its port.
             NetSocket closed(::socket(AF_INET, SOCK_STREAM, 0));
             sockaddr_in local{};
             local.sin_family = AF_INET;
             local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             EXPECT_EQ(bind(closed.handle, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
             NetSocket client(::socket(AF_INET, SOCK_STREAM, 0));
             EXPECT_FALSE(client.Connect("127.0.0.1", BoundPort(closed.handle)));
             EXPECT_FALSE(client.active);
             return client.errorText;
         },
         "WSAECONNREFUSED\nConnection refused"},
        {"SetOptionUnknown",
         [] {
             NetSocket udp(::socket(AF_INET, SOCK_DGRAM, 0));
             EXPECT_FALSE(udp.SetOption(SOL_SOCKET, 0x7fff, 1));
             return udp.errorText;
         },
         "WSAENOPROTOOPT\nBad protocol option"},
        {"IoControlInvalidHandle",
         [] {
             NetSocket none;
             EXPECT_FALSE(none.IoControl(FIONBIO, 1));
             return none.errorText;
         },
         kNotSock},
    };
}

class SocketFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(SocketFailure, LeavesTheTableTextOfItsError) {
    EXPECT_EQ(GetParam().fail(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(NetSocket, SocketFailure, testing::ValuesIn(FailureCases()),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(NetSocketErrorText, MapsErrnoToTheWinsockCodeOfTheSameMeaning) {
    struct Row {
        int errnoValue;
        const char* text;
    };
    const Row rows[] = {
        {EBADF, kNotSock},
        {ENOTSOCK, kNotSock},
        {EPERM, "WSAEACCES\nPermission Denied: Access in use"},
        {EACCES, "WSAEACCES\nPermission Denied: Access in use"},
        {EINVAL, "WSAEINVAL\nInvalid argument"},
        {ENOMEM, "WSAENOBUFS\nNo buffer space available"},
        {EAGAIN, "WSAEWOULDBLOCK\nResource temporarily unavailable"},
        {EOPNOTSUPP, "WSAEOPNOTSUPP\nOperation not supported"},
        {EHOSTUNREACH, "WSAEHOSTUNREACH\nNo route to host"},
    };
    for (const Row& row : rows) {
        NetSocket::SetLastErrorFromErrno(row.errnoValue);
        EXPECT_EQ(NetSocket::ErrorText(), row.text) << "errno " << row.errnoValue;
    }
    // Lookup codes and table entries without an errno counterpart are still table texts.
    NetSocket::SetLastError(11001);
    EXPECT_EQ(NetSocket::ErrorText(), "WSAHOST_NOT_FOUND\nHost not found");
    NetSocket::SetLastError(11004);
    EXPECT_EQ(NetSocket::ErrorText(), "WSANO_DATA\nValid name, no data record of requested type");
    NetSocket::SetLastError(6);
    EXPECT_EQ(NetSocket::ErrorText(),
              "WSA_INVALID_HANDLE\nSpecified event object handle is invalid");
    EXPECT_EQ(NetSocket::LastError(), 6) << "a known code is read, not reset";
}

TEST(NetSocketErrorText, UnknownCodeGivesEmptyTextAndResetsTheLastError) {
    // Linux has no receive-all control: a plain socket refuses it with ENOTTY, which has no
    // Winsock counterpart.
    NetSocket udp(::socket(AF_INET, SOCK_DGRAM, 0));
    udp.errorText = "earlier";
    EXPECT_FALSE(udp.IoControl(SIO_RCVALL, RCVALL_ON));
    EXPECT_EQ(udp.errorText, "");
    EXPECT_EQ(NetSocket::LastError(), 0);

    NetSocket::SetLastError(10059); // between table entries
    EXPECT_EQ(NetSocket::ErrorText(), "");
    EXPECT_EQ(NetSocket::LastError(), 0);
}

TEST(NetSocketErrorText, LastErrorBelongsToTheCallingThread) {
    NetSocket::SetLastError(10038);
    int seenByOther = -1;
    std::thread other([&] { seenByOther = NetSocket::LastError(); });
    other.join();
    EXPECT_EQ(seenByOther, 0);
    EXPECT_EQ(NetSocket::LastError(), 10038);
}

// ---- Bind -----------------------------------------------------------------------------------

TEST(NetSocketBind, RefusedListenIsRecordedButBindSucceeds) {
    NetSocket udp(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_NE(udp.handle, INVALID_SOCKET);
    EXPECT_TRUE(udp.Bind("127.0.0.1", 0));
    EXPECT_TRUE(udp.active);
    EXPECT_EQ(udp.errorText, "WSAEOPNOTSUPP\nOperation not supported");
    EXPECT_EQ(udp.address, "") << "Bind does not store the address";
    EXPECT_NE(BoundPort(udp.handle), 0);
}

TEST(NetSocketBind, RawSocketBindsAlthoughItRefusesListen) {
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    if (fd < 0) {
        GTEST_SKIP() << "raw sockets need CAP_NET_RAW: " << std::strerror(errno);
    }
    NetSocket raw(fd);
    EXPECT_TRUE(raw.Bind("127.0.0.1", 0));
    EXPECT_TRUE(raw.active);
    EXPECT_EQ(raw.errorText, "WSAEOPNOTSUPP\nOperation not supported");
}

TEST(NetSocketBind, EmptyAddressBindsEveryLocalAddressAndListens) {
    NetSocket server(::socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_TRUE(server.BindAny(0));
    EXPECT_EQ(server.errorText, "");
    EXPECT_TRUE(server.active);
    EXPECT_EQ(server.port, 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(getsockname(server.handle, reinterpret_cast<sockaddr*>(&local), &length), 0);
    EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_ANY));

    // It listens: a loopback client connects and is accepted.
    NetSocket client(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(client.Connect("127.0.0.1", ntohs(local.sin_port)));
    EXPECT_EQ(client.address, "127.0.0.1");
    EXPECT_EQ(client.port, ntohs(local.sin_port));
    EXPECT_EQ(client.PeerAddress(), "127.0.0.1");
    NetSocket accepted(::accept(server.handle, nullptr, nullptr));
    EXPECT_NE(accepted.handle, INVALID_SOCKET);
}

// ---- Send, Receive, Close -------------------------------------------------------------------

TEST(NetSocketReceive, ZeroFillsTheBufferPastTheReceivedBytes) {
    LoopbackUdp receiver;
    ASSERT_NE(receiver.boundPort, 0);
    NetSocket sender(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(sender.Connect("127.0.0.1", receiver.boundPort));
    const char payload[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(sender.Send(payload, sizeof payload), 10);

    unsigned char buffer[64];
    std::memset(buffer, 0xAA, sizeof buffer);
    ASSERT_EQ(receiver.socket.Receive(buffer, sizeof buffer), 10);
    EXPECT_EQ(std::memcmp(buffer, payload, sizeof payload), 0);
    for (std::size_t i = 10; i < sizeof buffer; ++i) {
        EXPECT_EQ(buffer[i], 0) << "byte " << i;
    }
}

TEST(NetSocketReceive, FailureGivesMinusOneAZeroedBufferAndLeavesErrorText) {
    NetSocket none;
    none.errorText = "kept";
    unsigned char buffer[16];
    std::memset(buffer, 0xAA, sizeof buffer);
    EXPECT_EQ(none.Receive(buffer, sizeof buffer), SOCKET_ERROR);
    EXPECT_EQ(none.Send(buffer, sizeof buffer), SOCKET_ERROR);
    EXPECT_EQ(none.errorText, "kept");
    EXPECT_EQ(NetSocket::ErrorText(), kNotSock);
    for (unsigned char byte : buffer) {
        EXPECT_EQ(byte, 0);
    }
    EXPECT_EQ(none.Receive(buffer, -1), SOCKET_ERROR);
}

TEST(NetSocketClose, SecondCloseFailsOnShutdown) {
    LoopbackUdp peer;
    NetSocket udp(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(udp.Connect("127.0.0.1", peer.boundPort));
    EXPECT_TRUE(udp.active);

    EXPECT_TRUE(udp.Close());
    EXPECT_EQ(udp.handle, INVALID_SOCKET);
    EXPECT_FALSE(udp.active);
    EXPECT_EQ(udp.address, "");
    EXPECT_EQ(udp.port, 0);
    EXPECT_EQ(udp.errorText, "");

    EXPECT_FALSE(udp.Close());
    EXPECT_EQ(udp.errorText, kNotSock);
}

TEST(NetSocketClose, DestructorAfterCloseLeavesAReusedDescriptorAlone) {
    int reused = -1;
    {
        LoopbackUdp peer;
        NetSocket udp(::socket(AF_INET, SOCK_DGRAM, 0));
        const int fd = udp.handle;
        ASSERT_TRUE(udp.Connect("127.0.0.1", peer.boundPort));
        ASSERT_TRUE(udp.Close());
        reused = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_EQ(reused, fd) << "the lowest free descriptor is handed out again";
    }
    EXPECT_TRUE(IsOpenDescriptor(reused));
    ::close(reused);
}

TEST(NetSocketClose, RefusedShutdownKeepsTheSocketButTheDestructorReleasesIt) {
    // Linux refuses shutdown on an unconnected datagram socket.
    int fd = -1;
    {
        LoopbackUdp unconnected;
        fd = unconnected.socket.handle;
        EXPECT_FALSE(unconnected.socket.Close());
        EXPECT_EQ(unconnected.socket.errorText, "WSAENOTCONN\nSocket is not connected");
        EXPECT_EQ(unconnected.socket.handle, fd);
        EXPECT_TRUE(unconnected.socket.active);
        EXPECT_TRUE(IsOpenDescriptor(fd));
    }
    EXPECT_FALSE(IsOpenDescriptor(fd));
}

// ---- Host questions -------------------------------------------------------------------------

TEST(NetSocketHost, NameQuestionsNeedNoSocket) {
    NetSocket none;
    EXPECT_EQ(none.AddressOf("localhost"), "127.0.0.1");
    EXPECT_EQ(none.AddressOf("127.0.0.2"), "127.0.0.2");
    EXPECT_EQ(none.NameOf("127.0.0.1"), "");
    EXPECT_EQ(none.NameOf(""), "");
    char expected[256] = {};
    ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
    EXPECT_EQ(none.HostName(), expected);
    EXPECT_EQ(none.PeerAddress(), "");
    EXPECT_EQ(none.errorText, "");
}

TEST(NetSocketHost, LocalAddressesAreDottedQuadsEachFollowedByABlank) {
    NetSocket none;
    const std::string text = none.LocalAddresses();
    if (!text.empty()) {
        EXPECT_EQ(text.back(), ' ');
    }
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t blank = text.find(' ', start);
        ASSERT_NE(blank, std::string::npos);
        const std::string piece = text.substr(start, blank - start);
        in_addr parsed{};
        EXPECT_EQ(inet_pton(AF_INET, piece.c_str(), &parsed), 1) << '"' << piece << '"';
        EXPECT_NE(piece.rfind("127.", 0), 0u) << "loopback listed: " << piece;
        start = blank + 1;
    }
}

// Runs `steps` inside a fresh network namespace in a child process and returns what
// LocalAddresses gave after each, each followed by '|'. False when the namespace or its
// interfaces cannot be made; `why` then says so.
bool LocalAddressesInNamespace(const std::vector<std::string>& steps, std::string& out,
                               std::string& why) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        why = "pipe failed";
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        why = "fork failed";
        return false;
    }
    if (child == 0) {
        close(pipeFds[0]);
        if (unshare(CLONE_NEWNET) != 0) {
            _exit(2);
        }
        std::string result;
        for (const std::string& step : steps) {
            if (std::system((step + " >/dev/null 2>&1").c_str()) != 0) {
                _exit(3);
            }
            NetSocket none;
            result += none.LocalAddresses() + "|";
        }
        const ssize_t written = write(pipeFds[1], result.data(), result.size());
        _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 4);
    }
    close(pipeFds[1]);
    char chunk[512];
    ssize_t n;
    while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0) {
        out.append(chunk, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = WIFEXITED(status) && WEXITSTATUS(status) == 2
                  ? "cannot make a network namespace (needs CAP_SYS_ADMIN)"
                  : "cannot set up interfaces with ip(8) in the namespace";
        return false;
    }
    return true;
}

TEST(NetSocketHost, LocalAddressesListsUpNonLoopbackInterfacesInKernelOrder) {
    const std::vector<std::string> steps = {
        "ip link set lo up",
        "ip link add rw0 index 20 type veth peer name rw1 index 21 && ip addr add 198.18.0.1/24 "
        "dev rw0 && "
        "ip addr add 198.18.1.2/24 dev rw1 && ip link set rw0 up",
        "ip addr add 198.18.0.9/24 dev rw0 && ip link set rw1 up",
        "ip link set rw0 down",
    };
    std::string out;
    std::string why;
    if (!LocalAddressesInNamespace(steps, out, why)) {
        GTEST_SKIP() << why;
    }
    EXPECT_EQ(out, std::string("|") +                         // only loopback: nothing
                       "198.18.0.1 |" +                       // rw1 is down
                       "198.18.0.1 198.18.0.9 198.18.1.2 |" + // interface order, then address
                       "198.18.1.2 |");
}

// ---- WorkerThread ---------------------------------------------------------------------------

// Counts its runs; each run sleeps until Join stops it and notes whether the previous run had
// already returned when it began.
class SleepyWorker final : public WorkerThread {
  public:
    ~SleepyWorker() override { Join(); }

    std::atomic<int> started = 0;
    std::atomic<int> finished = 0;
    std::atomic<bool> overlapped = false;
    std::atomic<bool> sleepCutShort = false;

  protected:
    void Run() override {
        if (finished.load() != started.load()) {
            overlapped = true;
        }
        ++started;
        while (SleepFor(std::chrono::hours(1))) {
        }
        sleepCutShort = !running;
        ++finished;
    }
};

TEST(WorkerThread, JoinOnAnIdleThreadDoesNothing) {
    SleepyWorker worker;
    worker.Join();
    worker.Join();
    EXPECT_FALSE(worker.running);
    EXPECT_FALSE(worker.threadHandle.joinable());
    EXPECT_EQ(worker.started, 0);
}

TEST(WorkerThread, StartThreadOnARunningThreadJoinsTheOldOneFirst) {
    SleepyWorker worker;
    worker.StartThread();
    EXPECT_TRUE(worker.running);
    EXPECT_TRUE(worker.threadHandle.joinable());

    worker.StartThread();
    EXPECT_TRUE(worker.running);
    worker.Join();
    EXPECT_FALSE(worker.running);
    EXPECT_FALSE(worker.threadHandle.joinable());
    EXPECT_EQ(worker.started, 2);
    EXPECT_EQ(worker.finished, 2);
    EXPECT_FALSE(worker.overlapped);
}

TEST(WorkerThread, JoinCutsAnHourLongSleepShort) {
    SleepyWorker worker;
    worker.StartThread();
    worker.Join(); // returns at all only because the sleep is cut short
    EXPECT_EQ(worker.finished, 1);
    EXPECT_TRUE(worker.sleepCutShort);
}

TEST(WorkerThread, BaseRunDoesNothingAndDestructorJoins) {
    WorkerThread plain;
    plain.StartThread();
    EXPECT_TRUE(plain.threadHandle.joinable());
} // ~WorkerThread joins; an unjoined std::thread would terminate the test

} // namespace
