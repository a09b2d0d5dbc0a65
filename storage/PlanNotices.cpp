#include "storage/PlanNotices.h"

#include <array>
#include <cstdint>
#include <optional>

#include "storage/StateFile.h"

namespace {

// The state file is one line per profile: the escaped name, the first day of the period the
// flags belong to, the allowance and warning level they were sent under and the notices sent,
// separated by tabs. Lines starting with '#' and lines that do not read are ignored, so a
// damaged file costs at most a repeated notice.
constexpr const char* kHeader =
    "# Ratewick plan notices: profile\tperiod's first day\tallowance (bytes)\twarning level (%)"
    "\tsent (w warning, a allowance, f forecast, - none)\n";

// Splits `line` at tabs into exactly `fields.size()` fields.
template <std::size_t N>
bool SplitTabs(std::string_view line, std::array<std::string_view, N>& fields) {
    for (std::size_t i = 0; i < N; ++i) {
        const std::size_t tab = line.find('\t');
        if ((tab == std::string_view::npos) != (i + 1 == N)) {
            return false;
        }
        fields[i] = line.substr(0, tab);
        line.remove_prefix(tab == std::string_view::npos ? line.size() : tab + 1);
    }
    return true;
}

bool ReadUnsigned(std::string_view text, std::uint64_t& value) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

bool ReadLine(std::string_view line, std::string& name, PlanNotices::Sent& sent) {
    std::array<std::string_view, 5> fields;
    if (!SplitTabs(line, fields) || !StateFile::Unescape(fields[0], name)) {
        return false;
    }
    const std::optional<CalendarDay> first = CalendarDay::Parse(fields[1]);
    std::uint64_t warn = 0;
    if (!first || !ReadUnsigned(fields[2], sent.limitBytes) || !ReadUnsigned(fields[3], warn) ||
        warn > 100) {
        return false;
    }
    sent.periodFirst = *first;
    sent.warnPercent = static_cast<int>(warn);
    const std::string_view flags = fields[4];
    if (flags == "-") {
        return true;
    }
    if (flags.empty()) {
        return false;
    }
    for (const char flag : flags) {
        bool& field = flag == 'w' ? sent.warning : flag == 'a' ? sent.allowance : sent.forecast;
        if ((flag != 'w' && flag != 'a' && flag != 'f') || field) {
            return false;
        }
        field = true;
    }
    return true;
}

} // namespace

std::vector<PlanNotices::Kind> PlanNotices::Due(const std::string& profileName,
                                                const DataPlan& plan, const PlanStatus& status) {
    std::vector<Kind> due;
    // Without an allowance every figure would cross every level.
    if (!plan.IsValid()) {
        return due;
    }
    Sent& entry = sent[profileName];
    if (entry.periodFirst != status.first) {
        entry = Sent{};
        entry.periodFirst = status.first;
        entry.limitBytes = plan.limitBytes;
        entry.warnPercent = plan.warnPercent;
    }
    const double limit = static_cast<double>(plan.limitBytes);
    const bool warningCrossed = status.usedBytes >= limit * plan.warnPercent / 100.0;
    const bool allowanceCrossed = status.usedBytes >= limit;

    // Only an edit of the plan re-arms a level: counts lost in a crash may take the figure back
    // below a level for a while, and crossing it again is not news.
    if (entry.limitBytes != plan.limitBytes || entry.warnPercent != plan.warnPercent) {
        entry.warning = entry.warning && warningCrossed;
        entry.allowance = entry.allowance && allowanceCrossed;
        entry.limitBytes = plan.limitBytes;
        entry.warnPercent = plan.warnPercent;
    }
    // The forecast is the early word: once per period, and only while no level is crossed yet;
    // once one is, that level's own notice says more.
    if (!warningCrossed && !entry.forecast && status.runOutDay && *status.runOutDay < status.last) {
        entry.forecast = true;
        due.push_back(Kind::Forecast);
    }
    // Only the highest level crossed is news: past the allowance, "80 % used" beside "used
    // up" only repeats it less well.
    if (allowanceCrossed && !entry.allowance) {
        entry.allowance = true;
        entry.warning = true;
        due.push_back(Kind::Allowance);
    } else if (warningCrossed && !entry.warning) {
        entry.warning = true;
        due.push_back(Kind::Warning);
    }
    return due;
}

void PlanNotices::Forget(const std::string& profileName) {
    sent.erase(profileName);
}

std::string PlanNotices::DefaultPath() {
    return StateFile::PathOf("plan-notices");
}

bool PlanNotices::Load(const std::string& path, std::string& reason) {
    sent.clear();
    std::string text;
    if (!StateFile::Read(path, "a plan notices file", text, reason)) {
        return false;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::string name;
        Sent entry;
        if (ReadLine(line, name, entry)) {
            sent[name] = entry;
        }
    }
    return true;
}

bool PlanNotices::Save(const std::string& path, std::string& reason) const {
    if (path.empty()) {
        reason = "No folder for the plan notices (neither XDG_STATE_HOME nor HOME is set).";
        return false;
    }
    std::string text = kHeader;
    for (const auto& [name, entry] : sent) {
        text += StateFile::Escape(name);
        text += '\t';
        text += entry.periodFirst.Iso();
        text += '\t';
        text += std::to_string(entry.limitBytes);
        text += '\t';
        text += std::to_string(entry.warnPercent);
        text += '\t';
        if (!entry.warning && !entry.allowance && !entry.forecast) {
            text += '-';
        }
        text += entry.warning ? "w" : "";
        text += entry.allowance ? "a" : "";
        text += entry.forecast ? "f" : "";
        text += '\n';
    }

    return StateFile::Write(path, text, reason);
}
