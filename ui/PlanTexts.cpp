/*
 * Puts a plan's figures into English for the tray tip and the notifications. The unit is chosen
 * from the allowance and then used for the other amounts as well, so figures in one text can be
 * compared directly. TipLine and NoticeSummary stand alone, while NoticeBody takes its figures
 * from NoticeFigures and adds the top applications. Texts holding a name fill their places in a
 * single arg() step, because names may contain percent signs.
 */
#include "ui/PlanTexts.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QStringList>

#include "storage/CountingSpans.h"

namespace {

// Must stay in ascending order: UnitFor keeps the last entry that fits, and the first serves
// amounts below 1 byte.
constexpr std::array<PlanTexts::Unit, 6> kUnits{
    {{1.0, "B"}, {1e3, "kB"}, {1e6, "MB"}, {1e9, "GB"}, {1e12, "TB"}, {1e15, "PB"}}};

constexpr std::array<const char*, 12> kMonthNames{"January",   "February", "March",    "April",
                                                  "May",       "June",     "July",     "August",
                                                  "September", "October",  "November", "December"};

QString Name(const std::string& profileName) {
    return QString::fromStdString(profileName);
}

QString DaysText(int days) {
    return days == 1 ? QStringLiteral("1 day") : QStringLiteral("%1 days").arg(days);
}

// "41.2 of 50 GB".
QString UsedOfLimit(double usedBytes, const DataPlan& plan) {
    // Chosen by the allowance, not the use: 800 MB against 50 GB reads "0.8 of 50 GB".
    const PlanTexts::Unit unit = PlanTexts::UnitFor(double(plan.limitBytes));
    return QStringLiteral("%1 of %2 %3")
        .arg(PlanTexts::Amount(usedBytes, unit),
             PlanTexts::Amount(double(plan.limitBytes), unit, true),
             QString::fromLatin1(unit.name));
}

// "8.8 GB" in the allowance's unit.
QString AmountWithUnit(double bytes, const DataPlan& plan, bool trimWhole = false) {
    const PlanTexts::Unit unit = PlanTexts::UnitFor(double(plan.limitBytes));
    return PlanTexts::Amount(bytes, unit, trimWhole) + QLatin1Char(' ') +
           QString::fromLatin1(unit.name);
}

} // namespace

// Runs through the whole table, each larger unit that fits replacing the one before:
// 50,000,000,000 ends at GB, 999,000,000 at MB, and 0 stays at B.
PlanTexts::Unit PlanTexts::UnitFor(double limitBytes) {
    Unit chosen = kUnits.front();
    for (const Unit& unit : kUnits) {
        if (limitBytes >= unit.bytes) {
            chosen = unit;
        }
    }
    return chosen;
}

QString PlanTexts::Amount(double bytes, Unit unit, bool trimWhole) {
    const double value = bytes / unit.bytes;
    // Rounded to the tenth first, so that 49.96 reads "50", not "50.0" or "49.9".
    const double tenths = std::round(value * 10.0);
    // `tenths` is already a whole number, so the remainder is exact: 50 gives 500 and "50", 12.5
    // gives 125 and keeps its decimal.
    if (trimWhole && std::fmod(tenths, 10.0) == 0.0) {
        return QString::number(tenths / 10.0, 'f', 0);
    }
    return QString::number(tenths / 10.0, 'f', 1);
}

QString PlanTexts::Day(CalendarDay day, std::int32_t thisYear) {
    // Months count from 1, so 12 takes index 11. The remainder keeps the index inside the table
    // whatever the month holds.
    const QString month = QString::fromLatin1(kMonthNames[std::size_t(day.month - 1) % 12]);
    if (day.year == thisYear) {
        return QStringLiteral("%1 %2").arg(day.day).arg(month);
    }
    return QStringLiteral("%1 %2 %3").arg(day.day).arg(month).arg(day.year);
}

QString PlanTexts::TipLine(const std::string& profileName, const DataPlan& plan,
                           const PlanStatus& status, std::int64_t uncountedSeconds, bool metered) {
    QString name = Name(profileName);
    // A longer name keeps 31 characters and gets an ellipsis as the 32nd, so the result is exactly
    // kTipNameChars long.
    if (name.size() > kTipNameChars) {
        name = name.left(kTipNameChars - 1) + QChar(0x2026);
    }
    QString line = QStringLiteral("%1: %2, %3 left")
                       .arg(name, UsedOfLimit(status.usedBytes, plan), DaysText(status.daysLeft));
    if (metered) {
        line += QStringLiteral(", on a metered connection");
    }
    const std::string gap = CountingSpans::DurationText(uncountedSeconds);
    // An empty duration text means there is no gap worth telling, and the brackets are left out
    // with it.
    if (!gap.empty()) {
        line += QStringLiteral(" (%1 not counted)").arg(QString::fromStdString(gap));
    }
    return line;
}

QString PlanTexts::NoticeSummary(PlanNotices::Kind kind, const std::string& profileName,
                                 const DataPlan& plan) {
    const QString name = Name(profileName);
    switch (kind) {
    case PlanNotices::Kind::Warning:
        // One arg() call: a "%2" in the name is text, not a place for the next argument.
        return QStringLiteral("%1: %2 % of the data plan used")
            .arg(name, QString::number(plan.warnPercent));
    case PlanNotices::Kind::Allowance:
        return QStringLiteral("%1: the data plan's allowance is used up").arg(name);
    case PlanNotices::Kind::Forecast:
        break;
    }
    // The forecast's text sits after the switch, so that a value outside the enumeration also gets
    // a sentence.
    return QStringLiteral("%1: the allowance may run out early").arg(name);
}

QString PlanTexts::NoticeBody(PlanNotices::Kind kind, const DataPlan& plan,
                              const PlanStatus& status, CalendarDay today,
                              std::span<const AppTotal> topApps) {
    QString body = NoticeFigures(kind, plan, status, today);
    QStringList named;
    // Takes the applications in the order given, without sorting. The min is needed because
    // first() must not ask for more elements than the span has.
    for (const AppTotal& app : topApps.first(std::min(topApps.size(), kTopApps))) {
        // Counted as the plan counts, so an application's figure is a share of the same total. It
        // is also in the allowance's unit: 30 MB under a plan in GB reads "0.0 GB".
        const double bytes =
            double(plan.counted == DataPlan::Counted::Down ? app.download : app.Total());
        // One arg() call: a "%1" in an application's name is text.
        named << QStringLiteral("%1 %2").arg(QString::fromStdString(app.name),
                                             AmountWithUnit(bytes, plan));
    }
    if (!named.isEmpty()) {
        body += QStringLiteral(" Most by %1.").arg(named.join(QStringLiteral(", ")));
    }
    return body;
}

QString PlanTexts::NoticeFigures(PlanNotices::Kind kind, const DataPlan& plan,
                                 const PlanStatus& status, CalendarDay today) {
    // Today's year decides whether the year is written: in December 2026, a period ending in
    // January reads "3 January 2027".
    const QString periodEnd = Day(status.last, today.year);
    switch (kind) {
    case PlanNotices::Kind::Warning:
        return QStringLiteral("%1 used; %2 left for %3 (until %4).")
            .arg(UsedOfLimit(status.usedBytes, plan), AmountWithUnit(status.leftBytes, plan),
                 DaysText(status.daysLeft), periodEnd);
    case PlanNotices::Kind::Allowance:
        return QStringLiteral("%1 used; the period ends on %2.")
            .arg(UsedOfLimit(status.usedBytes, plan), periodEnd);
    case PlanNotices::Kind::Forecast:
        break;
    }
    const QString limit = AmountWithUnit(double(plan.limitBytes), plan, true);
    // Without a forecast day the sentence can only say that the allowance goes before the period
    // ends; the day and the use so far are left out.
    if (!status.runOutDay) {
        return QStringLiteral("At this pace, %1 is used before %2.").arg(limit, periodEnd);
    }
    return QStringLiteral("At this pace, %1 is used by %2; the period ends on %3. %4 used so far.")
        .arg(limit, Day(*status.runOutDay, today.year), periodEnd,
             AmountWithUnit(status.usedBytes, plan));
}
