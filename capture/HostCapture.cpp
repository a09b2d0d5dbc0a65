#include "capture/HostCapture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/if_packet.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "capture/ProfileAccounting.h"
#include "capture/RateMeter.h"
#include "packets/ByteReader.h"
#include "packets/IpHeader.h"
#include "packets/Ipv6Header.h"
#include "packets/RealTime.h"
#include "packets/WireSegments.h"
#include "storage/ProfileStore.h"

static_assert(ProfileAccounting::kMaxRepeat == CaptureRecord::kMaxRepeat,
              "a record never stands for more frames than one accounting step takes");

namespace {
// Bytes read from the pipe at once: about two ring blocks' worth of records.
constexpr std::size_t kReadSize = 256u << 10;
constexpr const char* kDefaultName = "Default";
// Seconds with address changes that may wait for the capture stream at once.
constexpr std::size_t kMaxPending = 64;

template <class T> void AddMissing(std::vector<T>& into, const std::vector<T>& from) {
    for (const T& item : from) {
        if (std::find(into.begin(), into.end(), item) == into.end()) {
            into.push_back(item);
        }
    }
}

// Adds to `into` every address and device role of `from` that it lacks: the view of a second
// in which the host held the addresses of both.
void Unite(AddressMonitor::View& into, const AddressMonitor::View& from) {
    AddMissing(into.addresses, from.addresses);
    AddMissing(into.addresses6, from.addresses6);
    AddMissing(into.lowers, from.lowers);
    AddMissing(into.enslaved, from.enslaved);
    AddMissing(into.tunnels, from.tunnels);
}

// Whether second `a` comes before second `b`, across the turn of the 32-bit counter.
bool Before(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}
} // namespace

HostCapture::HostCapture(int recordDescriptor, std::unique_ptr<AddressMonitor> addressMonitor,
                         AddressMonitor::View start, ProfileAccounting& profileAccounting,
                         ProfileStore& profiles)
    : recordFd(recordDescriptor), monitor(std::move(addressMonitor)), accounting(profileAccounting),
      store(profiles), buffer(kReadSize + CaptureRecord::kMaxSize) {
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Apply(std::move(start));
}

HostCapture::~HostCapture() {
    Stop();
    if (wakeFd >= 0) {
        close(wakeFd);
    }
}

void HostCapture::SetEndedCallback(EndedCallback callback, void* context) {
    endedCallback = callback;
    endedContext = context;
}

void HostCapture::SetLossCallback(LossCallback callback) {
    lossCallback = callback;
}

void HostCapture::SetSilenceCallback(SilenceCallback callback) {
    silenceCallback = callback;
}

void HostCapture::Start() {
    // A thread still reading would otherwise be left blocked in poll while StartThread joins
    // it, and the wake-up of an earlier Stop would end the new one at once.
    Stop();
    if (wakeFd >= 0) {
        std::uint64_t pending = 0;
        [[maybe_unused]] const auto drained = read(wakeFd, &pending, sizeof pending);
    }
    FollowHost(store, view);
    StartThread();
}

void HostCapture::Stop() {
    running = false;
    if (wakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(wakeFd, &one, sizeof one);
    }
    Join();
}

std::string HostCapture::ListenerAddresses() const {
    std::lock_guard guard(listenerLock);
    return listenerText;
}

bool HostCapture::FollowHost(ProfileStore& profiles, const AddressMonitor::View& view) {
    if (view.addresses.empty()) {
        return false;
    }
    return profiles.Edit([&view](std::vector<Profile>& list) {
        for (Profile& profile : list) {
            if (profile.name != kDefaultName) {
                continue;
            }
            std::uint32_t own = 0;
            // Bound to every address or to a network, it follows the host already.
            if (profile.BoundToAllAddresses() || profile.BoundToNetwork() ||
                (IpHeader::ParseAddress(profile.ip, own) && view.Holds(own))) {
                return false;
            }
            profile.ip = AddressMonitor::Dotted(view.addresses.front().address);
            return true;
        }
        return false;
    });
}

void HostCapture::Apply(AddressMonitor::View fresh) {
    view = std::move(fresh);
    // Room for every address of any view a frame may be judged by, so that the per-frame path
    // never grows it.
    owners.clear();
    owners.reserve(view.addresses.size());
    for (const Pending& change : pending) {
        owners.reserve(change.during.addresses.size());
    }
    ownerInterfaces.clear();
    ownerInterfaces.reserve(owners.capacity());
    std::lock_guard guard(listenerLock);
    listenerText = view.Text();
}

void HostCapture::Changed(AddressMonitor::View fresh) {
    const AddressMonitor::View& latest = pending.empty() ? view : pending.back().after;
    if (fresh == latest) {
        return;
    }
    if (!reading) {
        Apply(std::move(fresh));
        FollowHost(store, view);
        return;
    }
    auto second = static_cast<std::uint32_t>(RealTimeMs() / 1000);
    // A clock set back files the change with the last one, so the queue stays in order.
    if (!pending.empty() && !Before(pending.back().second, second)) {
        second = pending.back().second;
    }
    if (!pending.empty() && pending.back().second == second) {
        Unite(pending.back().during, fresh);
        pending.back().after = std::move(fresh);
    } else {
        Pending change{second, fresh, latest};
        Unite(change.during, change.after);
        pending.push_back(std::move(change));
    }
    owners.reserve(pending.back().during.addresses.size());
    ownerInterfaces.reserve(owners.capacity());
    // A capture stalled for long while the addresses keep changing: the oldest changes apply
    // without waiting for records that may never come, so the queue stays small.
    if (pending.size() > kMaxPending) {
        ApplyThrough(pending[pending.size() - kMaxPending - 1].second);
    }
}

void HostCapture::ApplyThrough(std::uint32_t second) {
    std::size_t done = 0;
    while (done < pending.size() && (second == 0 || !Before(second, pending[done].second))) {
        ++done;
    }
    if (done == 0) {
        return;
    }
    AddressMonitor::View latest = std::move(pending[done - 1].after);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
    Apply(std::move(latest));
    FollowHost(store, view);
}

const AddressMonitor::View& HostCapture::ViewAt(std::uint32_t second) {
    if (pending.empty()) {
        return view;
    }
    if (second == 0) {
        ApplyThrough(0);
        return view;
    }
    ApplyThrough(second - 1);
    if (!pending.empty() && pending.front().second == second) {
        return pending.front().during;
    }
    return view;
}

void HostCapture::End() {
    if (!ended.exchange(true) && endedCallback != nullptr && !endExpected.load()) {
        endedCallback(endedContext);
    }
}

bool HostCapture::WaitEnded(int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ended.load()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void HostCapture::Run() {
    reading = recordFd >= 0;
    // A running capture process writes at least every CaptureRecord::kAliveIntervalMs; after
    // kSilentAfterMs without a record it is stalled (stopped, starved of CPU, swapped out) and
    // the network only looks idle.
    auto lastRecord = std::chrono::steady_clock::now();
    bool silent = false;
    // When the last stall ended; loss reported soon after it is the stall's.
    std::optional<std::chrono::steady_clock::time_point> stallEnded;
    while (running) {
        pollfd waits[3] = {{reading ? recordFd : -1, POLLIN, 0},
                           {monitor ? monitor->Descriptor() : -1, POLLIN, 0},
                           {wakeFd, POLLIN, 0}};
        int timeoutMs = -1;
        if (reading && !silent) {
            const auto left = lastRecord +
                              std::chrono::milliseconds(CaptureRecord::kSilentAfterMs) -
                              std::chrono::steady_clock::now();
            timeoutMs = static_cast<int>(std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
        }
        const int ready = poll(waits, 3, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (ready == 0) {
            if (reading && !silent &&
                std::chrono::steady_clock::now() - lastRecord >=
                    std::chrono::milliseconds(CaptureRecord::kSilentAfterMs)) {
                silent = true;
                if (silenceCallback != nullptr) {
                    silenceCallback(endedContext, true);
                }
            }
            continue;
        }
        if ((waits[2].revents & POLLIN) != 0 || !running) {
            break;
        }
        // Frames first: those already in the pipe were captured before the address change
        // that may be waiting beside them, so they are judged by the addresses of their time.
        if (reading && (waits[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = read(recordFd, buffer.data() + held, kReadSize);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                // The capture process ended: counting stops, and no record will wait for the
                // address changes.
                reading = false;
                ApplyThrough(0);
                End();
            } else if (got > 0) {
                lastRecord = std::chrono::steady_clock::now();
                if (silent) {
                    silent = false;
                    stallEnded = lastRecord;
                    if (silenceCallback != nullptr) {
                        silenceCallback(endedContext, false);
                    }
                }
                held += static_cast<std::size_t>(got);
                const bool afterStall =
                    stallEnded &&
                    lastRecord - *stallEnded < std::chrono::milliseconds(kStallLossWindowMs);
                if (!ParseHeld(afterStall)) {
                    reading = false;
                    ApplyThrough(0);
                    End();
                }
            }
        }
        if ((waits[1].revents & POLLIN) != 0 && monitor->Drain()) {
            AddressMonitor::View fresh;
            if (AddressMonitor::Read(fresh)) {
                Changed(std::move(fresh));
            }
        }
    }
    // Stopped: the addresses shown are the host's now.
    reading = false;
    ApplyThrough(0);
}

bool HostCapture::ParseHeld(bool afterStall) {
    std::size_t at = 0;
    bool accounted = false;
    for (;;) {
        CaptureRecord record;
        const std::ptrdiff_t taken = CaptureRecord::Decode(
            std::span<const std::uint8_t>(buffer.data() + at, held - at), record);
        if (taken < 0) {
            return false;
        }
        if (taken == 0) {
            break;
        }
        at += static_cast<std::size_t>(taken);
        switch (record.kind) {
        case CaptureRecord::Kind::Frame:
            frames.store(frames.load(std::memory_order_relaxed) + record.repeat,
                         std::memory_order_relaxed);
            Dispatch(record, ViewAt(record.second));
            accounted = true;
            break;
        case CaptureRecord::Kind::Statistics:
            if (record.length > 0 && kernelDrops.exchange(record.length) == 0 &&
                lossCallback != nullptr) {
                lossCallback(endedContext, afterStall);
            }
            break;
        case CaptureRecord::Kind::Status:
            break;
        case CaptureRecord::Kind::SecondEnd:
            accounting.Rates().SecondAccounted(record.length);
            ApplyThrough(record.length);
            break;
        case CaptureRecord::Kind::Alive:
            if (record.second != 0) {
                ApplyThrough(record.second);
            }
            break;
        default:
            return false;
        }
    }
    if (accounted) {
        accounting.Rates().TrafficAccounted();
    }
    // A record cut by the read stays, moved to the front (at most kMaxSize bytes).
    if (at > 0 && at < held) {
        std::memmove(buffer.data(), buffer.data() + at, held - at);
    }
    held -= at;
    return true;
}

void HostCapture::Dispatch(const CaptureRecord& record, const AddressMonitor::View& held) {
    const std::uint32_t repeat = record.repeat;
    if (record.family == CaptureRecord::kFamilyIpv6) {
        DispatchIpv6(record, held);
        return;
    }
    if (record.family != CaptureRecord::kFamilyIpv4 || record.bytes.size() < 20) {
        return;
    }
    const ByteReader in(record.bytes);
    const std::uint32_t source = in.Be32(12);
    const std::uint32_t destination = in.Be32(16);
    // A bridge port or bond slave: its master shows the frame again and counts it there.
    if (held.IsEnslaved(record.ifindex)) {
        return;
    }
    const bool lower = held.IsLower(record.ifindex);
    const bool broadcast =
        record.packetType == PACKET_BROADCAST || record.packetType == PACKET_MULTICAST;
    // A record by totals carries its datagrams' count; only a record of equal frames is split.
    std::optional<WireSegments> segments;
    if (!record.byTotals) {
        segments.emplace(record.bytes, record.length, record.gsoType, record.gsoSize);
    }
    const std::uint64_t wireDatagrams =
        segments ? std::uint64_t{segments->Count()} * repeat : record.wireDatagrams;
    // The local addresses the datagram belongs to; each of their profiles counts it once, in
    // one accounting step (so a datagram between two local addresses is an upload for the
    // sender's profiles and a download for the receiver's, once each).
    owners.clear();
    ownerInterfaces.clear();
    // For the profiles bound to every address: the datagram counts once when one of its owners
    // is not a tunnel's address (a tunnel's datagrams are counted as the traffic that carries
    // them) and it was not seen on a tunnel; loopback-only traffic (127.0.0.0/8) has no owner.
    HostShare whole{.ifindex = record.ifindex};
    const bool onTunnel = held.IsTunnel(record.ifindex);
    for (const AddressMonitor::Address& listener : held.addresses) {
        const bool holder = listener.ifindex == record.ifindex;
        // The device under a VLAN (or macvlan, ipvlan) shows the frame again on its upper
        // device: there it counts only for the addresses it holds itself, whose untagged
        // frames no upper device shows. Any other device counts (loopback between local
        // addresses, and a datagram for an address of another interface, which Linux accepts
        // on any of them).
        if (lower && !holder) {
            continue;
        }
        // A received broadcast or multicast belongs to the addresses of its device.
        const bool ours =
            source == listener.address || destination == listener.address || (broadcast && holder);
        if (ours && owners.size() < owners.capacity()) {
            owners.push_back(listener.address);
            ownerInterfaces.push_back(listener.ifindex);
            datagrams.fetch_add(wireDatagrams, std::memory_order_relaxed);
            whole.counts = whole.counts || (!onTunnel && !held.IsTunnel(listener.ifindex));
            whole.isDown = whole.isDown || destination == listener.address;
        }
    }
    if (owners.empty()) {
        return;
    }
    if (segments) {
        accounting.AccountSegments(*segments, owners, repeat, whole, record.second,
                                   ownerInterfaces);
    } else {
        accounting.AccountTotals(record.bytes, record.wireBytes, record.wireDatagrams, owners,
                                 whole, record.second, ownerInterfaces);
    }
}

void HostCapture::DispatchIpv6(const CaptureRecord& record, const AddressMonitor::View& held) {
    const std::uint32_t repeat = record.repeat;
    Ipv6Header header;
    if (!header.Decode(record.bytes)) {
        return;
    }
    // The interfaces the datagram belongs to, each once: those holding its source or its
    // destination (two for a datagram between addresses of two local interfaces, as for IPv4),
    // and for a multicast the one it was sent or received on. An address held by more interfaces
    // than this (a link-local address given to several) counts on the first few only.
    std::array<std::int32_t, 4> owners{};
    std::size_t count = 0;
    const auto own = [&](std::int32_t ifindex) {
        if (count < owners.size() &&
            std::find(owners.begin(), owners.begin() + count, ifindex) == owners.begin() + count) {
            owners[count++] = ifindex;
        }
    };
    // For the profiles bound to every address, as for IPv4: once, when an interface of the
    // datagram is not a tunnel and it was not seen on one; a download when it is addressed to
    // any local address.
    HostShare whole{.ifindex = record.ifindex};
    for (const AddressMonitor::Address6& local : held.addresses6) {
        const bool toLocal =
            std::equal(local.address.begin(), local.address.end(), header.destination);
        if (toLocal || std::equal(local.address.begin(), local.address.end(), header.source)) {
            own(local.ifindex);
            whole.counts = whole.counts || !held.IsTunnel(local.ifindex);
            whole.isDown = whole.isDown || toLocal;
        }
    }
    // Multicast (neighbour discovery, listener reports) also goes out from the unspecified
    // address (duplicate address detection, a link without a link-local address yet): it is
    // the traffic of the interface it was sent or received on.
    const bool multicast =
        header.destination[0] == 0xff &&
        (record.packetType == PACKET_MULTICAST || record.packetType == PACKET_BROADCAST ||
         record.packetType == PACKET_OUTGOING);
    if (multicast && held.HoldsAny(record.ifindex)) {
        own(record.ifindex);
        whole.counts = whole.counts || !held.IsTunnel(record.ifindex);
    }
    if (held.IsTunnel(record.ifindex)) {
        whole.counts = false;
    }
    if (held.IsEnslaved(record.ifindex)) {
        return; // counted where its master shows it
    }
    const bool lower = held.IsLower(record.ifindex);
    const WireSegments segments(record.bytes, record.length, record.gsoType, record.gsoSize);
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t owner = owners[i];
        // Seen on a bridge port (or the like) and again on the upper device: it counts there,
        // unless the lower device holds the address itself.
        if (lower && owner != record.ifindex) {
            continue;
        }
        accounting.AccountIpv6(segments, record.bytes, held.addresses, held.addresses6, owner,
                               repeat, std::exchange(whole, {}), record.second);
        datagrams.fetch_add(std::uint64_t{segments.Count()} * repeat, std::memory_order_relaxed);
    }
}
