#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <signal.h>

#include "packets/CaptureRecord.h"

// The host's one capture socket: every IPv4 and IPv6 frame sent or received on any interface.
//
// A packet socket (AF_PACKET, SOCK_RAW, ETH_P_ALL) with a locked classic BPF filter that keeps
// IPv4 and IPv6 frames for this host, drops the outgoing copy that a loopback device shows of
// each packet, and cuts every frame after its headers. Frames arrive in a TPACKET_V3 receive
// ring (no system call per frame); each carries a virtio_net_hdr, so that the reader can split
// GRO/TSO super-packets into the wire datagrams they stand for (WireSegments).
//
// Owns the packet socket, the mapped ring and the wake-up eventfd. Opening needs CAP_NET_RAW;
// nothing after opening does. VisitBlock runs on one thread at a time; Wake and Close may be
// called from another thread, also while a VisitBlock is blocked. The destructor must not run
// before a VisitBlock in progress has returned (the owner joins the reading thread first).
class CaptureSocket final {
  public:
    // Cumulative kernel counters of this socket since it was opened.
    struct Statistics {
        std::uint64_t packets = 0; // frames the kernel passed the filter (delivered or dropped)
        std::uint64_t drops = 0;   // frames lost because the ring was full
        std::uint64_t frames = 0;  // frames read from the ring
    };

    // Ring geometry: 3 MiB in blocks of kBlockSize bytes; a block is handed to user space
    // when full or kBlockTimeoutMs after its first frame. The kernel drops whatever arrives
    // while its next block is still ours, so the blocks the reader does not hold bound how
    // long it may fall behind. Sized by time at desktop rates: a block holds about 450 frames
    // of ~144 bytes, so up to 1,500 datagrams a second each block lasts one time-out, and the
    // ring bridges a stall of the reader (a loaded desktop, a paused process) of
    // 47 x 300 ms = 14 s; in a flood the 47 others hold about 21 000 frames (90 ms at 230 000
    // frames a second). Small blocks alone would wake the reader for every 450 frames; in a
    // flood (a block handed over full) the reader therefore waits kFloodPaceMs before it
    // waits for the ring again, and takes all blocks handed over meanwhile in one wake-up
    // (at most about 1000 / kFloodPaceMs wake-ups a second, as few as with four large blocks).
    // Every frame of a second has been handed over 0.3 s after that second (plus one pace),
    // before the capture process writes the second's records (CaptureRecord::kFlushPhaseMs).
    // The whole ring is resident for as long as the capture runs, so it is kept small: the
    // reader only gathers frames into records and hands them on.
    static constexpr std::uint32_t kBlockSize = 64u << 10;
    static constexpr std::uint32_t kBlockCount = 48;
    static constexpr std::uint32_t kBlockTimeoutMs = 300;
    static constexpr int kFloodPaceMs = 20;
    static_assert(kBlockTimeoutMs + kFloodPaceMs + 50 <= CaptureRecord::kFlushPhaseMs);
    // The most a frame keeps after its link header (the fixed cut, for frames whose headers the
    // kernel's flow dissector does not measure): the largest IPv4 header (60) plus the largest
    // TCP header (60); for IPv6 the fixed header (40) plus 120 bytes for a chain of extension
    // headers and the transport header behind it. Other frames keep their headers exactly (and
    // IPv4 other than TCP 12 bytes more, which the overhead test reads): see the filter.
    static constexpr std::uint32_t kNetworkSnap = 120;
    static constexpr std::uint32_t kNetworkSnapIpv6 = 160;

    // Opens the one capture socket of the whole host: every IPv4 and IPv6 frame on every interface,
    // sent or received, whatever its addresses (which addresses are the host's is decided in
    // user space, from the netlink view, so addresses that appear later need no new socket).
    // Frames that are not for this host (PACKET_OTHERHOST) and the outgoing copy of loopback
    // frames are dropped in the kernel; headers only. Null on failure with the errno of the failing
    // call in `error` (EPERM without CAP_NET_RAW).
    static std::unique_ptr<CaptureSocket> OpenHost(int& error);

    // One frame of the ring, as VisitBlock shows it. `head` borrows the ring.
    struct Frame {
        std::span<const std::uint8_t> head; // captured bytes from the network header on
        std::uint32_t length = 0;           // real length from the network header on
        std::int32_t ifindex = 0;           // device it was seen on
        std::uint8_t packetType = 0;        // sll_pkttype
        std::uint8_t gsoType = 0;           // virtio_net_hdr gso_type
        std::uint16_t gsoSize = 0;          // virtio_net_hdr gso_size
        std::uint32_t second = 0;           // arrival, whole seconds of CLOCK_REALTIME (tp_sec)
    };
    using FrameVisitor = void (*)(void* context, const Frame& frame);

    // Waits up to `timeoutMs` (-1: no limit) for the next ring block, calls `visit` for each of
    // its frames in order, hands the block back to the kernel and returns the number of frames.
    // 0 when the time ran out or a signal handler ran; -1 once woken (errno EINTR) or closed
    // (EBADF), or when `watchFd` (>= 0) reports an error or hang-up (errno EPIPE): the capture
    // process watches its pipe this way, so it ends when the reader goes.
    int VisitBlock(FrameVisitor visit, void* context, int watchFd, int timeoutMs);

    // The signal mask to wait under: a caller that keeps a signal blocked while it looks at
    // what the signal's handler set, and unblocked here, cannot miss a signal that comes
    // between its look and the wait (the kernel swaps the masks atomically). Without it the
    // wait keeps the thread's own mask.
    void SetWaitSignalMask(const sigset_t& mask);

    ~CaptureSocket();
    CaptureSocket(const CaptureSocket&) = delete;
    CaptureSocket& operator=(const CaptureSocket&) = delete;

    // Makes a blocked VisitBlock return -1 promptly, and every later one at once.
    void Wake();

    // Wakes the reader for good and stops the kernel from filling the ring. The ring and the
    // descriptors stay until the destructor, because a VisitBlock running on another thread may
    // still be reading them; the per-frame path therefore takes no lock. False with errno
    // EBADF when already closed.
    bool Close();

    // The packet socket's descriptor, or -1 once closed.
    int Descriptor() const { return closed.load() ? -1 : socketFd; }

    // Reads and accumulates the kernel's counters (the kernel resets them on every read), with
    // the reader's own. From one thread at a time (it keeps the running totals).
    Statistics ReadStatistics();

  private:
    CaptureSocket() = default;
    bool Setup();
    // Reads the frame at `at` of `block` into `frame`; `next` gets the offset of the frame
    // after it (0: none). False for a frame whose offsets do not fit the block.
    bool ParseFrame(const std::uint8_t* block, std::uint32_t at, Frame& frame,
                    std::uint32_t& next) const;
    void Release();

    // Set by OpenHost, released by the destructor alone.
    int socketFd = -1;
    int wakeFd = -1;
    std::uint8_t* ring = nullptr;
    std::size_t ringSize = 0;

    // Set once by Wake (and Close); every VisitBlock tests it first.
    std::atomic<bool> woken{false};
    std::atomic<bool> closed{false};

    // Set before the first VisitBlock, by its thread (reading thread only).
    sigset_t waitMask{};
    bool hasWaitMask = false;

    // The last block was handed over full, not by its time-out: the next wait for the ring
    // starts with a pause of kFloodPaceMs (reading thread only).
    bool flooded = false;

    // The next ring block to read (reading thread only).
    std::uint32_t blockIndex = 0;

    // Written by the reading thread alone (plain load + store), read by ReadStatistics.
    std::atomic<std::uint64_t> framesRead{0};

    // Accumulated PACKET_STATISTICS (the caller's thread only).
    Statistics totals;
};
