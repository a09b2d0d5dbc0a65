#include "storage/PlanNotices.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/FileDescriptor.h"
#include "storage/FileReplace.h"

namespace {

// The state file is one line per profile: the escaped name, the first day of the period the
// flags belong to, the allowance and warning level they were sent under and the notices sent,
// separated by tabs. Lines starting with '#' and lines that do not read are ignored, so a
// damaged file costs at most a repeated notice.
constexpr const char* kHeader =
    "# Ratewick plan notices: profile\tperiod's first day\tallowance (bytes)\twarning level (%)"
    "\tsent (w warning, a allowance, f forecast, - none)\n";
// Far more than any real state; a larger file is not ours.
constexpr std::size_t kMaxFileBytes = 4u << 20;

std::string ErrorText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Percent-escapes the bytes that would break a line apart or make it a comment, so that every
// name round-trips.
std::string EscapeName(const std::string& name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '%' || c == '#') {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

bool UnescapeName(std::string_view text, std::string& name) {
    name.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            name += text[i];
            continue;
        }
        if (i + 2 >= text.size()) {
            return false;
        }
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        name += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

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
    if (!SplitTabs(line, fields) || !UnescapeName(fields[0], name)) {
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

// Makes every missing folder of `directory` (mode 0700: the state is the user's own).
bool MakeDirectories(const std::string& directory, std::string& reason) {
    std::size_t at = 0;
    while (at != std::string::npos) {
        at = directory.find('/', at + 1);
        const std::string part = directory.substr(0, at);
        if (part.empty()) {
            continue;
        }
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            reason = ErrorText("Cannot create the folder", part);
            return false;
        }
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
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/ratewick/plan-notices";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return std::string(home) + "/.local/state/ratewick/plan-notices";
    }
    return {};
}

bool PlanNotices::Load(const std::string& path, std::string& reason) {
    sent.clear();
    // O_NONBLOCK: a FIFO in its place must not hang the program.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.Get() < 0) {
        if (errno == ENOENT) {
            return true;
        }
        reason = ErrorText("Cannot open", path);
        return false;
    }
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0) {
        reason = ErrorText("Cannot read", path);
        return false;
    }
    if (!S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) > kMaxFileBytes) {
        reason = path + " is not a plan notices file.";
        return false;
    }
    std::string text;
    if (!file.ReadAll(text, kMaxFileBytes)) {
        reason =
            errno == EFBIG ? path + " is not a plan notices file." : ErrorText("Cannot read", path);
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
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    if (slash != std::string::npos && slash > 0 && !MakeDirectories(directory, reason)) {
        return false;
    }

    std::string text = kHeader;
    for (const auto& [name, entry] : sent) {
        text += EscapeName(name);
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

    return ReplaceFile(path, text, reason);
}
