#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/NetworkSink.h"
#include "nettotals/NetworkDayRow.h"

// The host's traffic split by the network of the interface each datagram crossed, by day,
// between two saves: fed by the profiles' accounting (NetworkSink) on the capture thread,
// pointed at the networks of the moment by SetNetworks and emptied by Take.
//
// Not locked itself: every call, Count included, runs under the profile lock (Count is called
// in it; the owner calls the others inside ProfileStore::Edit), which is the one lock of the
// per-packet path. Count allocates nothing: the interface table is a short list searched by
// ifindex and the day cells have a fixed capacity; bytes that find no cell are tallied in
// Overflowed (a save frees the cells). Traffic of an interface on no known network (loopback,
// one without a default route) is not split.
class NetworkDayCounts final : public NetworkSink {
  public:
    struct Network {
        std::int32_t ifindex = 0;
        std::string id;
        std::string name;
    };

    // Cells (network and day pairs) held between two saves: a save every five minutes meets a
    // handful.
    static constexpr std::size_t kMaxCells = 256;

    NetworkDayCounts();

    // The networks from now on, one per interface. Traffic counted so far stays with the
    // network it was counted for, so a change of network splits the totals at the switch.
    // Allocates (off the per-packet path).
    void SetNetworks(const std::vector<Network>& networks);

    void Count(std::int32_t ifindex, std::uint64_t bytes, bool isDown, CalendarDay day) override;

    // Appends what was counted since the last Take to `rows` (added to a row of the same day and
    // network already there, which takes the latest name) and starts afresh.
    void Take(std::vector<NetworkDayRow>& rows);

    // Bytes that found no free cell since the start.
    std::uint64_t Overflowed() const { return overflowed; }

  private:
    // Interface to network slot; slots are never reused within a run, so a cell keeps naming
    // the network it was counted for.
    struct Route {
        std::int32_t ifindex = 0;
        std::uint32_t slot = 0;
    };
    struct Cell {
        std::uint32_t slot = 0;
        CalendarDay day;
        std::uint64_t download = 0;
        std::uint64_t upload = 0;
    };
    std::vector<Network> networkSlots; // ifindex unused here
    std::vector<Route> routes;
    std::vector<Cell> cells; // capacity kMaxCells, reserved once
    std::uint64_t overflowed = 0;
};
