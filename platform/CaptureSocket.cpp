#include "CaptureSocket.h"

#include <algorithm>
#include <arpa/inet.h>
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

sock_filter Statement(std::uint16_t code, std::uint32_t k) {
    return sock_filter{code, 0, 0, k};
}

sock_filter Jump(std::uint16_t code, std::uint32_t k, std::uint8_t ifTrue, std::uint8_t ifFalse) {
    return sock_filter{code, ifTrue, ifFalse, k};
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

    constexpr std::uint32_t kAncillary = static_cast<std::uint32_t>(SKF_AD_OFF);
    // Every IPv4 and IPv6 frame for this host, any address (which addresses are the host's is
    // decided in user space). Offsets of the jumps are relative to the next instruction; the
    // refusal is the last one.
    sock_filter program[] = {
        // 0: IPv4 or IPv6 only.
        Statement(BPF_LD | BPF_W | BPF_ABS, kAncillary + SKF_AD_PROTOCOL),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 1, 0),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, 0, 17),
        // 3: frames for another host (promiscuous devices, bridge ports) are never ours.
        Statement(BPF_LD | BPF_W | BPF_ABS, kAncillary + SKF_AD_PKTTYPE),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OTHERHOST, 15, 0),
        // 5: a loopback device shows every packet twice, outgoing and incoming: keep one.
        Jump(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 2),
        Statement(BPF_LD | BPF_W | BPF_ABS, kAncillary + SKF_AD_HATYPE),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, ARPHRD_LOOPBACK, 12, 0),
        // 8: keep the link header and the network and transport headers, never the payload.
        Statement(BPF_LD | BPF_W | BPF_ABS, kAncillary + SKF_AD_PROTOCOL),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, 5, 0),
        // 10: IPv4.
        Statement(BPF_LD | BPF_W | BPF_ABS, kAncillary + SKF_AD_HATYPE),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, ARPHRD_ETHER, 2, 0),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, ARPHRD_LOOPBACK, 1, 0),
        Statement(BPF_RET | BPF_K, kOtherLinkAllowance + kNetworkSnap),
        Statement(BPF_RET | BPF_K, kEthernetHeader + kNetworkSnap),
        // 15: IPv6.
        Statement(BPF_LD | BPF_W | BPF_ABS, kAncillary + SKF_AD_HATYPE),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, ARPHRD_ETHER, 2, 0),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, ARPHRD_LOOPBACK, 1, 0),
        Statement(BPF_RET | BPF_K, kOtherLinkAllowance + kNetworkSnapIpv6),
        Statement(BPF_RET | BPF_K, kEthernetHeader + kNetworkSnapIpv6),
        // 20: refused.
        Statement(BPF_RET | BPF_K, 0),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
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
        pollfd waits[3] = {{socketFd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {watchFd, 0, 0}};
        const int ready = poll(waits, watchFd >= 0 ? 3 : 2, timeoutMs);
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
    BlockStatus(current).store(kStatusKernel, std::memory_order_release);
    blockIndex = (blockIndex + 1) % kBlockCount;
    return visited;
}
