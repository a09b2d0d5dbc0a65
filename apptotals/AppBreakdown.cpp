/*
 * Turns day rows into per-application totals that match a profile's own figure. Sum merges the
 * rows, Complete recomputes the unattributed rest and sorts, and Top depends on that order because
 * it takes the first matches it meets. ProfileBytes works out, from the day cells, the figure that
 * Complete takes as its target.
 */
#include "apptotals/AppBreakdown.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

namespace AppBreakdown {

namespace {

// Compares before adding, since an unsigned sum past the maximum would wrap to a small number.
std::uint64_t Add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

} // namespace

std::vector<AppTotal> Sum(std::span<const AppDayRow> rows) {
    struct Named {
        AppTotal total;
        CalendarDay nameDay{0, 1, 1};
    };
    std::map<std::string, Named> byApp;
    for (const AppDayRow& row : rows) {
        Named& named = byApp[row.app];
        named.total.app = row.app;
        named.total.download = Add(named.total.download, row.download);
        named.total.upload = Add(named.total.upload, row.upload);
        // An empty name never replaces a known one, and a row of the same day does, so rows need
        // no order by day: days 3, 5, 4 named A, B, C give B.
        if (!row.name.empty() && (named.total.name.empty() || !(row.day < named.nameDay))) {
            named.total.name = row.name;
            named.nameDay = row.day;
        }
    }
    std::vector<AppTotal> totals;
    totals.reserve(byApp.size());
    for (auto& [app, named] : byApp) {
        totals.push_back(std::move(named.total));
    }
    return totals;
}

void Complete(std::vector<AppTotal>& totals, std::uint64_t download, std::uint64_t upload) {
    std::uint64_t namedDown = 0;
    std::uint64_t namedUp = 0;
    for (const AppTotal& total : totals) {
        // An unattributed total already present is left out of the sums, as it is replaced below
        // and not added to.
        if (total.app != kUnattributedId) {
            namedDown = Add(namedDown, total.download);
            namedUp = Add(namedUp, total.upload);
        }
    }
    std::erase_if(totals, [](const AppTotal& total) { return total.app == kUnattributedId; });
    // With 100 bytes downloaded and 70 named the rest is 30; with 120 named it is 0, where a plain
    // subtraction would wrap.
    AppTotal rest{kUnattributedId, kUnattributedName,
                  download > namedDown ? download - namedDown : 0,
                  upload > namedUp ? upload - namedUp : 0};
    if (rest.Total() > 0) {
        totals.push_back(std::move(rest));
    }
    // The id breaks ties because std::sort does not keep the order of equal elements.
    std::sort(totals.begin(), totals.end(), [](const AppTotal& a, const AppTotal& b) {
        return a.Total() != b.Total() ? a.Total() > b.Total() : a.app < b.app;
    });
}

std::vector<AppTotal> Of(std::span<const AppDayRow> rows, std::uint64_t download,
                         std::uint64_t upload) {
    std::vector<AppTotal> totals = Sum(rows);
    Complete(totals, download, upload);
    return totals;
}

std::vector<AppTotal> Top(std::span<const AppTotal> totals, std::size_t count) {
    std::vector<AppTotal> top;
    for (const AppTotal& total : totals) {
        // Tested before adding, so a count of 0 gives an empty result.
        if (top.size() >= count) {
            break;
        }
        if (total.app != kUnattributedId && total.Total() > 0) {
            top.push_back(total);
        }
    }
    return top;
}

Bytes ProfileBytes(const std::vector<YearHistory>& years, CalendarDay first, CalendarDay last) {
    double down = 0.0;
    double up = 0.0;
    for (const YearHistory& year : years) {
        if (year.year < first.year || year.year > last.year) {
            continue;
        }
        for (int month = 1; month <= YearHistory::kMonths; ++month) {
            for (int day = 1; day <= YearHistory::kDays; ++day) {
                const CalendarDay at{year.year, month, day};
                if (at < first || last < at) {
                    continue;
                }
                const YearHistory::Cell& cell =
                    year.cells[std::size_t(month - 1)][std::size_t(day - 1)];
                down += cell.down;
                up += cell.up;
            }
        }
    }
    // Rounds once, after summing: two cells of 0.4 bytes give 1, where rounding each would give 0.
    // Sums of zero or less become 0 before the cast to unsigned.
    const auto whole = [](double bytes) {
        return bytes <= 0.0 ? std::uint64_t{0} : static_cast<std::uint64_t>(std::llround(bytes));
    };
    return {whole(down), whole(up)};
}

} // namespace AppBreakdown
