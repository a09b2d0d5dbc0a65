#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

// Asks the kernel's socket diagnostics (NETLINK_SOCK_DIAG, the interface `ss` uses) which local
// socket one flow belongs to, and who owns it. Needs no privilege. Only sockets of the network
// namespace the lookup was made in are visible.
//
// Owns one netlink socket for its lifetime. Not thread-safe: one lookup at a time, meant for a
// worker thread. A call sends one exact request (no dump) and reads the reply into a fixed
// buffer; it blocks for at most the timeout given at construction.
class SocketOwnerLookup final {
  public:
    enum class Protocol : std::uint8_t { Tcp, Udp };
    enum class Family : std::uint8_t { Ipv4, Ipv6 };

    // One flow as seen from this host. Addresses in network byte order (IPv4 in the first four
    // bytes, the rest zero); ports in host byte order.
    struct Flow {
        Protocol protocol = Protocol::Tcp;
        Family family = Family::Ipv4;
        std::array<std::uint8_t, 16> localAddress{};
        std::uint16_t localPort = 0;
        std::array<std::uint8_t, 16> remoteAddress{};
        std::uint16_t remotePort = 0;
    };

    struct Owner {
        bool found = false;
        std::uint32_t uid = 0;
        std::uint64_t inode = 0;
        // The socket's cgroup v2 id (the inode of the cgroup's directory); 0 when the kernel
        // does not report it (before 5.7) or the socket was made outside cgroup v2.
        std::uint64_t cgroupId = 0;
        // Why nothing was found, in words for stderr; empty when found.
        std::string reason;
    };

    explicit SocketOwnerLookup(std::chrono::milliseconds timeout = std::chrono::milliseconds(200));
    ~SocketOwnerLookup();
    SocketOwnerLookup(const SocketOwnerLookup&) = delete;
    SocketOwnerLookup& operator=(const SocketOwnerLookup&) = delete;

    // Empty when the netlink socket is open; otherwise why it is not (every Find then says so).
    const std::string& OpenError() const { return openError; }

    // The local socket of `flow`. For UDP an unconnected socket bound to the local port counts.
    // A socket that has closed (no inode left, as in TIME_WAIT) is not found.
    Owner Find(const Flow& flow);

    // Decodes one reply datagram to the request numbered `sequence`. `Owner::found` is false
    // with a reason for errors, other requests' replies and anything short or malformed.
    static Owner DecodeReply(std::span<const std::uint8_t> reply, std::uint32_t sequence);

  private:
    Owner Ask(const Flow& flow, bool anyRemote);

    int fd = -1;
    int timeoutMs = 0;
    std::uint32_t nextSequence = 1;
    std::string openError;
};
