/*
 * Works out where a data plan stands on a day from the stored daily counts. PlanStatus::On has
 * PeriodHolding fix the period's bounds, sums the counts from its first day up to yesterday, then
 * adds today's; what is left and the forecast follow from those sums. Nothing is kept between
 * calls.
 */
#include "storage/PlanStatus.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kPaceDays = 7;

// The first day of the monthly period that starts in `year`/`month`.
CalendarDay MonthStart(std::int32_t year, int month, int startDay) {
    return CalendarDay{year, month, std::min(startDay, CalendarDay::DaysInMonth(year, month))};
}

void StepMonth(std::int32_t& year, int& month, int by) {
    // Months count from zero here so that the year wraps: month 1 with `by` -1 gives index -1,
    // hence the year before and month 12. The year comes out right only down to index -12; the
    // callers step by one.
    const int index = month - 1 + by;
    year += index < 0 ? -1 : index / 12;
    month = (index % 12 + 12) % 12 + 1;
}

// The bytes `plan` counts on `day`; the years are few and in no particular order.
double CountedOn(const DataPlan& plan, const std::vector<YearHistory>& years, CalendarDay day) {
    for (const YearHistory& history : years) {
        if (history.year == day.year) {
            const YearHistory::Cell& cell = history.cells[day.month - 1][day.day - 1];
            return plan.counted == DataPlan::Counted::Both ? cell.down + cell.up : cell.down;
        }
    }
    return 0.0;
}

} // namespace

double PlanStatus::Percent(const DataPlan& plan) const {
    return plan.limitBytes == 0 ? 0.0 : usedBytes * 100.0 / static_cast<double>(plan.limitBytes);
}

void PlanStatus::PeriodHolding(const DataPlan& plan, CalendarDay day, CalendarDay& first,
                               CalendarDay& last) {
    if (plan.period == DataPlan::Period::Days) {
        // Whole days between serials: the local calendar alone decides, so neither a daylight
        // saving change nor a clock set back can move a period's bounds.
        const std::int64_t length = std::max(plan.lengthDays, 1);
        const std::int64_t offset = day.Serial() - plan.firstStart.Serial();
        // Rounds down before firstStart too, where plain division would round toward zero: with
        // length 30, offset -1 gives period -1, which ends the day before firstStart.
        const std::int64_t periods =
            offset >= 0 ? offset / length : -((-offset + length - 1) / length);
        first = plan.firstStart.PlusDays(periods * length);
        last = first.PlusDays(length - 1);
        return;
    }
    const int startDay = std::clamp(plan.startDay, 1, 31);
    std::int32_t year = day.year;
    int month = day.month;
    if (day < MonthStart(year, month, startDay)) {
        StepMonth(year, month, -1);
    }
    // Both bounds use the start day as set, not as shortened by a short month: with 31, 15 March
    // 2023 lies in 28 February to 30 March.
    first = MonthStart(year, month, startDay);
    StepMonth(year, month, 1);
    last = MonthStart(year, month, startDay).PlusDays(-1);
}

PlanStatus PlanStatus::On(const DataPlan& plan, const std::vector<YearHistory>& years,
                          CalendarDay today) {
    PlanStatus status;
    PeriodHolding(plan, today, status.first, status.last);

    // Days before today in this period, then today's own (partial) count.
    double usedBeforeToday = 0.0;
    double recent = 0.0;
    int recentDays = 0;
    const std::int64_t todaySerial = today.Serial();
    const std::int64_t paceFrom = std::max(status.first.Serial(), todaySerial - kPaceDays);
    for (std::int64_t serial = status.first.Serial(); serial < todaySerial; ++serial) {
        const double counted = CountedOn(plan, years, CalendarDay::FromSerial(serial));
        usedBeforeToday += counted;
        if (serial >= paceFrom) {
            recent += counted;
            ++recentDays;
        }
    }
    if (plan.usedBefore > 0) {
        CalendarDay usedFirst;
        CalendarDay usedLast;
        PeriodHolding(plan, plan.usedPeriodStart, usedFirst, usedLast);
        // Compares whole periods, so usedPeriodStart may be any day of this one. The amount joins
        // the total but not the pace.
        if (usedFirst == status.first) {
            usedBeforeToday += static_cast<double>(plan.usedBefore);
        }
    }
    const double todayCount = CountedOn(plan, years, today);
    const double limit = static_cast<double>(plan.limitBytes);

    status.usedBytes = usedBeforeToday + todayCount;
    status.leftBytes = std::max(0.0, limit - status.usedBytes);
    status.daysLeft =
        static_cast<int>(std::max<std::int64_t>(1, status.last.Serial() - todaySerial + 1));
    status.dailyToLast = status.leftBytes / status.daysLeft;

    // Today ends at no less than what it has already counted; the days after it at the pace.
    const double pace = recentDays > 0 ? recent / recentDays : todayCount;
    // With limit 100, 50 used before today, pace 5, todayCount 2 and 20 days left, today ends at
    // 55 and the forecast is 55 + 5 * 19 = 150.
    const double endOfToday = usedBeforeToday + std::max(todayCount, pace);
    status.forecastBytes = endOfToday + pace * (status.daysLeft - 1);

    if (status.usedBytes < limit) {
        std::optional<CalendarDay> runOut;
        if (endOfToday >= limit) {
            runOut = today;
        } else if (pace > 0.0) {
            const double days = std::ceil((limit - endOfToday) / pace);
            // In the same example ceil(45 / 5) gives 9 days after today; `last` is 19 days after
            // it, so 20 or more would fall outside the period.
            if (days < static_cast<double>(status.daysLeft)) {
                runOut = today.PlusDays(static_cast<std::int64_t>(days));
            }
        }
        status.runOutDay = runOut;
    }
    return status;
}
