/*
 * Reads the row files of the test helper programs. ReadTabRows splits each line at its raw tabs
 * and leaves escapes in place, so the callback has to undo them with Unescaped and check numbers
 * with Count. Reading stops at the first row refused.
 */
#include "tests/report/TabRows.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <vector>

std::string Unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash that ends the field has no partner and is kept.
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
    // The end check refuses "12x"; an empty field or a value past 64 bits fails through ec.
    return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

bool ReadTabRows(const char* path, std::size_t fields,
                 const std::function<bool(std::span<const std::string_view>)>& take) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // These views point into `line`, which the next getline overwrites, so `take` must copy
        // what it keeps.
        std::vector<std::string_view> split;
        std::string_view rest = line;
        for (std::size_t tab; (tab = rest.find('\t')) != std::string_view::npos;) {
            split.push_back(rest.substr(0, tab));
            rest.remove_prefix(tab + 1);
        }
        // What follows the last tab is a field even when empty.
        split.push_back(rest);
        if (split.size() != fields || !take(split)) {
            std::fprintf(stderr, "%s:%d: not a row\n", path, number);
            return false;
        }
    }
    return true;
}
