/*
 * Reads the network totals store once and adds its rows up into per-network totals for several
 * spans of days. ReadReportNetworks has to run first, as it keeps the rows in `days`; SetListed
 * then totals the listed range and cuts those rows down to it. A failed read returns early with
 * the figures empty.
 */
#include "report/ReportNetworks.h"

#include <algorithm>

#include "nettotals/NetworkTotalsStore.h"

namespace {

// Stops at the largest value, since unsigned addition would wrap and show a huge total as a small
// one.
std::uint64_t SaturatingSum(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// One total per network of the rows from `first` to `last`, largest first; the rows are by day,
// so the last row of a network in the range gives its name.
std::vector<NetworkTotal> TotalsOf(const std::vector<NetworkDayRow>& rows, CalendarDay first,
                                   CalendarDay last) {
    std::vector<NetworkTotal> totals;
    for (const NetworkDayRow& row : rows) {
        if (row.day < first || last < row.day) {
            continue;
        }
        auto total = std::find_if(totals.begin(), totals.end(),
                                  [&](const NetworkTotal& t) { return t.network == row.network; });
        if (total == totals.end()) {
            totals.push_back({row.network, {}, 0, 0});
            total = totals.end() - 1;
        }
        total->name = row.name;
        total->download = SaturatingSum(total->download, row.download);
        total->upload = SaturatingSum(total->upload, row.upload);
    }
    std::sort(totals.begin(), totals.end(), [](const NetworkTotal& a, const NetworkTotal& b) {
        return a.Total() != b.Total() ? a.Total() > b.Total() : a.network < b.network;
    });
    return totals;
}

} // namespace

NetworkTotalsResult ReadReportNetworks(const NetworkTotalsStore& store, CalendarDay today,
                                       ReportNetworks& networks) {
    networks = {};
    std::vector<NetworkDayRow> rows;
    NetworkTotalsResult read = store.Rows({0, 1, 1}, {9999, 12, 31}, rows);
    if (!read.ok) {
        return read;
    }
    if (!rows.empty()) {
        // Front and back are the first and last day only because the rows come sorted by day.
        networks.span = ReportRange{rows.front().day, rows.back().day};
    }
    networks.today = TotalsOf(rows, today, today);
    networks.thisMonth = TotalsOf(rows, {today.year, today.month, 1}, today);
    networks.whole = TotalsOf(rows, {0, 1, 1}, {9999, 12, 31});
    // The rows are given away last, after the totals above have been taken from them.
    networks.days = std::move(rows);
    return read;
}

void SetListed(ReportNetworks& networks, ReportRange listed) {
    networks.listed = TotalsOf(networks.days, listed.first, listed.last);
    // Rows outside the range are dropped for good, so a later call with a wider range cannot bring
    // them back.
    std::erase_if(networks.days, [&](const NetworkDayRow& row) {
        return row.day < listed.first || listed.last < row.day;
    });
}
