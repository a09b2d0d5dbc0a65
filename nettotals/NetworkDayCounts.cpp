/*
 * Adds up bytes per network and day in a table of fixed capacity and hands them over in batches.
 * SetNetworks turns each interface into a slot index, Count goes from interface to slot to the
 * cell of that slot and day, and Take merges the cells into the caller's rows and empties the
 * table. Cells hold slot indexes rather than ids, so networkSlots may only grow and must keep its
 * order.
 */
#include "nettotals/NetworkDayCounts.h"

#include <algorithm>

namespace {

// Compares before adding because unsigned addition would wrap: with b = 10, an a above UINT64_MAX
// - 10 gives UINT64_MAX.
std::uint64_t SaturatingSum(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

} // namespace

NetworkDayCounts::NetworkDayCounts() {
    cells.reserve(kMaxCells);
}

void NetworkDayCounts::SetNetworks(const std::vector<Network>& networks) {
    routes.clear();
    for (const Network& network : networks) {
        if (network.ifindex <= 0 || network.id.empty()) {
            continue;
        }
        auto known = std::find_if(networkSlots.begin(), networkSlots.end(),
                                  [&](const Network& slot) { return slot.id == network.id; });
        if (known == networkSlots.end()) {
            // A slot belongs to an id, not to an interface: two interfaces with the same id share
            // one, and an id that returns after an absence finds its old slot.
            networkSlots.push_back({0, network.id, network.name});
            known = networkSlots.end() - 1;
        } else {
            known->name = network.name;
        }
        routes.push_back(
            {network.ifindex, static_cast<std::uint32_t>(known - networkSlots.begin())});
    }
}

void NetworkDayCounts::Count(std::int32_t ifindex, std::uint64_t bytes, bool isDown,
                             CalendarDay day) {
    const auto route = std::find_if(routes.begin(), routes.end(),
                                    [ifindex](const Route& r) { return r.ifindex == ifindex; });
    if (route == routes.end() || bytes == 0) {
        return;
    }
    // The latest cells are the likeliest: today's, of the networks in use.
    auto cell = std::find_if(cells.rbegin(), cells.rend(),
                             [&](const Cell& c) { return c.slot == route->slot && c.day == day; });
    Cell* target = cell != cells.rend() ? &*cell : nullptr;
    if (target == nullptr) {
        // Growing the vector would allocate on the per-packet path, so a full table sends the
        // bytes to `overflowed` and they reach no row.
        if (cells.size() == cells.capacity()) {
            overflowed = SaturatingSum(overflowed, bytes);
            return;
        }
        target = &cells.emplace_back(Cell{route->slot, day, 0, 0});
    }
    std::uint64_t& field = isDown ? target->download : target->upload;
    field = SaturatingSum(field, bytes);
}

void NetworkDayCounts::Take(std::vector<NetworkDayRow>& rows) {
    for (const Cell& cell : cells) {
        const Network& network = networkSlots[cell.slot];
        auto row = std::find_if(rows.begin(), rows.end(), [&](const NetworkDayRow& r) {
            return r.day == cell.day && r.network == network.id;
        });
        if (row == rows.end()) {
            rows.push_back({cell.day, network.id, network.name, 0, 0});
            row = rows.end() - 1;
        }
        row->name = network.name;
        row->download = SaturatingSum(row->download, cell.download);
        row->upload = SaturatingSum(row->upload, cell.upload);
    }
    // clear() keeps the capacity reserved in the constructor, which the full-table check in Count
    // depends on.
    cells.clear();
}
