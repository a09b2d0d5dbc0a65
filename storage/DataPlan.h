#pragma once

#include <cstdint>
#include <string>

#include "storage/CalendarDay.h"

// A profile's data plan: an allowance of bytes per period, as the provider bills it. Stored in
// the profile's own file as one <plan .../> element after the port filters.
//
// Invariants (IsValid): limitBytes > 0; warnPercent 1..99; Month: startDay 1..31; Days:
// lengthDays 1..3660 and firstStart a real day of the years 1..9999; usedPeriodStart such a day
// when usedBefore > 0.
// usedBefore counts only in the period that holds usedPeriodStart (normally its first day) and
// is ignored in every other period.
struct DataPlan final {
    enum class Period { Month, Days };
    enum class Counted { Both, Down };

    Period period = Period::Month;
    // Month: the day of the month a period starts on; in a month that is shorter, the period
    // starts on the month's last day.
    int startDay = 1;
    // Days: every `lengthDays` days, counted from `firstStart` (in both directions).
    int lengthDays = 30;
    CalendarDay firstStart{};
    // Bytes (1 GB = 1,000,000,000 bytes).
    std::uint64_t limitBytes = 0;
    Counted counted = Counted::Both;
    // The warning level in percent of limitBytes; the allowance itself (100 %) always warns.
    int warnPercent = 80;
    // Bytes already used before counting began ("the provider's meter said 12.3 GB"), in the
    // period that holds usedPeriodStart only.
    std::uint64_t usedBefore = 0;
    CalendarDay usedPeriodStart{};

    // What is done when the allowance is reached, beside the notification every plan gives:
    // nothing more; count the network metered in NetworkManager until the next period starts;
    // or run the user's command.
    enum class AtAllowance { Notify, MarkMetered, RunCommand };
    AtAllowance atAllowance = AtAllowance::Notify;
    // RunCommand: one line, run by the user's shell as typed. The profile and its figures reach
    // it in environment variables, never in its text.
    std::string allowanceCommand;

    bool operator==(const DataPlan&) const = default;
    bool IsValid() const;
    // Why the plan is not valid, as one sentence for the user ("The allowance must be more than
    // 0 bytes."); empty exactly when IsValid.
    std::string Problem() const;
};
