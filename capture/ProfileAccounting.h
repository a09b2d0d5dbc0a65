#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "capture/AddressMonitor.h"
#include "capture/AttributionSink.h"
#include "capture/HostShare.h"
#include "capture/NetworkSink.h"
#include "packets/WireSegments.h"

class ProfileStore;
class RateMeter;

// The profiles' accounting: matches each captured datagram against every profile's address and
// filters, adds it to the day totals of those it matches, and feeds the rate meter's counters
// with what the selected profile counts. Runs on the capture thread; allocates nothing.
class ProfileAccounting final {
  public:
    // `profiles` (may be null: nothing is counted) and `rates` are borrowed and outlive this.
    // The profile lock is taken before the rate meter's counter lock.
    ProfileAccounting(ProfileStore* profiles, RateMeter& rates);

    // Position in the profile list of the profile whose packets feed the rate meter; any
    // thread, at any time.
    void SetSelectedProfile(std::int32_t index) { selectedProfile.store(index); }
    std::int32_t SelectedProfile() const { return selectedProfile.load(); }
    RateMeter& Rates() const { return rates; }

    // Where each profile's counted bytes are also reported, flow by flow (null: nowhere, and
    // the accounting costs what it did without one). Borrowed; set before capture starts and
    // left until it has stopped. The sink is called under the profile lock that the accounting
    // already holds, so attribution takes no lock of its own on the per-packet path.
    void SetAttributionSink(AttributionSink* sink) { attribution = sink; }
    // Where the host's traffic goes by interface, as the profiles bound to every address count
    // it but without their filters (null: nowhere). Borrowed; set before capture starts and left
    // until it has stopped. Called under the profile lock, once per accounting step.
    void SetNetworkSink(NetworkSink* sink) { networks = sink; }

    // Accounting of one captured IPv4 frame that stands for `segments.Count()` wire datagrams
    // (a GRO/TSO super-packet, or one plain datagram), in one step: the profile lock is taken
    // once, each profile is tested once per kind of segment (first, middle, last: at most three
    // tests, since the middle ones are alike), and every matching profile gets the bytes of all
    // its matching wire datagrams in today's day totals at once; the one at `selectedProfile`
    // also feeds the counters with them and an assumed header overhead per datagram (40 bytes
    // when it is longer than 40 and passes the TCP header test, otherwise 28), as a download
    // when the destination is the profile's address. Totals equal those of accounting each wire
    // datagram as a frame of its own.
    //
    // Only profiles whose `ip` is one of `owners` count anything: the host-order addresses of
    // the host that the datagram belongs to (its source, its destination, or for a received
    // broadcast or multicast the addresses of the device it arrived on). So a profile counts
    // only its own address's traffic, a profile bound to an absent address counts nothing, and
    // a datagram between two local addresses counts once for the profiles of each.
    // `repeat`: how many such frames in a row (same addresses, ports, length and layout; at
    // most kMaxRepeat), accounted at once. The profiles bound to every address count them by
    // `whole` alone. Allocates nothing.
    // `second`: the frames' second of arrival (whole seconds of the real-time clock; 0 for
    // now): they are booked on its local day, and shown in the rate of that second
    // (RateMeter::AddToCounters).
    // `ownerInterfaces`: the device that holds each of `owners`, in the same order. A profile
    // bound to a network counts the datagram when one of them is among its network's
    // interfaces (Profile::networkInterfaces), as the profile of that owner; without them it
    // counts nothing.
    void AccountSegments(const WireSegments& segments, std::span<const std::uint32_t> owners,
                         std::uint32_t repeat = 1, HostShare whole = {}, std::uint32_t second = 0,
                         std::span<const std::int32_t> ownerInterfaces = {});
    // The same for IPv4 wire datagrams that all account alike, given by their totals: `head`,
    // the headers they share (the first 40 bytes are read; the TCP layout test holds), every
    // one of them longer than 40 bytes; `wireBytes` and `wireDatagrams` over all of them. Each
    // profile is tested once. Totals equal those of AccountSegments over the frames they came
    // from. Allocates nothing.
    void AccountTotals(std::span<const std::uint8_t> head, std::uint32_t wireBytes,
                       std::uint32_t wireDatagrams, std::span<const std::uint32_t> owners,
                       HostShare whole = {}, std::uint32_t second = 0,
                       std::span<const std::int32_t> ownerInterfaces = {});
    // The IPv6 counterpart of AccountSegments, for one captured IPv6 frame (`head`: its captured
    // bytes from the IPv6 header on) that belongs to the interface `owner` (an interface index:
    // one that holds its source or destination, or the one a multicast crossed).
    //
    // When `owner` holds an IPv4 address (one of `present`), the profiles bound to the IPv4
    // addresses of `owner` may count it, and no other profile; its direction is a download when
    // the destination is one of `owner`'s IPv6 addresses (`local6`). When it holds none (an
    // IPv6-only network, which no profile can be bound to), the first profile named "Default"
    // alone may count it, whatever its `ip`, with the direction by the same rule. The profiles
    // bound to every address count it by `whole` alone, whatever `owner` (the caller passes it
    // with one interface of the datagram only). A profile bound to a network counts it when
    // `owner` is one of its network's interfaces, whatever addresses that holds. The filters
    // test the far end (MatchesIpv6Packet).
    //
    // Assumed header overhead per wire datagram: the fixed IPv6 header (40) plus 20 for TCP, or
    // plus 8 for anything else. One lock, one match per profile (every wire datagram of a
    // super-packet has the same addresses and ports). Allocates nothing.
    void AccountIpv6(const WireSegments& segments, std::span<const std::uint8_t> head,
                     std::span<const AddressMonitor::Address> present,
                     std::span<const AddressMonitor::Address6> local6, std::int32_t owner,
                     std::uint32_t repeat = 1, HostShare whole = {}, std::uint32_t second = 0);

    // Keeps repeat x the largest frame (64 KiB plus repeated headers) within a day cell's
    // 32-bit addition.
    static constexpr std::uint32_t kMaxRepeat = 1024;

  private:
    // What the matcher and the overhead test read of a datagram: its first 40 bytes.
    static constexpr std::size_t kMatchRead = 40;
    // Wire datagrams that match alike, built before the profile lock is taken: the bytes and
    // length the match sees, and what all of them add to a profile that matches.
    struct DatagramKind {
        std::array<std::uint8_t, kMatchRead> bytes{};
        std::int32_t length = 0;
        std::int64_t totalBytes = 0;
        float totalOverhead = 0.0f;
        // Matches exactly when the first kind does: the same addresses and ports, and a
        // length past every threshold of the match (so all segments of a TCP super-packet).
        bool likeFirst = false;
    };
    // Under the profile lock: each profile whose `ip` is one of `owners` (or that is bound to
    // every address, when `whole` counts) is tested once per kind (kinds like the first take its
    // answer) and gets the totals of the kinds it matches, with the direction of the last one
    // it was tested on; the attribution sink, when set, gets the same bytes under the same lock.
    void AccountKinds(std::span<const DatagramKind> kinds, std::span<const std::uint32_t> owners,
                      std::span<const std::int32_t> ownerInterfaces, HostShare whole,
                      std::uint32_t second);

    ProfileStore* profiles = nullptr;
    RateMeter& rates;
    AttributionSink* attribution = nullptr;
    NetworkSink* networks = nullptr;
    std::atomic<std::int32_t> selectedProfile = 0;
};
