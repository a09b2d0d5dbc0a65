/*
 * Turns a flat list of network day rows into one profile per network, sorted by name. Rows are
 * first grouped by id and year, then the names are counted so that shared ones can be told apart,
 * and only after that are the profiles built.
 */
#include "nettotals/NetworkHistories.h"

#include <algorithm>
#include <map>

std::vector<Profile> NetworkHistories(const std::vector<NetworkDayRow>& rows) {
    // By id; the rows come by day, so the last one of a network gives its name.
    std::map<std::string, std::string> names;
    std::map<std::string, std::map<std::int32_t, YearHistory>> years;
    for (const NetworkDayRow& row : rows) {
        if (!row.day.IsValid()) {
            continue;
        }
        names[row.network] = row.name.empty() ? row.network : row.name;
        YearHistory& year = years[row.network][row.day.year];
        year.year = row.day.year;
        // Months and days count from 1 and the cells from 0, so 5 March goes to cells[2][4]. The
        // validity check has to come first: a month of 0 would become a huge index in the cast.
        YearHistory::Cell& cell =
            year.cells[std::size_t(row.day.month - 1)][std::size_t(row.day.day - 1)];
        cell.down += static_cast<double>(row.download);
        cell.up += static_cast<double>(row.upload);
    }
    std::map<std::string, int> uses;
    for (const auto& [id, name] : names) {
        ++uses[name];
    }
    std::vector<Profile> histories;
    for (auto& [id, byYear] : years) {
        Profile profile;
        const std::string& name = names[id];
        profile.SetName(kNetworkHistoryPrefix + (uses[name] > 1 ? name + " (" + id + ")" : name));
        for (auto& [number, year] : byYear) {
            profile.years.push_back(year);
        }
        histories.push_back(std::move(profile));
    }
    // Profiles with equal names stay in the id order of the map.
    std::stable_sort(histories.begin(), histories.end(),
                     [](const Profile& a, const Profile& b) { return a.name < b.name; });
    return histories;
}
