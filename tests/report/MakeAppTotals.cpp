// Makes the application totals of a report test: `report_make_app_totals DATA_DIR ROWS` saves
// the rows of the file ROWS (see TabRows.h) into DATA_DIR/apps.sqlite through
// AppTotalsStore::Save, as the running program would. A row's fields: profile, day (YYYY-MM-DD),
// application id, name, download, upload.
#include <cstdio>
#include <vector>

#include "apptotals/AppTotalsStore.h"
#include "tests/report/TabRows.h"

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DATA_DIR ROWS\n", argv[0]);
        return 2;
    }
    std::vector<AppDayRow> rows;
    const bool read = ReadTabRows(argv[2], 6, [&](std::span<const std::string_view> fields) {
        AppDayRow row;
        const std::optional<CalendarDay> day = CalendarDay::Parse(fields[1]);
        if (!day || !Count(fields[4], row.download) || !Count(fields[5], row.upload)) {
            return false;
        }
        row.profile = Unescaped(fields[0]);
        row.day = *day;
        row.app = Unescaped(fields[2]);
        row.name = Unescaped(fields[3]);
        rows.push_back(std::move(row));
        return true;
    });
    if (!read) {
        return 1;
    }
    AppTotalsStore store;
    AppTotalsResult result = store.Open(argv[1]);
    if (result.ok) {
        result = store.Save(rows);
    }
    if (!result.ok) {
        std::fprintf(stderr, "%s\n", result.message.c_str());
        return 1;
    }
    return 0;
}
