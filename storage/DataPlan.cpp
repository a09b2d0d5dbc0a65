/*
 * Checks a data plan and words the first rule it breaks as a sentence for the user. IsValid only
 * asks whether Problem is empty, so a new rule belongs in Problem.
 */
#include "storage/DataPlan.h"

#include <string_view>

namespace {

// The days a profile file can hold: four-digit years, as the day lines have.
bool IsStorableDay(const CalendarDay& day) {
    return day.IsValid() && day.year >= 1 && day.year <= 9999;
}

} // namespace

bool DataPlan::IsValid() const {
    return Problem().empty();
}

std::string DataPlan::Problem() const {
    if (limitBytes == 0) {
        return "The allowance must be more than 0 bytes.";
    }
    if (warnPercent < 1 || warnPercent > 99) {
        return "The warning level must be from 1 to 99 percent of the allowance.";
    }
    // With usedBefore at 0 the day has no effect, so it is not checked.
    if (usedBefore > 0 && !IsStorableDay(usedPeriodStart)) {
        return "The day the \"already used\" figure belongs to must be a day of the years 1 to "
               "9999.";
    }
    if (atAllowance == AtAllowance::RunCommand) {
        if (allowanceCommand.find_first_not_of(" \t") == std::string::npos) {
            return "Give the command to run when the allowance is reached.";
        }
        // The explicit length 3 keeps the NUL in the searched set; a plain literal would end
        // before it.
        if (allowanceCommand.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            return "The command to run when the allowance is reached must be one line.";
        }
    }
    // Only the chosen kind's fields are checked: a monthly plan with lengthDays 0 passes.
    switch (period) {
    case Period::Month:
        if (startDay < 1 || startDay > 31) {
            return "A monthly period must start on a day from 1 to 31.";
        }
        return {};
    case Period::Days:
        if (lengthDays < 1 || lengthDays > 3660) {
            return "A period must last from 1 to 3660 days.";
        }
        if (!IsStorableDay(firstStart)) {
            return "The period's first day must be a day of the years 1 to 9999.";
        }
        return {};
    }
    // Reached only when period holds a value outside the enumeration.
    return "The period is neither monthly nor a number of days.";
}
