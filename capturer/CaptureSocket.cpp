#include "capturer/CaptureSocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <linux/filter.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <span>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Link bytes kept in front of the network header: an Ethernet header on Ethernet and loopback
// devices, a generous allowance on any other link type (the frame's tp_net says where the
// IPv4 header really starts).
constexpr std::uint32_t kEthernetHeader = 14;
constexpr std::uint32_t kOtherLinkAllowance = 128;
// virtio_net_hdr in front of every frame's link header (PACKET_VNET_HDR): flags, gso_type,
// hdr_len, gso_size, csum_start, csum_offset.
constexpr std::uint32_t kVnetHeader = 10;

constexpr std::uint32_t kStatusKernel = TP_STATUS_KERNEL;
constexpr std::uint32_t kStatusUser = TP_STATUS_USER;

// A classic BPF program written with named jump targets; the offsets (relative to the next
// instruction, forward only, at most 255 for a conditional jump) are worked out at the end.
class FilterProgram final {
  public:
    enum Label : int {
        kNext = -1, // the instruction after the jump
        kChecks,
        kLinkType,
        kEthernetLink,
        kIpv4,
        kIpv4Small,
        kPayload,
        kIpv6,
        kCut,
        kFixed,
        kRefuse,
        kLabelCount
    };

    void Op(std::uint16_t code, std::uint32_t k) { program.push_back({code, 0, 0, k}); }
    void If(std::uint16_t test, std::uint32_t k, Label ifTrue, Label ifFalse) {
        jumps.push_back({program.size(), ifTrue, ifFalse});
        program.push_back({static_cast<std::uint16_t>(BPF_JMP | test | BPF_K), 0, 0, k});
    }
    void IfX(std::uint16_t test, Label ifTrue, Label ifFalse) {
        jumps.push_back({program.size(), ifTrue, ifFalse});
        program.push_back({static_cast<std::uint16_t>(BPF_JMP | test | BPF_X), 0, 0, 0});
    }
    void Goto(Label to) {
        jumps.push_back({program.size(), to, to});
        program.push_back({BPF_JMP | BPF_JA, 0, 0, 0});
    }
    void Mark(Label label) { marks[label] = static_cast<int>(program.size()); }

    // The finished program; empty when a target was never marked or lies out of reach.
    std::vector<sock_filter> Resolve() {
        for (const Jump& jump : jumps) {
            const int from = static_cast<int>(jump.at) + 1;
            const int ifTrue = (jump.ifTrue == kNext ? from : marks[jump.ifTrue]) - from;
            const int ifFalse = (jump.ifFalse == kNext ? from : marks[jump.ifFalse]) - from;
            if (ifTrue < 0 || ifFalse < 0) {
                return {};
            }
            sock_filter& op = program[jump.at];
            if (BPF_OP(op.code) == BPF_JA) {
                op.k = static_cast<std::uint32_t>(ifTrue);
            } else if (ifTrue > 255 || ifFalse > 255) {
                return {};
            } else {
                op.jt = static_cast<std::uint8_t>(ifTrue);
                op.jf = static_cast<std::uint8_t>(ifFalse);
            }
        }
        return program;
    }

  private:
    struct Jump {
        std::size_t at = 0;
        Label ifTrue = kNext;
        Label ifFalse = kNext;
    };
    std::vector<sock_filter> program;
    std::vector<Jump> jumps;
    // Where each label was marked; an unmarked label lies behind every jump, which Resolve
    // refuses.
    std::array<int, kLabelCount> marks = [] {
        std::array<int, kLabelCount> unmarked{};
        unmarked.fill(-1'000);
        return unmarked;
    }();
};

// The capture's filter: every IPv4 and IPv6 frame for this host (any address: which addresses
// are the host's is decided in user space), cut after its headers.
//
// The cut is the payload offset that the kernel's flow dissector finds (SKF_AD_PAY_OFFSET,
// from the link header on: link, network and transport headers), so no payload reaches the
// ring and a frame takes less of it. What the accounting reads makes the exceptions:
//  - IPv4 other than TCP keeps 12 bytes past its UDP, ICMP or IGMP header: the overhead test
//    looks for a TCP layout in the first 40 bytes of any datagram, and 20 + 8 + 12 bytes keep
//    its answer;
//  - fragments after the first, other IPv4 protocols, IPv6 with extension headers or another
//    protocol, and any frame the dissector cannot read keep the fixed cut: the link header
//    (`ethernetLink` on Ethernet and loopback devices, `otherLink` on any other link type),
//    then kNetworkSnap or kNetworkSnapIpv6 bytes. No frame keeps more than the fixed cut.
std::vector<sock_filter> HostFilter(std::uint32_t ethernetLink, std::uint32_t otherLink,
                                    std::uint32_t ipv4Snap, std::uint32_t ipv6Snap) {
    using P = FilterProgram;
    constexpr std::uint32_t kAncillary = static_cast<std::uint32_t>(SKF_AD_OFF);
    constexpr std::uint32_t kNetwork = static_cast<std::uint32_t>(SKF_NET_OFF);
    constexpr std::uint32_t kFragmentOffset = 0x1FFF;
    constexpr std::uint32_t kPastTransport = 12;
    P p;
    // IPv4 or IPv6 only.
    p.Op(BPF_LD | BPF_W | BPF_ABS, kAncillary + SKF_AD_PROTOCOL);
    p.If(BPF_JEQ, ETH_P_IP, P::kChecks, P::kNext);
    p.If(BPF_JEQ, ETH_P_IPV6, P::kChecks, P::kRefuse);
    // Frames for another host (promiscuous devices, bridge ports) are never ours; a loopback
    // device shows every packet twice, outgoing and incoming: keep one.
    p.Mark(P::kChecks);
    p.Op(BPF_LD | BPF_W | BPF_ABS, kAncillary + SKF_AD_PKTTYPE);
    p.If(BPF_JEQ, PACKET_OTHERHOST, P::kRefuse, P::kNext);
    p.If(BPF_JEQ, PACKET_OUTGOING, P::kNext, P::kLinkType);
    p.Op(BPF_LD | BPF_W | BPF_ABS, kAncillary + SKF_AD_HATYPE);
    p.If(BPF_JEQ, ARPHRD_LOOPBACK, P::kRefuse, P::kNext);
    // From here X holds the fixed cut's link bytes, then the whole fixed cut.
    p.Mark(P::kLinkType);
    p.Op(BPF_LD | BPF_W | BPF_ABS, kAncillary + SKF_AD_HATYPE);
    p.If(BPF_JEQ, ARPHRD_ETHER, P::kEthernetLink, P::kNext);
    p.If(BPF_JEQ, ARPHRD_LOOPBACK, P::kEthernetLink, P::kNext);
    p.Op(BPF_LDX | BPF_W | BPF_IMM, otherLink);
    p.Goto(P::kIpv4);
    p.Mark(P::kEthernetLink);
    p.Op(BPF_LDX | BPF_W | BPF_IMM, ethernetLink);
    p.Mark(P::kIpv4);
    p.Op(BPF_LD | BPF_W | BPF_ABS, kAncillary + SKF_AD_PROTOCOL);
    p.If(BPF_JEQ, ETH_P_IPV6, P::kIpv6, P::kNext);
    p.Op(BPF_MISC | BPF_TXA, 0);
    p.Op(BPF_ALU | BPF_ADD | BPF_K, ipv4Snap);
    p.Op(BPF_MISC | BPF_TAX, 0);
    p.Op(BPF_LD | BPF_H | BPF_ABS, kNetwork + 6);
    p.If(BPF_JSET, kFragmentOffset, P::kFixed, P::kNext);
    p.Op(BPF_LD | BPF_B | BPF_ABS, kNetwork + 9);
    p.If(BPF_JEQ, IPPROTO_TCP, P::kPayload, P::kNext);
    p.If(BPF_JEQ, IPPROTO_UDP, P::kIpv4Small, P::kNext);
    p.If(BPF_JEQ, IPPROTO_ICMP, P::kIpv4Small, P::kNext);
    p.If(BPF_JEQ, IPPROTO_IGMP, P::kIpv4Small, P::kNext);
    p.If(BPF_JEQ, IPPROTO_UDPLITE, P::kIpv4Small, P::kFixed);
    p.Mark(P::kIpv6);
    p.Op(BPF_MISC | BPF_TXA, 0);
    p.Op(BPF_ALU | BPF_ADD | BPF_K, ipv6Snap);
    p.Op(BPF_MISC | BPF_TAX, 0);
    p.Op(BPF_LD | BPF_B | BPF_ABS, kNetwork + 6);
    p.If(BPF_JEQ, IPPROTO_TCP, P::kPayload, P::kNext);
    p.If(BPF_JEQ, IPPROTO_UDP, P::kPayload, P::kNext);
    p.If(BPF_JEQ, IPPROTO_ICMPV6, P::kPayload, P::kFixed);
    // IPv4 other than TCP: 12 bytes past the transport header.
    p.Mark(P::kIpv4Small);
    p.Op(BPF_LD | BPF_W | BPF_ABS, kAncillary + SKF_AD_PAY_OFFSET);
    p.If(BPF_JEQ, 0, P::kFixed, P::kNext);
    p.Op(BPF_ALU | BPF_ADD | BPF_K, kPastTransport);
    p.Goto(P::kCut);
    // The payload offset as it is (TCP, and the IPv6 protocols above).
    p.Mark(P::kPayload);
    p.Op(BPF_LD | BPF_W | BPF_ABS, kAncillary + SKF_AD_PAY_OFFSET);
    p.If(BPF_JEQ, 0, P::kFixed, P::kCut);
    p.Mark(P::kCut);
    p.IfX(BPF_JGT, P::kFixed, P::kNext);
    p.Op(BPF_RET | BPF_A, 0);
    p.Mark(P::kFixed);
    p.Op(BPF_MISC | BPF_TXA, 0);
    p.Op(BPF_RET | BPF_A, 0);
    p.Mark(P::kRefuse);
    p.Op(BPF_RET | BPF_K, 0);
    return p.Resolve();
}

// Block descriptor fields (struct tpacket_block_desc, hdr.bh1), by offset so that the shared
// ring is read field by field.
constexpr std::size_t kBlockStatusAt = offsetof(tpacket_block_desc, hdr.bh1.block_status);
constexpr std::size_t kBlockPacketsAt = offsetof(tpacket_block_desc, hdr.bh1.num_pkts);
constexpr std::size_t kBlockFirstAt = offsetof(tpacket_block_desc, hdr.bh1.offset_to_first_pkt);

std::uint32_t ReadNative32(const std::uint8_t* at) {
    std::uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

std::uint16_t ReadNative16(const std::uint8_t* at) {
    std::uint16_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The block status word is shared with the kernel: user space reads it with acquire (the
// frames are complete once it says TP_STATUS_USER) and hands the block back with release.
std::atomic_ref<std::uint32_t> BlockStatus(std::uint8_t* block) {
    return std::atomic_ref<std::uint32_t>(
        *reinterpret_cast<std::uint32_t*>(block + kBlockStatusAt));
}

} // namespace

std::unique_ptr<CaptureSocket> CaptureSocket::OpenHost(int& error) {
    error = 0;
    std::unique_ptr<CaptureSocket> capture(new CaptureSocket());
    if (!capture->Setup()) {
        error = errno;
        capture->Release();
        return nullptr;
    }
    return capture;
}

bool CaptureSocket::Setup() {
    // Protocol 0: the socket receives nothing until the bind below, so no packet is queued
    // before the filter and the ring are in place.
    socketFd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
        return false;
    }

    std::vector<sock_filter> program =
        HostFilter(kEthernetHeader, kOtherLinkAllowance, kNetworkSnap, kNetworkSnapIpv6);
    if (program.empty()) {
        errno = EINVAL;
        return false;
    }
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (setsockopt(socketFd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) {
        return false;
    }
    const int one = 1;
    if (setsockopt(socketFd, SOL_SOCKET, SO_LOCK_FILTER, &one, sizeof one) != 0) {
        return false;
    }
    // Before the ring: the kernel refuses it once a ring exists.
    if (setsockopt(socketFd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0) {
        return false;
    }
    const int version = TPACKET_V3;
    if (setsockopt(socketFd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) {
        return false;
    }
    tpacket_req3 request{};
    request.tp_block_size = kBlockSize;
    request.tp_block_nr = kBlockCount;
    // Frames are packed by tp_next_offset in TPACKET_V3; the frame size only has to divide the
    // block size.
    request.tp_frame_size = 2048;
    request.tp_frame_nr = kBlockSize / request.tp_frame_size * kBlockCount;
    request.tp_retire_blk_tov = kBlockTimeoutMs;
    if (setsockopt(socketFd, SOL_PACKET, PACKET_RX_RING, &request, sizeof request) != 0) {
        return false;
    }
    const std::size_t size = std::size_t{kBlockSize} * kBlockCount;
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, socketFd, 0);
    if (mapped == MAP_FAILED) {
        return false;
    }
    ring = static_cast<std::uint8_t*>(mapped);
    ringSize = size;

    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        return false;
    }

    sockaddr_ll all{};
    all.sll_family = AF_PACKET;
    all.sll_protocol = htons(ETH_P_ALL);
    all.sll_ifindex = 0;
    return bind(socketFd, reinterpret_cast<const sockaddr*>(&all), sizeof all) == 0;
}

CaptureSocket::~CaptureSocket() {
    Release();
}

void CaptureSocket::Release() {
    if (ring != nullptr) {
        munmap(ring, ringSize);
        ring = nullptr;
        ringSize = 0;
    }
    if (socketFd >= 0) {
        close(socketFd);
        socketFd = -1;
    }
    if (wakeFd >= 0) {
        close(wakeFd);
        wakeFd = -1;
    }
}

void CaptureSocket::Wake() {
    woken.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    // A full counter (EAGAIN) already wakes the poll, so the result does not matter.
    [[maybe_unused]] const auto written = write(wakeFd, &one, sizeof one);
}

bool CaptureSocket::Close() {
    if (closed.exchange(true)) {
        errno = EBADF;
        return false;
    }
    Wake();
    // Protocol 0 unhooks the socket: the kernel stops copying packets into the ring that
    // nobody will read any more.
    sockaddr_ll none{};
    none.sll_family = AF_PACKET;
    none.sll_protocol = 0;
    bind(socketFd, reinterpret_cast<const sockaddr*>(&none), sizeof none);
    return true;
}

CaptureSocket::Statistics CaptureSocket::ReadStatistics() {
    tpacket_stats_v3 stats{};
    socklen_t length = sizeof stats;
    if (socketFd >= 0 &&
        getsockopt(socketFd, SOL_PACKET, PACKET_STATISTICS, &stats, &length) == 0) {
        totals.packets += stats.tp_packets;
        totals.drops += stats.tp_drops;
    }
    totals.frames = framesRead.load(std::memory_order_relaxed);
    return totals;
}

bool CaptureSocket::ParseFrame(const std::uint8_t* from, std::uint32_t at, Frame& frame,
                               std::uint32_t& next) const {
    next = 0;
    if (at < sizeof(tpacket_block_desc) || at > kBlockSize - sizeof(tpacket3_hdr)) {
        return false;
    }
    const std::uint8_t* header = from + at;
    next = ReadNative32(header + offsetof(tpacket3_hdr, tp_next_offset));
    const std::uint32_t snap = ReadNative32(header + offsetof(tpacket3_hdr, tp_snaplen));
    const std::uint32_t length = ReadNative32(header + offsetof(tpacket3_hdr, tp_len));
    const std::uint32_t mac = ReadNative16(header + offsetof(tpacket3_hdr, tp_mac));
    const std::uint32_t net = ReadNative16(header + offsetof(tpacket3_hdr, tp_net));
    // The link-layer address follows the frame header (TPACKET_ALIGN'ed), before tp_mac.
    constexpr std::uint32_t kLinkAt = TPACKET_ALIGN(sizeof(tpacket3_hdr));
    const std::uint32_t room = kBlockSize - at;
    if (mac < sizeof(tpacket3_hdr) + kVnetHeader || net < mac || net > room ||
        std::uint64_t{mac} + snap > room || kLinkAt + sizeof(sockaddr_ll) > room) {
        return false;
    }
    const std::uint32_t link = net - mac;
    if (length < link) {
        return false;
    }
    std::int32_t ifindex = 0;
    std::memcpy(&ifindex, header + kLinkAt + offsetof(sockaddr_ll, sll_ifindex), sizeof ifindex);
    const std::uint8_t* vnet = header + mac - kVnetHeader;
    const std::uint32_t captured = snap > link ? snap - link : 0;
    frame.head = std::span<const std::uint8_t>(header + net, captured);
    frame.length = length - link;
    frame.ifindex = ifindex;
    frame.packetType = header[kLinkAt + offsetof(sockaddr_ll, sll_pkttype)];
    frame.gsoType = vnet[1];
    frame.gsoSize = ReadNative16(vnet + 4);
    frame.second = ReadNative32(header + offsetof(tpacket3_hdr, tp_sec));
    return true;
}

void CaptureSocket::SetWaitSignalMask(const sigset_t& mask) {
    waitMask = mask;
    hasWaitMask = true;
}

int CaptureSocket::VisitBlock(FrameVisitor visit, void* context, int watchFd, int timeoutMs) {
    std::uint8_t* current = ring + std::size_t{blockIndex} * kBlockSize;
    for (int attempt = 0;; ++attempt) {
        if (woken.load(std::memory_order_acquire)) {
            errno = closed.load() ? EBADF : EINTR;
            return -1;
        }
        if ((BlockStatus(current).load(std::memory_order_acquire) & kStatusUser) != 0) {
            break;
        }
        if (attempt > 0) {
            return 0;
        }
        if (flooded && timeoutMs != 0) {
            // Let the kernel fill more blocks before the next wake-up; the wake-up eventfd,
            // the pipe's hang-up and a signal still end the pause at once.
            flooded = false;
            const int pause = timeoutMs < 0 ? kFloodPaceMs : std::min(timeoutMs, kFloodPaceMs);
            pollfd others[2] = {{wakeFd, POLLIN, 0}, {watchFd, 0, 0}};
            const timespec limit{0, pause * 1000000L};
            const int ready =
                ppoll(others, watchFd >= 0 ? 2 : 1, &limit, hasWaitMask ? &waitMask : nullptr);
            if (ready < 0 && errno == EINTR) {
                return 0;
            }
            if (watchFd >= 0 && ready > 0 &&
                (others[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                errno = EPIPE;
                return -1;
            }
            --attempt; // the ring is looked at again before the real wait
            continue;
        }
        pollfd waits[3] = {{socketFd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {watchFd, 0, 0}};
        timespec limit{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
        const int ready = ppoll(waits, watchFd >= 0 ? 3 : 2, timeoutMs >= 0 ? &limit : nullptr,
                                hasWaitMask ? &waitMask : nullptr);
        if (ready < 0) {
            // A signal ends the wait as the time-out does: the caller looks at what it asked.
            return errno == EINTR ? 0 : -1;
        }
        if (watchFd >= 0 && (waits[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            errno = EPIPE;
            return -1;
        }
        if ((waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            int pending = 0;
            socklen_t length = sizeof pending;
            getsockopt(socketFd, SOL_SOCKET, SO_ERROR, &pending, &length);
            errno = pending != 0 ? pending : EIO;
            return -1;
        }
    }

    std::uint32_t count = ReadNative32(current + kBlockPacketsAt);
    std::uint32_t at = ReadNative32(current + kBlockFirstAt);
    int visited = 0;
    Frame frame;
    while (count-- > 0) {
        std::uint32_t next = 0;
        const bool parsed = ParseFrame(current, at, frame, next);
        if (next != 0 && next < kBlockSize - at) {
            // The kernel wrote the ring on another CPU: ask for the next frame's header and
            // headers (three cache lines) while this one is handled.
            const std::uint8_t* ahead = current + at + next;
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
            __builtin_prefetch(ahead + 128);
        }
        if (parsed) {
            visit(context, frame);
            ++visited;
        }
        if (next == 0 || (!parsed && next == 0)) {
            break;
        }
        at += next;
    }
    framesRead.store(framesRead.load(std::memory_order_relaxed) + visited,
                     std::memory_order_relaxed);
    flooded = (BlockStatus(current).load(std::memory_order_relaxed) & TP_STATUS_BLK_TMO) == 0;
    BlockStatus(current).store(kStatusKernel, std::memory_order_release);
    blockIndex = (blockIndex + 1) % kBlockCount;
    return visited;
}
