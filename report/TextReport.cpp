/*
 * Builds a fixed-width plain-text report as one string. TextReport first settles how wide the
 * label column of a profile's block must be, then hands that same width to the helpers that write
 * its summary rows, day and month tables, plan lines and application tables, so that their columns
 * line up. Rows for dates get their figures from a YearIndex over the profile, while application
 * and network rows arrive already totalled. The helpers share no state: they append to `out`, so
 * the order of the calls is the order on the page.
 */
#include "report/TextReport.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "storage/PlanStatus.h"

namespace {

// Columns: the row's label, then download, upload and total right-aligned. The label column
// is as wide as the longest label (a range's is), at least kLabelWidth.
constexpr std::size_t kLabelWidth = 13;
// A minimum, not a limit: a longer figure is not cut and pushes the rest of its row to the right.
constexpr std::size_t kFigureWidth = 15;

// Characters of UTF-8 `text`: the bytes that do not continue a sequence.
std::size_t Characters(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // Continuation bytes have 10 as their top two bits. "é" is C3 A9: C3 & C0 is C0 and
        // counts, A9 & C0 is 80 and does not, so its two bytes make one character.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// `width` is in characters, not bytes, so that accented names keep the columns straight. Text as
// long as `width` or longer goes in whole without padding; comparing before subtracting keeps the
// unsigned difference from wrapping.
void AppendPadded(std::string& out, const std::string& text, std::size_t width, bool right) {
    const std::size_t length = Characters(text);
    const std::size_t pad = width > length ? width - length : 0;
    if (right) {
        out.append(pad, ' ');
    }
    out += text;
    if (!right) {
        out.append(pad, ' ');
    }
}

void AppendRow(std::string& out, std::size_t labelWidth, const std::string& label,
               const std::string& down, const std::string& up, const std::string& total) {
    AppendPadded(out, label, labelWidth, false);
    AppendPadded(out, down, kFigureWidth, true);
    AppendPadded(out, up, kFigureWidth, true);
    AppendPadded(out, total, kFigureWidth, true);
    out += '\n';
}

void AppendSums(std::string& out, std::size_t labelWidth, const std::string& label,
                const YearIndex& index, CalendarDay first, CalendarDay last, bool wholeBytes) {
    double down = 0.0;
    double up = 0.0;
    index.Sum(first, last, down, up);
    // The total is formatted from the unrounded sum, so its last digit may differ from what the
    // two figures shown add up to.
    AppendRow(out, labelWidth, label, ByteFigure(down, wholeBytes), ByteFigure(up, wholeBytes),
              ByteFigure(down + up, wholeBytes));
}

void AppendPlan(std::string& out, std::size_t labelWidth, const DataPlan& plan,
                const std::vector<YearHistory>& years, CalendarDay today, bool wholeBytes,
                PlanGaps gaps) {
    const PlanStatus status = PlanStatus::On(plan, years, today);
    out += "Plan " + status.first.Iso() + " to " + status.last.Iso() + " (" +
           std::to_string(status.daysLeft) + (status.daysLeft == 1 ? " day" : " days") +
           " left), allowance " + ByteFigure(static_cast<double>(plan.limitBytes), wholeBytes) +
           (plan.counted == DataPlan::Counted::Down ? ", download only" : "") + "\n";
    char percent[32];
    std::snprintf(percent, sizeof percent, "  %.1f %%", status.Percent(plan));
    out += "  ";
    // The indent and a label padded across the download and upload columns put the figure under
    // Total: with a labelWidth of 13 the row is 2 + 41 + 15 = 58 characters, the same as 13 + 3 *
    // 15. labelWidth must be at least 2 or the unsigned subtraction wraps; TextReport passes
    // kLabelWidth or more.
    AppendPadded(out, "used", labelWidth - 2 + 2 * kFigureWidth, false);
    AppendPadded(out, ByteFigure(status.usedBytes, wholeBytes), kFigureWidth, true);
    out += percent;
    // Ends the "used" row and indents the next one, whichever branch below writes it.
    out += "\n  ";
    const double limit = static_cast<double>(plan.limitBytes);
    if (status.usedBytes > limit) {
        // Past the allowance "0.00 MB left" would hide by how much.
        AppendPadded(out, "over by", labelWidth - 2 + 2 * kFigureWidth, false);
        AppendPadded(out, ByteFigure(status.usedBytes - limit, wholeBytes), kFigureWidth, true);
    } else {
        AppendPadded(out, "left", labelWidth - 2 + 2 * kFigureWidth, false);
        AppendPadded(out, ByteFigure(status.leftBytes, wholeBytes), kFigureWidth, true);
        out += "  " + ByteFigure(status.dailyToLast, wholeBytes) + " a day to last";
    }
    out += "\n  ";
    AppendPadded(out, "forecast", labelWidth - 2 + 2 * kFigureWidth, false);
    AppendPadded(out, ByteFigure(status.forecastBytes, wholeBytes), kFigureWidth, true);
    if (status.runOutDay) {
        out += "  runs out " + status.runOutDay->Iso();
    }
    out += '\n';
    const std::string gap = CountingSpans::GapText(gaps.InPeriod(status.first));
    if (!gap.empty()) {
        out += "  " + gap + '\n';
    }
}

// A row per day from `first` to `last`, and a row per month of them (`months`).
void AppendTable(std::string& out, std::size_t labelWidth, const char* heading,
                 const YearIndex& index, CalendarDay first, CalendarDay last, bool months,
                 bool wholeBytes) {
    out += heading;
    out += '\n';
    // Both ends are included; when `last` is before `first` only the heading is written. With
    // `months`, 2024-01-15 to 2024-03-10 gives three rows: 01-15 to 01-31, 02-01 to 02-29 and
    // 03-01 to 03-10. The first and last rows therefore cover only the asked part of their months,
    // though their labels name just the month.
    for (CalendarDay day = first; !(last < day);) {
        CalendarDay end = day;
        std::string label = day.Iso();
        if (months) {
            const CalendarDay next = day.month == 12 ? CalendarDay{day.year + 1, 1, 1}
                                                     : CalendarDay{day.year, day.month + 1, 1};
            // The day before the next month's first is this month's end, which spares a table of
            // month lengths and leap years.
            end = std::min(next.PlusDays(-1), last);
            label = label.substr(0, 7);
            AppendSums(out, labelWidth, label, index, day, end, wholeBytes);
            day = next;
        } else {
            AppendSums(out, labelWidth, label, index, day, day, wholeBytes);
            day = day.PlusDays(1);
        }
    }
}

// An application's name as a table row shows it: printable, at most kAppNameWidth characters
// (a longer one cut, ending in "..."), indented under its heading.
std::string AppLabel(const AppTotal& total) {
    std::string name;
    // The name is made printable before it is measured, so the width limit applies to what is
    // really shown.
    AppendPrintable(name, total.name.empty() ? total.app : total.name);
    if (Characters(name) > kAppNameWidth) {
        std::size_t kept = 0;
        std::size_t end = 0;
        for (; end < name.size(); ++end) {
            // Counts only bytes that start a character and stops at the start of the 38th, so
            // `end` falls between characters and 37 whole ones stay. With the three dots that
            // makes 40, and no UTF-8 sequence is split.
            if ((static_cast<unsigned char>(name[end]) & 0xC0) != 0x80 &&
                ++kept > kAppNameWidth - 3) {
                break;
            }
        }
        name.resize(end);
        name += "...";
    }
    return "  " + name;
}

// Measures only the applications that get a row of their own. The extra 1 keeps a blank after the
// longest label, and an empty list gives 0, which leaves the caller's width as it was.
std::size_t AppLabelWidth(const std::vector<AppTotal>& totals) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < totals.size() && i < kTextApplications; ++i) {
        width = std::max(width, Characters(AppLabel(totals[i])) + 1);
    }
    return width;
}

// The top applications of a period under `heading`, then the rest in one row.
void AppendApps(std::string& out, std::size_t labelWidth, const std::string& heading,
                const std::vector<AppTotal>& totals, bool wholeBytes) {
    out += heading;
    if (totals.empty()) {
        out += ": none\n";
        return;
    }
    out += '\n';
    const auto row = [&](const std::string& label, double down, double up) {
        AppendRow(out, labelWidth, label, ByteFigure(down, wholeBytes), ByteFigure(up, wholeBytes),
                  ByteFigure(down + up, wholeBytes));
    };
    // The order of `totals` is taken as it comes, so the list must arrive with the largest first.
    // Seven entries give five rows and then "2 others" with the sum of the last two.
    double restDown = 0.0;
    double restUp = 0.0;
    for (std::size_t i = 0; i < totals.size(); ++i) {
        const auto down = static_cast<double>(totals[i].download);
        const auto up = static_cast<double>(totals[i].upload);
        if (i < kTextApplications) {
            row(AppLabel(totals[i]), down, up);
        } else {
            restDown += down;
            restUp += up;
        }
    }
    if (totals.size() > kTextApplications) {
        const std::size_t rest = totals.size() - kTextApplications;
        row("  " + std::to_string(rest) + (rest == 1 ? " other" : " others"), restDown, restUp);
    }
}

} // namespace

std::string TextReport(const std::vector<ProfileCopy>& profiles, CalendarDay today,
                       const std::optional<ReportRange>& range, bool wholeBytes, TextTables tables,
                       std::optional<std::time_t> lastSaved, PlanGaps gaps,
                       const std::vector<ProfileApps>* apps, const ReportNetworks* networks) {
    // An empty profile list ends the report only when there are no networks to show; otherwise the
    // line is kept and the networks follow it.
    if (profiles.empty() && networks == nullptr) {
        return "No profiles.\n";
    }
    std::string out = profiles.empty() ? "No profiles.\n" : "";
    const CalendarDay monthStart{today.year, today.month, 1};
    // Stepping back a day from the first of the month also handles the turn of the year: from
    // 2024-01-20 it gives 2023-12-31, and so 2023-12-01 as the start.
    const CalendarDay lastMonthEnd = monthStart.PlusDays(-1);
    const CalendarDay lastMonthStart{lastMonthEnd.year, lastMonthEnd.month, 1};
    const std::string rangeLabel =
        range ? range->first.Iso() + " to " + range->last.Iso() : std::string();
    // A range such as "2024-01-01 to 2024-01-31" has 24 characters, so the column becomes 25 wide,
    // one more to keep a blank after it.
    const std::size_t tableWidth = std::max(kLabelWidth, rangeLabel.size() + 1);
    for (std::size_t p = 0; p < profiles.size(); ++p) {
        const ProfileCopy& profile = profiles[p];
        // Applications are matched to profiles by position, so both lists must be in the same
        // order. A profile past the end of `apps` gets no application tables.
        const ProfileApps* shown = apps != nullptr && p < apps->size() ? &(*apps)[p] : nullptr;
        std::size_t labelWidth = tableWidth;
        if (shown != nullptr) {
            for (const auto* totals :
                 {&shown->today, &shown->thisMonth, &shown->listed, &shown->planPeriod}) {
                labelWidth = std::max(labelWidth, AppLabelWidth(*totals));
            }
        }
        if (!out.empty()) {
            out += '\n';
        }
        AppendPrintable(out, profile.name);
        if (!profile.ip.empty()) {
            out += " (";
            AppendPrintable(out, profile.ip);
            out += ')';
        }
        out += '\n';
        AppendRow(out, labelWidth, "", "Download", "Upload", "Total");
        // Made once per profile and used for each of its date rows.
        const YearIndex index(profile);
        AppendSums(out, labelWidth, "Today", index, today, today, wholeBytes);
        AppendSums(out, labelWidth, "Yesterday", index, today.PlusDays(-1), today.PlusDays(-1),
                   wholeBytes);
        AppendSums(out, labelWidth, "Last 7 days", index, today.PlusDays(-6), today, wholeBytes);
        AppendSums(out, labelWidth, "This month", index, monthStart, today, wholeBytes);
        AppendSums(out, labelWidth, "Last month", index, lastMonthStart, lastMonthEnd, wholeBytes);
        if (range) {
            AppendSums(out, labelWidth, rangeLabel, index, range->first, range->last, wholeBytes);
        }
        if (tables.days) {
            // Both ends count, so 29 days back makes 30 rows.
            const ReportRange days = range.value_or(ReportRange{today.PlusDays(-29), today});
            AppendTable(out, labelWidth, "By day", index, days.first, days.last, false, wholeBytes);
        }
        if (tables.months) {
            // Goes to the same month a year ago and then one month on: for 2024-05-20 that is
            // 2023-05-01, then 2023-06-01, so the rows run from June to May, twelve in all.
            // December moves on to January of the current year.
            CalendarDay from = CalendarDay{today.year - 1, today.month, 1};
            from = from.month == 12 ? CalendarDay{from.year + 1, 1, 1}
                                    : CalendarDay{from.year, from.month + 1, 1};
            const ReportRange months = range.value_or(ReportRange{from, today});
            AppendTable(out, labelWidth, "By month", index, months.first, months.last, true,
                        wholeBytes);
        }
        if (profile.plan && profile.plan->IsValid()) {
            AppendPlan(out, labelWidth, *profile.plan, profile.years, today, wholeBytes, gaps);
        }
        if (shown != nullptr) {
            AppendApps(out, labelWidth, "Top applications today", shown->today, wholeBytes);
            AppendApps(out, labelWidth, "Top applications this month", shown->thisMonth,
                       wholeBytes);
            if (range) {
                AppendApps(out, labelWidth, "Top applications " + rangeLabel, shown->listed,
                           wholeBytes);
            }
            // The same condition as for the plan figures above, so this table appears only along
            // with them.
            if (profile.plan && profile.plan->IsValid()) {
                CalendarDay first;
                CalendarDay last;
                PlanStatus::PeriodHolding(*profile.plan, today, first, last);
                AppendApps(out, labelWidth,
                           "Top applications of the plan period " + first.Iso() + " to " +
                               last.Iso(),
                           shown->planPeriod, wholeBytes);
            }
        }
    }
    if (networks != nullptr) {
        // Shown as applications are, by the name the user sees (the id when there is none).
        const auto asRows = [](const std::vector<NetworkTotal>& totals) {
            std::vector<AppTotal> rows;
            rows.reserve(totals.size());
            for (const NetworkTotal& total : totals) {
                rows.push_back({total.network, total.name, total.download, total.upload});
            }
            return rows;
        };
        // In this block `today` is a list of rows and hides the date parameter of the same name.
        const std::vector<AppTotal> today = asRows(networks->today);
        const std::vector<AppTotal> month = asRows(networks->thisMonth);
        const std::vector<AppTotal> listed = asRows(networks->listed);
        // Starts again from the common width, so long application names in a profile do not widen
        // this table.
        std::size_t labelWidth = tableWidth;
        for (const auto* totals : {&today, &month, &listed}) {
            labelWidth = std::max(labelWidth, AppLabelWidth(*totals));
        }
        // `out` already holds a profile or "No profiles." here, so the blank line needs no check.
        out += "\nNetworks\n";
        AppendRow(out, labelWidth, "", "Download", "Upload", "Total");
        AppendApps(out, labelWidth, "Top networks today", today, wholeBytes);
        AppendApps(out, labelWidth, "Top networks this month", month, wholeBytes);
        if (range) {
            AppendApps(out, labelWidth, "Top networks " + rangeLabel, listed, wholeBytes);
        }
    }
    if (lastSaved) {
        std::tm local{};
        char when[64];
        // When the time cannot be converted or does not fit the buffer, the line is left out;
        // after strftime returns 0 the contents of `when` must not be used.
        if (localtime_r(&*lastSaved, &local) != nullptr &&
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local) > 0) {
            out += "\nLast saved ";
            out += when;
            out += '\n';
        }
    }
    return out;
}
