/*
 * Builds three CSV reports: traffic by day for profiles, for their apps and for networks. Each has
 * a function returning a string, which runs the matching Write function on a local ReportOutput
 * and takes its text. The Write functions append a header and then the rows to output.text, call
 * Pass between groups of whole rows and Finish once at the end, also when there are no rows. Names
 * and other free text go through AppendField; dates and byte counts are appended directly.
 */
#include "report/CsvReport.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "report/ReportFields.h"

namespace {

// RFC 4180: a field holding a comma, a quote or a line end is quoted, its quotes doubled.
// A spreadsheet runs a field that begins with "=", "+", "-" or "@" (or a tab or carriage
// return before one) as a formula: a name like "=HYPERLINK(...)" gets a leading "'", which
// spreadsheets take as "this is text".
void AppendField(std::string& out, std::string_view field) {
    // Only the first character decides: a-b stays as it is, while -b becomes '-b. The empty test
    // comes first because front() on an empty view is undefined.
    const bool formula = !field.empty() &&
                         std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        if (formula) {
            out += '\'';
        }
        out += field;
        return;
    }
    out += '"';
    // The apostrophe goes inside the quotes so that it belongs to the parsed value: =a,b is
    // written as "'=a,b".
    if (formula) {
        out += '\'';
    }
    for (const char c : field) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
}

} // namespace

std::string CsvReport(const std::vector<ProfileCopy>& profiles, CalendarDay from, CalendarDay to) {
    ReportOutput output;
    WriteCsvReport(profiles, from, to, output);
    // A member of a local object is not moved implicitly on return; without std::move the whole
    // text would be copied.
    return std::move(output.text);
}

void WriteCsvReport(const std::vector<ProfileCopy>& profiles, CalendarDay from, CalendarDay to,
                    ReportOutput& output) {
    std::string& out = output.text;
    out += "date,profile,download,upload\r\n";
    // A reversed range gives the header alone.
    if (to < from) {
        output.Finish();
        return;
    }
    // indexes, names and ofYear run parallel to profiles: position p means the same profile in
    // each.
    std::vector<YearIndex> indexes;
    indexes.reserve(profiles.size());
    std::vector<std::int32_t> years; // every year any profile has, ascending, within the range
    for (const ProfileCopy& profile : profiles) {
        indexes.emplace_back(profile);
        for (const YearHistory* year : indexes.back().Years()) {
            if (year->year >= from.year && year->year <= to.year) {
                years.push_back(year->year);
            }
        }
    }
    std::sort(years.begin(), years.end());
    // unique removes only equal neighbours, hence the sort before it. Years 2023 and 2024 of one
    // profile and 2024 of another become 2023, 2024, so no year is written twice.
    years.erase(std::unique(years.begin(), years.end()), years.end());

    // The quoted names once, not once a row.
    std::vector<std::string> names;
    names.reserve(profiles.size());
    for (const ProfileCopy& profile : profiles) {
        names.emplace_back();
        AppendField(names.back(), profile.name);
    }

    std::vector<const YearHistory*> ofYear(profiles.size());
    for (const std::int32_t year : years) {
        for (std::size_t p = 0; p < profiles.size(); ++p) {
            // Null when the profile has no such year; the row loop skips it then. Looking it up
            // here costs one search per year instead of one per day.
            ofYear[p] = indexes[p].Find(year);
        }
        ForEachDayOfYear(year, from, to, [&](CalendarDay at) {
            std::string date; // formatted once the day has a row
            for (std::size_t p = 0; p < profiles.size(); ++p) {
                if (ofYear[p] == nullptr) {
                    continue;
                }
                const YearHistory::Cell& cell = CellOf(*ofYear[p], at);
                // A day without traffic gets no row, but one with traffic in a single direction
                // does, with 0 for the other.
                if (cell.down == 0.0 && cell.up == 0.0) {
                    continue;
                }
                if (date.empty()) {
                    date = at.Iso();
                }
                out += date;
                out += ',';
                out += names[p];
                out += ',';
                AppendWholeBytes(out, cell.down);
                out += ',';
                AppendWholeBytes(out, cell.up);
                out += "\r\n";
            }
            // Called after each day visited, even one that added no row.
            output.Pass();
        });
    }
    output.Finish();
}

std::string CsvAppReport(const std::vector<ProfileCopy>& profiles,
                         const std::vector<ProfileApps>& apps) {
    ReportOutput output;
    WriteCsvAppReport(profiles, apps, output);
    return std::move(output.text);
}

void WriteCsvAppReport(const std::vector<ProfileCopy>& profiles,
                       const std::vector<ProfileApps>& apps, ReportOutput& output) {
    std::string& out = output.text;
    out += "date,profile,app,name,download,upload\r\n";
    // Profiles and apps are paired by position; surplus entries of the longer list are left out.
    const std::size_t count = std::min(profiles.size(), apps.size());
    std::vector<std::string> names(count);
    for (std::size_t p = 0; p < count; ++p) {
        AppendField(names[p], profiles[p].name);
    }
    // Each profile's rows are by day already: the next day is the earliest at any profile's
    // position, and each profile in turn writes its rows of that day.
    std::vector<std::size_t> next(count, 0);
    // Each round writes one day. With days 1 and 3 in one profile and 1 and 2 in another, the
    // rounds are 1 (both), 2 and 3. The profile that supplied the earliest day advances by at
    // least one row, so the loop ends. A profile whose days were not ascending would yield dates
    // out of order.
    while (true) {
        const CalendarDay* day = nullptr;
        for (std::size_t p = 0; p < count; ++p) {
            if (next[p] < apps[p].days.size() &&
                (day == nullptr || apps[p].days[next[p]].day < *day)) {
                day = &apps[p].days[next[p]].day;
            }
        }
        if (day == nullptr) {
            break;
        }
        const CalendarDay at = *day;
        const std::string date = at.Iso();
        for (std::size_t p = 0; p < count; ++p) {
            // A profile can have several rows for one day, one after the other; all are consumed
            // before the next profile's turn.
            for (; next[p] < apps[p].days.size() && apps[p].days[next[p]].day == at; ++next[p]) {
                const AppDayRow& row = apps[p].days[next[p]];
                out += date;
                out += ',';
                out += names[p];
                out += ',';
                AppendField(out, row.app);
                out += ',';
                AppendField(out, row.name);
                out += ',';
                out += std::to_string(row.download);
                out += ',';
                out += std::to_string(row.upload);
                out += "\r\n";
            }
        }
        output.Pass();
    }
    output.Finish();
}

std::string CsvNetworkReport(const std::vector<NetworkDayRow>& days) {
    ReportOutput output;
    WriteCsvNetworkReport(days, output);
    return std::move(output.text);
}

void WriteCsvNetworkReport(const std::vector<NetworkDayRow>& days, ReportOutput& output) {
    std::string& out = output.text;
    out += "date,network,name,download,upload\r\n";
    // Rows keep the order of the input, and those with zero traffic are written too.
    for (const NetworkDayRow& row : days) {
        out += row.day.Iso();
        out += ',';
        AppendField(out, row.network);
        out += ',';
        AppendField(out, row.name);
        out += ',';
        out += std::to_string(row.download);
        out += ',';
        out += std::to_string(row.upload);
        out += "\r\n";
        output.Pass();
    }
    output.Finish();
}
