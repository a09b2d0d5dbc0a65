#include "DataPlan.h"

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
    if (usedBefore > 0 && !usedPeriodStart.IsValid()) {
        return "The day the \"already used\" figure belongs to is not a day of the calendar.";
    }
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
        if (!firstStart.IsValid()) {
            return "The period's first day is not a day of the calendar.";
        }
        return {};
    }
    return "The period is neither monthly nor a number of days.";
}
