/*
 * Writes the report as JSON by appending fragments to one string, the `text` of a ReportOutput, in
 * the order in which they stand in the document. Nothing written is looked at again, so each
 * helper leaves its own brackets closed and separators are chosen by an index or a flag.
 * WriteJsonReport walks the profiles, handing the plan, the days and the applications to helpers,
 * then adds the networks and calls Finish once. JsonReport runs the same code on a ReportOutput of
 * its own and takes the text out afterwards, so both give the same document.
 */
#include "report/JsonReport.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "report/ReportFields.h"
#include "storage/PlanStatus.h"

namespace {

void AppendString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    while (!text.empty()) {
        // Where plain char is signed, bytes from 0x80 up would be negative and miss the test below
        // without this cast.
        const auto byte = static_cast<unsigned char>(text.front());
        if (byte >= 0x80) {
            const std::size_t length = Utf8SequenceLength(text);
            if (length == 0) {
                out += "\\ufffd";
                text.remove_prefix(1);
            } else {
                out += text.substr(0, length);
                text.remove_prefix(length);
            }
            continue;
        }
        switch (byte) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 15];
            } else {
                out += static_cast<char>(byte);
            }
        }
        text.remove_prefix(1);
    }
    out += '"';
}

void AppendDay(std::string& out, CalendarDay day) {
    out += '"';
    out += day.Iso();
    out += '"';
}

// The settings are written for any plan, valid or not; the keys after "period" differ by its kind,
// "startDay" for a month, "lengthDays" and "firstStart" for a number of days.
void AppendPlan(std::string& out, const DataPlan& plan, const std::vector<YearHistory>& years,
                CalendarDay today, PlanGaps gaps) {
    out += "{\"period\": ";
    if (plan.period == DataPlan::Period::Month) {
        out += "\"month\", \"startDay\": " + std::to_string(plan.startDay);
    } else {
        out +=
            "\"days\", \"lengthDays\": " + std::to_string(plan.lengthDays) + ", \"firstStart\": ";
        AppendDay(out, plan.firstStart);
    }
    out += ", \"limitBytes\": " + std::to_string(plan.limitBytes);
    out += plan.counted == DataPlan::Counted::Both ? ", \"counted\": \"both\""
                                                   : ", \"counted\": \"download\"";
    out += ", \"warnPercent\": " + std::to_string(plan.warnPercent);
    out += ", \"usedBefore\": " + std::to_string(plan.usedBefore) + ", \"usedPeriodStart\": ";
    // The start of the period that `usedBefore` belongs to has a meaning only with an amount above
    // 0; otherwise the key stays, with null.
    if (plan.usedBefore > 0) {
        AppendDay(out, plan.usedPeriodStart);
    } else {
        out += "null";
    }
    // PlanStatus is asked only about a valid plan. For an invalid one the key "current" is absent,
    // not null.
    if (plan.IsValid()) {
        const PlanStatus status = PlanStatus::On(plan, years, today);
        out += ",\n      \"current\": {\"first\": ";
        AppendDay(out, status.first);
        out += ", \"last\": ";
        AppendDay(out, status.last);
        out += ", \"usedBytes\": ";
        AppendWholeBytes(out, status.usedBytes);
        out += ", \"leftBytes\": ";
        AppendWholeBytes(out, status.leftBytes);
        out += ", \"daysLeft\": " + std::to_string(status.daysLeft) + ", \"forecastBytes\": ";
        AppendWholeBytes(out, status.forecastBytes);
        out += ", \"runOutDay\": ";
        if (status.runOutDay) {
            AppendDay(out, *status.runOutDay);
        } else {
            out += "null";
        }
        out += ", \"uncountedSeconds\": ";
        // Unknown gaps must not read as 0 seconds, which would say that the whole period was
        // counted.
        out += gaps.Known() ? std::to_string(gaps.InPeriod(status.first)) : std::string("null");
        out += '}';
    }
    out += '}';
}

// Takes the ReportOutput and not just its string, because Pass is called after each day written.
// Dates ascend as long as `index` lists its years in ascending order.
void AppendDays(ReportOutput& output, const YearIndex& index, CalendarDay from, CalendarDay to) {
    std::string& out = output.text;
    out += '[';
    bool first = true;
    for (const YearHistory* year : index.Years()) {
        // Whole years outside the range are skipped here: from 2023-12-30 to 2024-01-02 lets 2023
        // and 2024 through. The days within a year are left to ForEachDayOfYear, which gets both
        // bounds.
        if (year->year < from.year || year->year > to.year) {
            continue;
        }
        ForEachDayOfYear(year->year, from, to, [&](CalendarDay at) {
            const YearHistory::Cell& cell = CellOf(*year, at);
            // Only a day with nothing in both directions is left out; a day with downloads alone
            // still has its "upload".
            if (cell.down == 0.0 && cell.up == 0.0) {
                return;
            }
            // `first` lives outside the lambda and the loop over years, so the comma is also right
            // between the last day of one year and the first of the next.
            out += first ? "\n      {\"date\": " : ",\n      {\"date\": ";
            first = false;
            AppendDay(out, at);
            out += ", \"download\": ";
            AppendWholeBytes(out, cell.down);
            out += ", \"upload\": ";
            AppendWholeBytes(out, cell.up);
            out += '}';
            output.Pass();
        });
    }
    out += first ? "]" : "\n    ]";
}

// Keeps the order of `totals`; largest first is up to whoever filled them. The counts are integers
// and are printed exactly.
void AppendApps(std::string& out, const std::vector<AppTotal>& totals) {
    out += '[';
    for (std::size_t i = 0; i < totals.size(); ++i) {
        out += i == 0 ? "\n      {\"id\": " : ",\n      {\"id\": ";
        AppendString(out, totals[i].app);
        out += ", \"name\": ";
        AppendString(out, totals[i].name);
        out += ", \"download\": " + std::to_string(totals[i].download);
        out += ", \"upload\": " + std::to_string(totals[i].upload) + '}';
    }
    out += totals.empty() ? "]" : "\n    ]";
}

} // namespace

std::string JsonReport(const std::vector<ProfileCopy>& profiles, CalendarDay today,
                       CalendarDay from, CalendarDay to, PlanGaps gaps,
                       const std::vector<ProfileApps>* apps,
                       const std::vector<NetworkTotal>* networks) {
    ReportOutput output;
    WriteJsonReport(profiles, today, from, to, output, gaps, apps, networks);
    // `output.text` is a member, so a plain return would copy the whole report; the move avoids
    // that.
    return std::move(output.text);
}

void WriteJsonReport(const std::vector<ProfileCopy>& profiles, CalendarDay today, CalendarDay from,
                     CalendarDay to, ReportOutput& output, PlanGaps gaps,
                     const std::vector<ProfileApps>* apps,
                     const std::vector<NetworkTotal>* networks) {
    std::string& out = output.text;
    out += "{\"today\": ";
    AppendDay(out, today);
    out += ", \"from\": ";
    AppendDay(out, from);
    out += ", \"to\": ";
    AppendDay(out, to);
    out += ",\n \"profiles\": [";
    bool firstProfile = true;
    for (std::size_t p = 0; p < profiles.size(); ++p) {
        const ProfileCopy& profile = profiles[p];
        out += firstProfile ? "\n  {\"name\": " : ",\n  {\"name\": ";
        firstProfile = false;
        AppendString(out, profile.name);
        out += ", \"ip\": ";
        AppendString(out, profile.ip);
        out += ",\n    \"ipFilters\": [";
        for (std::size_t i = 0; i < profile.ipFilters.size(); ++i) {
            out += i == 0 ? "{\"include\": " : ", {\"include\": ";
            out += profile.ipFilters[i].include ? "true" : "false";
            out += ", \"pattern\": ";
            AppendString(out, profile.ipFilters[i].text);
            out += '}';
        }
        out += "],\n    \"portFilters\": [";
        for (std::size_t i = 0; i < profile.portFilters.size(); ++i) {
            out += i == 0 ? "{\"include\": " : ", {\"include\": ";
            out += profile.portFilters[i].include ? "true" : "false";
            out += ", \"port\": " + std::to_string(profile.portFilters[i].port) + '}';
        }
        out += "],\n    \"plan\": ";
        if (profile.plan) {
            AppendPlan(out, *profile.plan, profile.years, today, gaps);
        } else {
            out += "null";
        }
        out += ",\n    \"days\": ";
        // `out` is the string inside `output`, so what AppendDays writes lands right after the
        // key. The YearIndex is a temporary that ends with this statement; nothing may keep a
        // pointer to it.
        AppendDays(output, YearIndex(profile), from, to);
        if (apps != nullptr) {
            out += ",\n    \"apps\": ";
            // `apps` is matched to `profiles` by position. A profile beyond its end gets an empty
            // list, not a read out of bounds.
            AppendApps(out, p < apps->size() ? (*apps)[p].listed : std::vector<AppTotal>{});
        }
        out += '}';
    }
    out += firstProfile ? "]" : "\n ]";
    // A null pointer leaves the key out, while an empty vector gives "networks": [], so a reader
    // can tell "not asked" from "none".
    if (networks != nullptr) {
        out += ",\n \"networks\": [";
        for (std::size_t i = 0; i < networks->size(); ++i) {
            const NetworkTotal& total = (*networks)[i];
            out += i == 0 ? "\n  {\"id\": " : ",\n  {\"id\": ";
            AppendString(out, total.network);
            out += ", \"name\": ";
            AppendString(out, total.name);
            out += ", \"download\": " + std::to_string(total.download);
            out += ", \"upload\": " + std::to_string(total.upload) + '}';
        }
        out += networks->empty() ? "]" : "\n ]";
    }
    out += "}\n";
    output.Finish();
}
