/*
 * Keeps a list of marks, one per connection UUID as long as they enter through Add, and turns it
 * into tab-separated text and back. Load empties the list, then passes each line that reads
 * through Add, so of two lines for one connection the later stands. Save writes the fields in the
 * order ReadLine expects them. Add and Remove change memory only: a change outlasts the process
 * once Save has succeeded.
 */
#include "storage/MeteredMarks.h"

#include <algorithm>
#include <optional>

#include "storage/StateFile.h"

namespace {

// One line per connection: uuid, previous value, the period's first day, the escaped profile
// name, separated by tabs.
constexpr const char* kHeader = "# Ratewick metered marks: connection\tprevious "
                                "connection.metered\tperiod's first day\tprofile\n";

bool ReadLine(std::string_view line, MeteredMarks::Mark& mark) {
    std::string_view fields[4];
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t tab = line.find('\t');
        // Exactly three tabs must be present: a missing one or a fourth rejects the line.
        if ((tab == std::string_view::npos) != (i == 3)) {
            return false;
        }
        fields[i] = line.substr(0, tab);
        line.remove_prefix(tab == std::string_view::npos ? line.size() : tab + 1);
    }
    // A UUID is hex digits and dashes; anything else would not be NetworkManager's.
    if (fields[0].empty() || fields[0].size() > 64 ||
        fields[0].find_first_not_of("0123456789abcdefABCDEF-") != std::string_view::npos) {
        return false;
    }
    // Only the two values a mark may restore are taken; "1" rejects the line.
    if (fields[1] != "0" && fields[1] != "2") {
        return false;
    }
    const std::optional<CalendarDay> first = CalendarDay::Parse(fields[2]);
    if (!first || !StateFile::Unescape(fields[3], mark.profile)) {
        return false;
    }
    mark.uuid = std::string(fields[0]);
    mark.previous = fields[1][0] - '0';
    mark.periodFirst = *first;
    return true;
}

} // namespace

// The pointer goes into `marks`, so Add, Remove and Load may leave it dangling.
const MeteredMarks::Mark* MeteredMarks::Find(const std::string& uuid) const {
    const auto it = std::find_if(marks.begin(), marks.end(),
                                 [&uuid](const Mark& mark) { return mark.uuid == uuid; });
    return it == marks.end() ? nullptr : &*it;
}

void MeteredMarks::Add(const Mark& mark) {
    // Drops the old mark before the copy is made, so `mark` must not be a reference into `marks`.
    Remove(mark.uuid);
    marks.push_back(mark);
}

bool MeteredMarks::Remove(const std::string& uuid) {
    const auto gone = std::erase_if(marks, [&uuid](const Mark& mark) { return mark.uuid == uuid; });
    return gone > 0;
}

std::string MeteredMarks::DefaultPath() {
    return StateFile::PathOf("metered-marks");
}

bool MeteredMarks::Load(const std::string& path, std::string& reason) {
    // Emptied before the read, so a failure leaves no marks from an earlier load.
    marks.clear();
    std::string text;
    if (!StateFile::Read(path, "a metered marks file", text, reason)) {
        return false;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // A last line without a line break is taken whole and ends the loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        Mark mark;
        if (!line.empty() && line.front() != '#' && ReadLine(line, mark)) {
            Add(mark);
        }
    }
    return true;
}

bool MeteredMarks::Save(const std::string& path, std::string& reason) const {
    if (path.empty()) {
        reason = "No folder for the metered marks (neither XDG_STATE_HOME nor HOME is set).";
        return false;
    }
    std::string text = kHeader;
    for (const Mark& mark : marks) {
        text += mark.uuid + '\t' + std::to_string(mark.previous) + '\t' + mark.periodFirst.Iso() +
                '\t' + StateFile::Escape(mark.profile) + '\n';
    }
    return StateFile::Write(path, text, reason);
}
