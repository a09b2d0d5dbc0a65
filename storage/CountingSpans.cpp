/*
 * Keeps the spans in which the program was counting and works out how much of a period they leave
 * uncovered. Load parses the text record and passes its spans through Add, which sorts, merges and
 * bounds them; Save writes the list back in the same format. UncountedSeconds depends on that
 * merging, as it adds up span lengths and would count an overlap twice. DurationText and GapText
 * put the resulting seconds into words.
 */
#include "storage/CountingSpans.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/FileDescriptor.h"
#include "storage/FileReplace.h"

namespace {

constexpr const char* kHeader =
    "# Ratewick counting spans: start\tlast seen counting (UTC seconds since the epoch)\n";
// kMaxSpans lines take a few kilobytes; a file far larger is not ours.
constexpr std::size_t kMaxFileBytes = 1u << 20;
constexpr const char* kFileName = "counting-spans";
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;

// Reads errno, so call it straight after the failing call, before another one can change it.
std::string ErrorText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// The whole text must be an unsigned decimal number: a sign, trailing characters (a carriage
// return too) or a value beyond int64 make it fail.
bool ReadNumber(std::string_view text, std::int64_t& value) {
    if (text.empty() || text.front() == '-' || text.front() == '+') {
        return false;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

bool ReadSpan(std::string_view line, CountingSpans::Span& span) {
    const std::size_t tab = line.find('\t');
    // A second tab ends up in the second number's text and makes the line unreadable.
    return tab != std::string_view::npos && ReadNumber(line.substr(0, tab), span.start) &&
           ReadNumber(line.substr(tab + 1), span.end) && span.start <= span.end;
}

std::string Plural(std::int64_t count, const char* unit) {
    return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
}

} // namespace

void CountingSpans::Add(std::int64_t start, std::int64_t end) {
    if (end < start) {
        return;
    }
    const auto at =
        std::lower_bound(spans.begin(), spans.end(), start,
                         [](const Span& span, std::int64_t s) { return span.start < s; });
    // Inserting at the sorted place lets the single pass below merge everything, as a span can
    // then only meet the last merged one.
    spans.insert(at, Span{start, end});
    std::vector<Span> merged;
    merged.reserve(spans.size());
    for (const Span& span : spans) {
        // A shared end point is enough to merge: [10, 20] and [20, 30] become [10, 30], while [10,
        // 20] and [21, 30] stay apart.
        if (!merged.empty() && span.start <= merged.back().end) {
            // The maximum matters when a span lies inside the previous one: [10, 50] followed by
            // [20, 30] must still end at 50.
            merged.back().end = std::max(merged.back().end, span.end);
        } else {
            merged.push_back(span);
        }
    }
    if (merged.size() > kMaxSpans) {
        // The list is sorted by start, so the oldest spans are at the front.
        merged.erase(merged.begin(), merged.end() - std::ptrdiff_t(kMaxSpans));
    }
    spans = std::move(merged);
}

std::int64_t CountingSpans::UncountedSeconds(std::int64_t from, std::int64_t to) const {
    if (spans.empty()) {
        return 0;
    }
    // Moves the start past the unknown time before the first span. With spans [100, 200] and [300,
    // 400], asking for 50 to 500 counts from 100: 400 seconds less 200 covered leaves 200.
    from = std::max(from, spans.front().start);
    if (to <= from) {
        return 0;
    }
    std::int64_t covered = 0;
    for (const Span& span : spans) {
        const std::int64_t start = std::max(span.start, from);
        const std::int64_t end = std::min(span.end, to);
        // A span wholly outside the range ends up with its end at or before its start and adds
        // nothing.
        if (end > start) {
            covered += end - start;
        }
    }
    return (to - from) - covered;
}

std::int64_t CountingSpans::UncountedInPeriod(CalendarDay first, std::int64_t now) const {
    return UncountedSeconds(LocalDayStart(first), now);
}

std::string CountingSpans::DurationText(std::int64_t seconds) {
    if (seconds < kShownSeconds) {
        return {};
    }
    const std::int64_t days = seconds / kDay;
    // 187200 seconds are 2 days and a rest of 14400 seconds, so 4 hours. With 0 days there is at
    // least 1 hour, because shorter times have already returned.
    const std::int64_t hours = seconds % kDay / kHour;
    if (days == 0) {
        return Plural(hours, "hour");
    }
    return hours == 0 ? Plural(days, "day") : Plural(days, "day") + " " + Plural(hours, "hour");
}

std::string CountingSpans::GapText(std::int64_t seconds) {
    const std::string duration = DurationText(seconds);
    return duration.empty() ? duration : "Ratewick did not run for " + duration + " this period";
}

std::int64_t CountingSpans::LocalDayStart(CalendarDay day) {
    std::tm local{};
    local.tm_year = day.year - 1900;
    local.tm_mon = day.month - 1;
    local.tm_mday = day.day;
    // A negative value lets mktime find out whether daylight saving time applies on that day.
    local.tm_isdst = -1;
    const std::time_t start = std::mktime(&local);
    // Should the conversion fail, the day's midnight in UTC is off by the zone's offset at most.
    return start == static_cast<std::time_t>(-1) ? day.Serial() * kDay : std::int64_t(start);
}

std::string CountingSpans::PathBeside(const std::string& profileDirectory) {
    std::string directory = profileDirectory;
    // Trailing slashes go first, or the file would land inside the profiles directory:
    // "/a/profiles/" must give "/a/counting-spans". A lone "/" is kept.
    while (directory.size() > 1 && directory.back() == '/') {
        directory.pop_back();
    }
    const std::size_t slash = directory.rfind('/');
    return slash == std::string::npos ? std::string(kFileName)
                                      : directory.substr(0, slash + 1) + kFileName;
}

bool CountingSpans::Load(const std::string& path, std::string& reason) {
    spans.clear();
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
    // The size is checked before reading, and ReadAll gets the same limit in case the file grows
    // in between.
    if (!S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) > kMaxFileBytes) {
        reason = path + " is not a counting record.";
        return false;
    }
    std::string text;
    if (!file.ReadAll(text, kMaxFileBytes)) {
        reason =
            errno == EFBIG ? path + " is not a counting record." : ErrorText("Cannot read", path);
        return false;
    }
    std::vector<Span> read;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        // Without a final newline, end is npos and substr takes all that is left, so the last line
        // is still read.
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        Span span;
        if (ReadSpan(line, span)) {
            read.push_back(span);
        } else {
            // What the damage hid may have been counting time: the record starts after it.
            read.clear();
        }
    }
    // Add restores order and merges, so a file with unsorted or overlapping spans still yields a
    // list that keeps the class's rules.
    for (const Span& span : read) {
        Add(span.start, span.end);
    }
    return true;
}

bool CountingSpans::Save(const std::string& path, std::string& reason) const {
    // The header begins with '#', which Load skips as a comment.
    std::string text = kHeader;
    for (const Span& span : spans) {
        text += std::to_string(span.start);
        text += '\t';
        text += std::to_string(span.end);
        text += '\n';
    }
    return ReplaceFile(path, text, reason);
}
