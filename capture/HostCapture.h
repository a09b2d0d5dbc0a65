#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/AddressMonitor.h"
#include "capture/WorkerThread.h"
#include "packets/CaptureRecord.h"

class ProfileStore;
class ProfileAccounting;

// The windows' process side of the one capture of the host: reads the records that the capture
// process (ratewick-capture) writes into its pipe and plays the part of the packet listeners,
// one per current local address, following the netlink view of the addresses (AddressMonitor)
// while it runs, with no new socket and no privilege.
//
// Each captured frame is delivered to the listeners of its source and destination addresses,
// once each, and counts only for the profiles bound to those addresses. A frame seen on a bridge
// port or a bond slave counts where its master shows it again, also for an address the port
// holds itself; a frame seen on the device under a VLAN (macvlan, ipvlan) and again on the VLAN
// device counts on the VLAN device, unless the lower device holds the address itself (its
// untagged frames). Loopback (local-to-local traffic) counts as any other device. A broadcast or
// multicast received on the device that holds a listener's address reaches that listener. The frame
// is one accounting step of the rate meter for all the wire datagrams it stands for
// (ProfileAccounting::AccountSegments), whatever the number of listeners it reaches.
//
// An IPv6 datagram belongs to the interface that holds its source or destination address (a
// multicast also to the interface it was sent or received on, if that holds any address), once per
// such interface, with the same rule for lower devices. There it is counted for the profiles
// of the interface's IPv4 addresses (ProfileAccounting::AccountIpv6), once however many it holds;
// on an interface without an IPv4 address, which no profile can be bound to, "Default" alone counts
// it.
//
// A profile bound to every address of the host (`ip` "*", Profile::BoundToAllAddresses) counts
// each datagram that belongs to any of them once, IPv4 and IPv6 alike: as a download when it
// is addressed to any local address (so one between two local addresses is a download), as an
// upload otherwise (a received broadcast or multicast too, as for the other profiles).
// Tunnels (AddressMonitor::View::tunnels) are left out: their datagrams are counted as the
// encapsulated traffic that carries them on the device beneath. Loopback-only traffic
// (127.0.0.0/8, ::1) belongs to no address of the view and counts for no one.
//
// A profile bound to a network counts each datagram of an address that its network's interfaces
// hold (Profile::networkInterfaces, kept by NetworkBinding), IPv4 by the device that holds the
// address, IPv6 by the interface it belongs to, once however many of them it reaches.
//
// The "Default" profile follows the host: whenever its `ip` is not one of the current
// addresses (nor "*") and there is one, it is bound to the first (and saved with it by the
// owner).
//
// Each frame is judged by the addresses the host held when it was captured: an address change
// is applied in capture order, once the stream has passed the second it was seen in (a frame
// record of a later second, or a second-end or alive record of that second or a later one);
// the records of that very second, captured before or after it, are judged by every address
// held during the second (those of the view before the change and after it). Traffic captured
// just before an address goes away therefore still counts for it, though its records come up
// to half a second later. Without a capture stream changes apply at once.
//
// One thread, owned: it alone reads the pipe and the netlink socket and keeps the view, so the
// per-frame path takes no lock but the profile lock (once) and allocates nothing. The record
// descriptor is borrowed (the CaptureProcess owns it); the accounting and the store are borrowed
// and outlive this object.
class HostCapture final : public WorkerThread {
  public:
    // Called once, on the capture thread, when the capture process ends or its stream breaks.
    using EndedCallback = void (*)(void* context);

    // `start`: the address list the program started with (read from `monitor`), so that start-up
    // uses one list; later changes arrive through `monitor`.
    HostCapture(int recordDescriptor, std::unique_ptr<AddressMonitor> monitor,
                AddressMonitor::View start, ProfileAccounting& accounting, ProfileStore& profiles);
    ~HostCapture() override;

    void SetEndedCallback(EndedCallback callback, void* context);
    // Called once, on the capture thread, when the capture process first reports frames that
    // the kernel dropped (the counts of this run are then too low). `afterStall`: the report
    // came while the capture process was stalled or within kStallLossWindowMs of its
    // reporting again, so the frames were lost to the stall (its ring filled while it did not
    // read), not to traffic faster than it reads. Same context.
    using LossCallback = void (*)(void* context, bool afterStall);
    void SetLossCallback(LossCallback callback);
    static constexpr int kStallLossWindowMs = 5000;
    // Called on the capture thread with true when the capture process, still running, has
    // written nothing for CaptureRecord::kSilentAfterMs (it is stalled), and with false when it
    // writes again. Same context.
    using SilenceCallback = void (*)(void* context, bool silent);
    void SetSilenceCallback(SilenceCallback callback);

    // Binds "Default" to the host if needed and starts the thread. A started capture is
    // stopped first, so there is never more than one reader; a stopped one starts again.
    void Start();
    // Ends the thread (waking it) and waits for it.
    void Stop();

    // The addresses that now have a listener, dotted quads each followed by one blank.
    std::string ListenerAddresses() const;
    // Whether the capture process has ended.
    bool Ended() const { return ended.load(); }
    // From now on the end of the capture process is expected (the program asked for it): the
    // ended callback is not called for it.
    void ExpectEnd() { endExpected.store(true); }
    // Waits up to `timeoutMs` until the capture process's stream has ended and every record
    // before its end has been accounted. True when it has.
    bool WaitEnded(int timeoutMs) const;
    // Wire datagrams delivered to listeners, and kernel drops the capture process reported.
    std::uint64_t Datagrams() const { return datagrams.load(std::memory_order_relaxed); }
    std::uint64_t KernelDrops() const { return kernelDrops.load(std::memory_order_relaxed); }
    // Frames captured (a super-packet is one), however many records carried them.
    std::uint64_t Frames() const { return frames.load(std::memory_order_relaxed); }

    // Binds the first profile named "Default" to the first address of `view` when its `ip` is
    // not one of them (and there is one). Takes the profile lock. True when it changed.
    static bool FollowHost(ProfileStore& profiles, const AddressMonitor::View& view);

  protected:
    void Run() override;

  private:
    void Apply(AddressMonitor::View fresh);
    // A change of the addresses seen now: applied at once without a capture stream, otherwise
    // queued until the stream has passed the current second.
    void Changed(AddressMonitor::View fresh);
    // Applies the queued changes seen in `second` and earlier (all of them for 0).
    void ApplyThrough(std::uint32_t second);
    // The view a frame of `second` is judged by: the current one, or while a change seen in
    // that second waits, every address held during it.
    const AddressMonitor::View& ViewAt(std::uint32_t second);
    // Delivers the frames a record stands for (its `repeat`) to their listeners.
    void Dispatch(const CaptureRecord& record, const AddressMonitor::View& held);
    // The same for an IPv6 frame: once per interface it belongs to.
    void DispatchIpv6(const CaptureRecord& record, const AddressMonitor::View& held);
    // Parses the records held in `buffer`; false when the stream is corrupt.
    bool ParseHeld(bool afterStall);
    void End();

    int recordFd = -1;
    std::unique_ptr<AddressMonitor> monitor;
    ProfileAccounting& accounting;
    ProfileStore& store;
    int wakeFd = -1;

    // Capture thread only (set before it starts).
    AddressMonitor::View view;
    // Changes seen while records of earlier seconds may still be on their way, oldest first,
    // one per second of the real-time clock: the view after the last change of that second,
    // and every address held during it (the view before the first change of the second and
    // all views after it).
    struct Pending {
        std::uint32_t second = 0;
        AddressMonitor::View after;
        AddressMonitor::View during;
    };
    std::vector<Pending> pending;
    // Whether the capture stream is read (changes wait for it) or not (they apply at once).
    bool reading = false;
    // The addresses that the frame being dispatched belongs to; its capacity holds every
    // address of `view` and of each pending view.
    std::vector<std::uint32_t> owners;
    // The device that holds each of `owners`, in the same order; the same capacity.
    std::vector<std::int32_t> ownerInterfaces;
    std::vector<std::uint8_t> buffer; // records read and not yet parsed, from the front
    std::size_t held = 0;

    EndedCallback endedCallback = nullptr;
    LossCallback lossCallback = nullptr;
    SilenceCallback silenceCallback = nullptr;
    void* endedContext = nullptr;
    std::atomic<bool> ended{false};
    std::atomic<bool> endExpected{false};
    std::atomic<std::uint64_t> datagrams{0};
    std::atomic<std::uint64_t> kernelDrops{0};
    std::atomic<std::uint64_t> frames{0};

    // Guards listenerText (written on each address change, read by observers). Taken alone.
    mutable std::mutex listenerLock;
    std::string listenerText;
};
