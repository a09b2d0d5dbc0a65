#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "WireSegments.h"

// One capture socket: every IPv4 datagram sent or received on one local IPv4 address, handed
// out one datagram per Receive, each starting with its IPv4 header.
//
// A packet socket (AF_PACKET, SOCK_RAW, ETH_P_ALL) with a locked classic BPF filter that keeps
// IPv4 packets whose source or destination is the address, drops the outgoing copy that a
// loopback device shows of each packet, and cuts every packet after its headers. Packets arrive
// in a TPACKET_V3 receive ring (no system call per packet); each frame carries a virtio_net_hdr
// so that GRO/TSO super-packets are handed out as the wire datagrams they stand for.
//
// Owns the packet socket, the mapped ring and the wake-up eventfd. Opening needs CAP_NET_RAW;
// nothing after opening does. Receive runs on one thread at a time; Wake, Close and
// ReadStatistics may be called from another thread, also while a Receive is blocked. The
// destructor must not run before a Receive in progress has returned (the owner joins the
// receiving thread first).
class CaptureSocket final {
  public:
    // Cumulative kernel counters of this socket since it was opened.
    struct Statistics {
        std::uint64_t packets = 0;   // frames the kernel passed the filter (delivered or dropped)
        std::uint64_t drops = 0;     // frames lost because the ring was full
        std::uint64_t frames = 0;    // frames read from the ring
        std::uint64_t datagrams = 0; // wire datagrams handed out by Receive
    };

    // Ring geometry: 3 MiB in blocks of kBlockSize bytes; a block is handed to user space
    // when full or kBlockTimeoutMs after its first frame, and each hand-over wakes the reader.
    // The kernel drops whatever arrives while its next block is still ours, so the block
    // count bounds how long the reader may fall behind: at low packet rates each block lasts
    // one time-out (6 x 300 ms = 1.8 s); in a flood the 3 MiB hold about 19 000 frames of
    // ~160 bytes (85 ms at 230 000 frames a second). Large blocks keep the wake-ups few (about
    // 70 a second in such a flood, a dozen in a bulk transfer), which is most of what capture
    // costs. The rate meter's one-second passes see a frame at most 0.3 s (plus the capture
    // process's hold, CaptureRecord::kHoldMs) late. The whole ring is resident for as long as
    // the capture runs, so it is kept small: the reader only gathers frames into records and
    // hands them on.
    static constexpr std::uint32_t kBlockSize = 512u << 10;
    static constexpr std::uint32_t kBlockCount = 6;
    static constexpr std::uint32_t kBlockTimeoutMs = 300;
    // Bytes kept after the link header: the largest IPv4 header (60) plus the largest TCP header
    // (60); for IPv6 the fixed header (40) plus 120 bytes for a chain of extension headers and
    // the transport header behind it. Payload is never captured.
    static constexpr std::uint32_t kNetworkSnap = 120;
    static constexpr std::uint32_t kNetworkSnapIpv6 = 160;

    // Opens a capture socket for `address` (dotted quad). On failure returns null and leaves the
    // errno of the failing call in `error` (EPERM without CAP_NET_RAW, EINVAL for an address
    // that is not a dotted quad).
    static std::unique_ptr<CaptureSocket> Open(const std::string& address, int& error);

    // Opens the one capture socket of the whole host: every IPv4 and IPv6 frame on every interface,
    // sent or received, whatever its addresses (which addresses are the host's is decided in
    // user space, from the netlink view, so addresses that appear later need no new socket).
    // Frames that are not for this host (PACKET_OTHERHOST) and the outgoing copy of loopback
    // frames are dropped in the kernel; headers only. Read it with VisitBlock, not Receive.
    // Null on failure with the errno of the failing call in `error` (EPERM without
    // CAP_NET_RAW).
    static std::unique_ptr<CaptureSocket> OpenHost(int& error);

    // One frame of the ring, as VisitBlock shows it. `head` borrows the ring.
    struct Frame {
        std::span<const std::uint8_t> head; // captured bytes from the network header on
        std::uint32_t length = 0;           // real length from the network header on
        std::int32_t ifindex = 0;           // device it was seen on
        std::uint8_t packetType = 0;        // sll_pkttype
        std::uint8_t gsoType = 0;           // virtio_net_hdr gso_type
        std::uint16_t gsoSize = 0;          // virtio_net_hdr gso_size
    };
    using FrameVisitor = void (*)(void* context, const Frame& frame);

    // Waits up to `timeoutMs` (-1: no limit) for the next ring block, calls `visit` for each of
    // its frames in order, hands the block back to the kernel and returns the number of frames.
    // 0 when the time ran out; -1 once woken (errno EINTR) or closed (EBADF), or when `watchFd`
    // (>= 0) reports an error or hang-up (errno EPIPE): the capture process watches its pipe
    // this way, so it ends when the reader goes. Not to be mixed with Receive on one socket.
    int VisitBlock(FrameVisitor visit, void* context, int watchFd, int timeoutMs);

    ~CaptureSocket();
    CaptureSocket(const CaptureSocket&) = delete;
    CaptureSocket& operator=(const CaptureSocket&) = delete;

    // Waits for the next datagram, copies at most `size` of its first bytes into `buffer` and
    // returns its real length, which may exceed `size` (the bytes past `size` are not copied).
    // Returns -1 with errno set once the socket has been woken or closed (EINTR, EBADF) or on a
    // socket error.
    std::int32_t Receive(std::uint8_t* buffer, std::int32_t size);

    // Makes a blocked Receive return -1 promptly, and every later one at once.
    void Wake();

    // Wakes the receiver for good and stops the kernel from filling the ring. The ring and the
    // descriptors stay until the destructor, because a receive running on another thread may
    // still be reading them; the per-packet path therefore takes no lock. False with errno
    // EBADF when already closed.
    bool Close();

    // The packet socket's descriptor, or -1 once closed.
    int Descriptor() const { return closed.load() ? -1 : socketFd; }
    // The address given to Open, dotted quad.
    const std::string& Address() const { return address; }

    // Reads and accumulates the kernel's counters (the kernel resets them on every read), with
    // the receiver's own. From one thread at a time (it keeps the running totals).
    Statistics ReadStatistics();

  private:
    CaptureSocket() = default;
    // `host`: the whole host's filter; otherwise only frames from or to the address.
    bool Setup(bool host, std::uint32_t addressNetworkOrder);
    // Reads the frame at `at` of `block` into `frame`; `next` gets the offset of the frame
    // after it (0: none). False for a frame whose offsets do not fit the block.
    bool ParseFrame(const std::uint8_t* block, std::uint32_t at, Frame& frame,
                    std::uint32_t& next) const;
    void ReleaseBlock();
    bool NextFrame();
    void Release();

    // Set by Open, released by the destructor alone.
    std::string address;
    int socketFd = -1;
    int wakeFd = -1;
    std::uint8_t* ring = nullptr;
    std::size_t ringSize = 0;

    // Set once by Wake (and Close); every Receive tests it first.
    std::atomic<bool> woken{false};
    std::atomic<bool> closed{false};

    // The walk through the ring (receiving thread only).
    std::uint32_t blockIndex = 0;
    std::uint8_t* block = nullptr;      // block owned by user space, or null
    std::uint32_t framesLeft = 0;       // frames of `block` not yet parsed
    std::uint32_t frameOffset = 0;      // offset of the next frame within `block`
    WireSegments segments{{}, 0, 0, 0}; // the current frame's wire datagrams (in `block`)
    std::uint32_t segmentNext = 0;      // next of them to hand out
    std::uint32_t segmentCount = 0;     // how many; 0 = no current frame

    // Written by the receiving thread alone (plain load + store), read by ReadStatistics.
    std::atomic<std::uint64_t> framesRead{0};
    std::atomic<std::uint64_t> datagramsOut{0};

    // Accumulated PACKET_STATISTICS (the caller's thread only).
    Statistics totals;
};
