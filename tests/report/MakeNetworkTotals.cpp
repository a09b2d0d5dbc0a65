// Makes the network totals of a report test: `report_make_network_totals DATA_DIR ROWS` saves
// the rows of the file ROWS into DATA_DIR/networks.sqlite through NetworkTotalsStore::Save, as
// the running program would. ROWS has one row a line, its fields separated by tabs: day
// (YYYY-MM-DD), network id, name, download, upload; "\t", "\n" and "\\" in a field stand for a
// tab, a line end and a backslash; empty lines and lines starting with "#" are skipped.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "nettotals/NetworkTotalsStore.h"

namespace {

std::string Unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 1 < field.size()) {
            const char next = field[++i];
            out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool Count(std::string_view text, std::uint64_t& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DATA_DIR ROWS\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[2]);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    std::vector<NetworkDayRow> rows;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::vector<std::string_view> fields;
        std::string_view rest = line;
        for (std::size_t tab; (tab = rest.find('\t')) != std::string_view::npos;) {
            fields.push_back(rest.substr(0, tab));
            rest.remove_prefix(tab + 1);
        }
        fields.push_back(rest);
        NetworkDayRow row;
        const std::optional<CalendarDay> day =
            fields.size() == 5 ? CalendarDay::Parse(fields[0]) : std::nullopt;
        if (!day || !Count(fields[3], row.download) || !Count(fields[4], row.upload)) {
            std::fprintf(stderr, "%s:%d: not a row\n", argv[2], number);
            return 1;
        }
        row.day = *day;
        row.network = Unescaped(fields[1]);
        row.name = Unescaped(fields[2]);
        rows.push_back(std::move(row));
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
