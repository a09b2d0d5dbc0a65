/*
 * Asks the Linux kernel, over a netlink socket diagnostics socket, who owns the local socket of
 * one flow: its uid, inode and, where the kernel sends it, its cgroup id. Find runs Ask once, and
 * for UDP perhaps a second time without the remote end; Ask sends one request, waits for the
 * matching reply and passes it to DecodeReply, which hands the socket's message to DecodeSocket.
 * Failures come back as an Owner carrying a reason. The requests share one descriptor and are told
 * apart only by sequence number, so calls must come one at a time: two at once could take and
 * discard each other's replies.
 */
#include "apps/SocketOwnerLookup.h"

#include "packets/ByteReader.h"

#include <cerrno>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Offsets in the reply, in bytes: the netlink header, then struct inet_diag_msg.
constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kMessageBytes = 72;
// These three count from the start of the message body, so the netlink header has to be added
// first.
constexpr std::size_t kStateAt = 1;
constexpr std::size_t kUidAt = 64;
constexpr std::size_t kInodeAt = 68;
// The attribute carrying the socket's cgroup id (Linux 5.7 and later).
constexpr std::uint16_t kCgroupIdAttribute = 21;
static_assert(INET_DIAG_CGROUP_ID == kCgroupIdAttribute);
// Attribute type bits; the top two are nesting and byte-order flags.
constexpr std::uint16_t kAttributeTypeMask = 0x3fff;
// TCP_TIME_WAIT in the kernel's numbering.
constexpr std::uint8_t kTimeWait = 6;

// Netlink pads messages and attributes to 4 bytes but leaves the padding out of their lengths: a
// length of 13 takes up 16 bytes, one of 12 stays 12.
constexpr std::size_t Align4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

SocketOwnerLookup::Owner NotFound(std::string reason) {
    SocketOwnerLookup::Owner owner;
    owner.reason = std::move(reason);
    return owner;
}

// The socket fields of one message body that starts at `at` and holds `length` bytes.
SocketOwnerLookup::Owner DecodeSocket(const ByteReader& in, std::size_t at, std::size_t length) {
    if (length < kMessageBytes) {
        return NotFound("socket diagnostics: reply of " + std::to_string(length) +
                        " bytes is too short for a socket");
    }
    SocketOwnerLookup::Owner owner;
    owner.uid = in.Host32(at + kUidAt);
    owner.inode = in.Host32(at + kInodeAt);
    std::size_t attribute = at + kMessageBytes;
    const std::size_t end = at + length;
    // An attribute's length includes its own 4-byte header. Refusing lengths below 4 also
    // guarantees that each round moves forward, and the check against the remaining bytes keeps
    // reads inside this message.
    while (attribute + 4 <= end) {
        const std::size_t attributeLength = in.Host16(attribute);
        if (attributeLength < 4 || attributeLength > end - attribute) {
            return NotFound("socket diagnostics: malformed attribute in the reply");
        }
        const std::uint16_t type = in.Host16(attribute + 2) & kAttributeTypeMask;
        // 12 is the 4-byte attribute header plus the 8-byte id.
        if (type == kCgroupIdAttribute && attributeLength >= 12) {
            owner.cgroupId = in.Host64(attribute + 4);
        }
        attribute += Align4(attributeLength);
    }
    // A socket that no process holds any more is still reported, but with inode 0. NotFound builds
    // a fresh Owner, so the uid and cgroup id read above are dropped.
    if (owner.inode == 0) {
        const std::uint8_t state = in.U8(at + kStateAt);
        return NotFound(state == kTimeWait ? "the socket has closed (TIME_WAIT)"
                                           : "the socket has no owner left (closed)");
    }
    owner.found = true;
    return owner;
}

} // namespace

SocketOwnerLookup::SocketOwnerLookup(std::chrono::milliseconds timeout)
    : timeoutMs(static_cast<int>(timeout.count())) {
    fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    // Construction still succeeds; the text is kept because errno will have changed by the time
    // Find reports it.
    if (fd < 0) {
        openError = std::string("cannot open a socket diagnostics socket: ") + std::strerror(errno);
    }
}

SocketOwnerLookup::~SocketOwnerLookup() {
    if (fd >= 0) {
        ::close(fd);
    }
}

SocketOwnerLookup::Owner SocketOwnerLookup::Find(const Flow& flow) {
    if (fd < 0) {
        return NotFound(openError);
    }
    Owner owner = Ask(flow, false);
    // An unconnected UDP socket has no remote end; should the kernel's exact form not match
    // it, the form without a remote end does.
    if (!owner.found && flow.protocol == Protocol::Udp &&
        (flow.remotePort != 0 || flow.remoteAddress != std::array<std::uint8_t, 16>{})) {
        // This second request has a timeout of its own, so one Find can wait up to about twice the
        // configured time. If it fails too, the first request's reason is the one returned.
        Owner unconnected = Ask(flow, true);
        if (unconnected.found) {
            return unconnected;
        }
    }
    return owner;
}

SocketOwnerLookup::Owner SocketOwnerLookup::Ask(const Flow& flow, bool anyRemote) {
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    const std::uint32_t sequence = nextSequence++;
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag the kernel looks up one socket instead of listing them all.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = sequence;
    request.body.sdiag_family = flow.family == Family::Ipv4 ? AF_INET : AF_INET6;
    request.body.sdiag_protocol = flow.protocol == Protocol::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
    // One bit per socket state; all are set so that none is excluded.
    request.body.idiag_states = ~0U;
    // The flow carries no kernel cookie, so both halves say that none is to be compared.
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // TCP takes the socket's own end as the source; UDP looks the socket up as a datagram
    // arriving from the remote end would, so there the source is the remote end.
    const bool localIsSource = flow.protocol == Protocol::Tcp;
    auto* local = localIsSource ? &request.body.id.idiag_src : &request.body.id.idiag_dst;
    auto* remote = localIsSource ? &request.body.id.idiag_dst : &request.body.id.idiag_src;
    auto* localPort = localIsSource ? &request.body.id.idiag_sport : &request.body.id.idiag_dport;
    auto* remotePort = localIsSource ? &request.body.id.idiag_dport : &request.body.id.idiag_sport;
    std::memcpy(*local, flow.localAddress.data(), flow.localAddress.size());
    *localPort = htons(flow.localPort);
    // When skipped, the remote address and port stay zero from the initialisation of the request,
    // which stands for no remote end.
    if (!anyRemote) {
        std::memcpy(*remote, flow.remoteAddress.data(), flow.remoteAddress.size());
        *remotePort = htons(flow.remotePort);
    }

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request)) {
        return NotFound(std::string("socket diagnostics: cannot send: ") + std::strerror(errno));
    }

    // One socket's reply is about a hundred bytes; anything larger is cut and refused.
    std::uint8_t reply[1024];
    // A fixed deadline, so that interrupted waits and skipped replies do not start the timeout
    // afresh.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        // Once the time is up this polls with 0, which still picks up a reply already queued; a
        // negative value would wait forever.
        const int ready = ::poll(&wait, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return NotFound(ready == 0 ? "socket diagnostics: no reply in time"
                                       : std::string("socket diagnostics: poll failed: ") +
                                             std::strerror(errno));
        }
        // MSG_TRUNC returns the real length even when the buffer was too small, which the size
        // check below relies on. MSG_DONTWAIT keeps a false wake-up from blocking past the
        // deadline.
        const ssize_t got = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return NotFound(std::string("socket diagnostics: cannot receive: ") +
                            std::strerror(errno));
        }
        if (static_cast<std::size_t>(got) > sizeof reply) {
            return NotFound("socket diagnostics: reply of " + std::to_string(got) +
                            " bytes is longer than expected");
        }
        const std::span<const std::uint8_t> bytes(reply, static_cast<std::size_t>(got));
        // A reply to an earlier request that timed out is passed over.
        const ByteReader in(bytes);
        // A reply too short for a header has no sequence number to compare, so it goes on to
        // DecodeReply, which reports it.
        if (in.Has(0, kHeaderBytes) && in.Host32(8) != sequence) {
            continue;
        }
        return DecodeReply(bytes, sequence);
    }
}

SocketOwnerLookup::Owner SocketOwnerLookup::DecodeReply(std::span<const std::uint8_t> reply,
                                                        std::uint32_t sequence) {
    const ByteReader in(reply);
    std::size_t at = 0;
    // One datagram may hold several messages; those with another sequence number or an unhandled
    // type are stepped over.
    while (in.Has(at, kHeaderBytes)) {
        const std::size_t length = in.Host32(at);
        const std::uint16_t type = in.Host16(at + 4);
        if (length < kHeaderBytes || !in.Has(at, length)) {
            return NotFound("socket diagnostics: reply with a bad length (" +
                            std::to_string(length) + " of " + std::to_string(reply.size() - at) +
                            " bytes)");
        }
        if (in.Host32(at + 8) == sequence) {
            if (type == NLMSG_ERROR) {
                const auto error = static_cast<std::int32_t>(in.Host32(at + kHeaderBytes));
                if (length < kHeaderBytes + 4) {
                    return NotFound("socket diagnostics: short error reply");
                }
                // The kernel sends errors as negative errno values; this one is the ordinary
                // answer for a socket that is gone.
                if (error == -ENOENT) {
                    return NotFound("no such socket");
                }
                return NotFound(std::string("socket diagnostics: ") +
                                (error < 0 ? std::strerror(-error) : "error reply without error"));
            }
            if (type == SOCK_DIAG_BY_FAMILY) {
                // The first matching socket ends the search. A message of 100 bytes leaves 84 for
                // the body: 72 of fixed fields and one 12-byte attribute.
                return DecodeSocket(in, at + kHeaderBytes, length - kHeaderBytes);
            }
            if (type == NLMSG_DONE) {
                return NotFound("no such socket");
            }
        }
        at += Align4(length);
    }
    // Every message stepped over advances the position by at least 16, so 0 means that not even
    // one header fitted.
    return NotFound(at == 0 ? "socket diagnostics: reply too short"
                            : "socket diagnostics: no reply to this request");
}
