// Makes the network totals of a report test: `report_make_network_totals DATA_DIR ROWS` saves
// the rows of the file ROWS (see TabRows.h) into DATA_DIR/networks.sqlite through
// NetworkTotalsStore::Save, as the running program would. A row's fields: day (YYYY-MM-DD),
// network id, name, download, upload.
#include <cstdio>
#include <vector>

#include "nettotals/NetworkTotalsStore.h"
#include "tests/report/TabRows.h"

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DATA_DIR ROWS\n", argv[0]);
        return 2;
    }
    std::vector<NetworkDayRow> rows;
    const bool read = ReadTabRows(argv[2], 5, [&](std::span<const std::string_view> fields) {
        NetworkDayRow row;
        const std::optional<CalendarDay> day = CalendarDay::Parse(fields[0]);
        if (!day || !Count(fields[3], row.download) || !Count(fields[4], row.upload)) {
            return false;
        }
        row.day = *day;
        row.network = Unescaped(fields[1]);
        row.name = Unescaped(fields[2]);
        rows.push_back(std::move(row));
        return true;
    });
    if (!read) {
        return 1;
    }
    NetworkTotalsStore store;
    NetworkTotalsResult result = store.Open(argv[1]);
    if (result.ok) {
        result = store.Save(rows);
    }
    if (!result.ok) {
        std::fprintf(stderr, "%s\n", result.message.c_str());
        return 1;
    }
    return 0;
}
