#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/CalendarDay.h"

// When Ratewick was counting: spans of time, start and last-seen end in UTC seconds since the
// epoch, kept in a small text file beside the profiles directory (the profile files stay as
// they are). A running Ratewick extends its own span at every periodic save and at the end, so
// a crash loses at most one save interval of it. A plan's figures count only what was seen, so
// the time of a plan period that no span covers is time Ratewick did not count.
//
// Time before the first span is unknown (history from before this record, or spans dropped to
// bound the file), never a gap: nothing is said rather than something false.
class CountingSpans final {
  public:
    struct Span final {
        std::int64_t start = 0; // seconds since the epoch, UTC
        std::int64_t end = 0;   // the last second seen counting; never before `start`
        bool operator==(const Span&) const = default;
    };

    // The record keeps at most this many spans, the newest: with a few starts a day, months
    // more than any plan period needs.
    static constexpr std::size_t kMaxSpans = 512;
    // Uncounted time shorter than this is not mentioned: a restart, a suspend over lunch.
    static constexpr std::int64_t kShownSeconds = 3600;

    // Sorted by start, none overlapping or touching another.
    const std::vector<Span>& Spans() const { return spans; }
    // Adds [start, end] (ignored when end < start), merged with the spans it overlaps or
    // touches; the oldest spans go past kMaxSpans.
    void Add(std::int64_t start, std::int64_t end);

    // The seconds of [from, to) that no span covers, counted only from the first span's start;
    // 0 with no spans at all.
    std::int64_t UncountedSeconds(std::int64_t from, std::int64_t to) const;
    // The same for a plan period that began on the local day `first`, up to `now`.
    std::int64_t UncountedInPeriod(CalendarDay first, std::int64_t now) const;

    // "2 days 4 hours", "1 day", "5 hours" (whole hours, rounded down); empty below
    // kShownSeconds.
    static std::string DurationText(std::int64_t seconds);
    // "Ratewick did not run for 2 days 4 hours this period"; empty below kShownSeconds.
    static std::string GapText(std::int64_t seconds);

    // The local midnight that starts `day`, as seconds since the epoch.
    static std::int64_t LocalDayStart(CalendarDay day);

    // The record's file for the profiles directory `profileDirectory` ("…/profiles/"): the
    // file "counting-spans" in the folder that holds it.
    static std::string PathBeside(const std::string& profileDirectory);
    // Reads `path`. A missing file is an empty record. Lines that do not read are skipped, and
    // so is every span before the last of them: the time they leave out is then unknown rather
    // than a gap. False with `reason` when the file could not be read at all (the record is
    // then empty).
    bool Load(const std::string& path, std::string& reason);
    // Writes the whole record atomically (a temporary file in the same folder renamed over
    // it). False with `reason` on failure.
    bool Save(const std::string& path, std::string& reason) const;

  private:
    std::vector<Span> spans;
};

// The uncounted time of plan periods as of `now`, for every view of a plan. Knows nothing
// (Known() false) without a record that has a span.
struct PlanGaps final {
    const CountingSpans* spans = nullptr;
    std::int64_t now = 0;

    bool Known() const { return spans != nullptr && !spans->Spans().empty(); }
    // Uncounted seconds of the period that began on `first`; 0 when not Known().
    std::int64_t InPeriod(CalendarDay first) const {
        return Known() ? spans->UncountedInPeriod(first, now) : 0;
    }
};
