/*
 * Renders traffic, plan, application and network figures as Prometheus text, returned as whole
 * strings. PrometheusReport starts from PrometheusProfiles, which first works out one Figures per
 * profile and then goes through the profiles again for each family, since the samples of a family
 * must stand together under its HELP and TYPE lines. If applications were given, AppendAppFamily
 * adds theirs at the end. PrometheusNetworks makes a separate text from the networks. Applications
 * and networks are both cut to a fixed number of series, which relies on lists that come largest
 * first, with the rest summed as "other".
 */
#include "report/PrometheusReport.h"

#include <cstdint>
#include <ctime>
#include <string_view>

#include "report/ReportFields.h"
#include "storage/PlanStatus.h"

namespace {

// Writes the value without its surrounding quotes, which the callers add. The format knows just
// three escapes, for backslash, quote and line feed, so other control characters pass unchanged
// and a bad byte becomes the three UTF-8 bytes of U+FFFD, not an escape as in JSON. The value a\b"
// comes out as a\\b\".
void AppendLabelValue(std::string& out, std::string_view text) {
    while (!text.empty()) {
        const char c = text.front();
        if (static_cast<unsigned char>(c) >= 0x80) {
            const std::size_t length = Utf8SequenceLength(text);
            if (length == 0) {
                out += "\xEF\xBF\xBD"; // U+FFFD
                text.remove_prefix(1);
            } else {
                out += text.substr(0, length);
                text.remove_prefix(length);
            }
            continue;
        }
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
        text.remove_prefix(1);
    }
}

// `help` is written as it stands, so it must hold no line feed or backslash; quotes are allowed in
// a HELP line. Call it once per family, before its samples.
void AppendFamily(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// A null `direction` leaves that label out, as the plan gauges need. The quote closing the
// profile's value comes with whichever piece follows: name{profile="home",direction="upload"} 5 or
// name{profile="home"} 5.
void AppendSample(std::string& out, const char* name, const std::string& profile,
                  const char* direction, double value) {
    out += name;
    out += "{profile=\"";
    AppendLabelValue(out, profile);
    if (direction != nullptr) {
        out += "\",direction=\"";
        out += direction;
    }
    out += "\"} ";
    AppendWholeBytes(out, value);
    out += '\n';
}

// Takes the integer count directly, since a double, as AppendSample uses, is exact only up to
// 2^53.
void AppendAppSample(std::string& out, const std::string& profile, std::string_view app,
                     const char* direction, std::uint64_t value) {
    out += "ratewick_app_traffic_bytes_total{profile=\"";
    AppendLabelValue(out, profile);
    out += "\",app=\"";
    AppendLabelValue(out, app);
    out += "\",direction=\"";
    out += direction;
    out += "\"} ";
    out += std::to_string(value);
    out += '\n';
}

// Compares before adding, as the sum itself could wrap. With a = UINT64_MAX - 1 and b = 3, a is
// above UINT64_MAX - 3, so the result is UINT64_MAX. A wrapped sum would look to a scraper like a
// counter that was reset.
std::uint64_t SaturatingSum(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Pairs `profiles` and `apps` by position and stops at the end of the shorter one.
void AppendAppFamily(std::string& out, const std::vector<ProfileCopy>& profiles,
                     const std::vector<ProfileApps>& apps) {
    constexpr std::string_view kOther = "other";
    bool any = false;
    for (std::size_t p = 0; p < profiles.size() && p < apps.size(); ++p) {
        const std::vector<AppTotal>& totals = apps[p].whole;
        // The header waits for the first profile that has totals, so the family is left out when
        // there are none, and `any` keeps it from being repeated for later profiles.
        if (!totals.empty() && !any) {
            AppendFamily(out, "ratewick_app_traffic_bytes_total", "counter",
                         "Bytes counted for the application in the profile over its whole saved "
                         "history: the 20 applications of the profile with the most, the rest "
                         "summed as app=\"other\".");
            any = true;
        }
        // Largest first, as the store orders them.
        std::size_t shown = 0;
        AppTotal other{std::string(kOther), {}, 0, 0};
        bool hasOther = false;
        for (const AppTotal& total : totals) {
            // An application whose id is "other" always joins the sum and takes up none of the
            // places; shown by itself it would give two samples with the same labels. Of 22
            // applications with "other" in third place, 20 are named and the sum holds that one
            // and the last.
            if (shown < kTopApplications && total.app != kOther) {
                AppendAppSample(out, profiles[p].name, total.app, "download", total.download);
                AppendAppSample(out, profiles[p].name, total.app, "upload", total.upload);
                ++shown;
                continue;
            }
            hasOther = true;
            other.download = SaturatingSum(other.download, total.download);
            other.upload = SaturatingSum(other.upload, total.upload);
        }
        // Tests whether something was summed, not whether the sum is above 0, so the series also
        // appears with zeros.
        if (hasOther) {
            AppendAppSample(out, profiles[p].name, kOther, "download", other.download);
            AppendAppSample(out, profiles[p].name, kOther, "upload", other.upload);
        }
    }
}

// The local midnight that starts `day`, as Unix time.
double StartOfDay(CalendarDay day) {
    std::tm local{};
    // std::tm counts years from 1900 and months from 0: 2024-03-01 becomes 124, 2, 1.
    local.tm_year = day.year - 1900;
    local.tm_mon = day.month - 1;
    local.tm_mday = day.day;
    // A negative value lets mktime find out whether daylight saving time applies on that day; a
    // fixed 0 would put summer midnights an hour off where clocks change.
    local.tm_isdst = -1;
    const std::time_t start = std::mktime(&local);
    // mktime reports a day it cannot express as -1, which is turned into 0.
    return start == static_cast<std::time_t>(-1) ? 0.0 : static_cast<double>(start);
}

// Declared ahead because PrometheusReport calls it before its definition; the unnamed namespace
// further down is the same one within this source.
std::string PrometheusProfiles(const std::vector<ProfileCopy>& profiles, CalendarDay today,
                               std::optional<std::time_t> lastSaved, PlanGaps gaps);

// One per profile, at the same index as in `profiles`. The members from `allowance` on have a
// meaning only when `hasPlan` is true, and `uncounted` only if the gaps are known as well.
struct Figures {
    double totalDown = 0.0;
    double totalUp = 0.0;
    double todayDown = 0.0;
    double todayUp = 0.0;
    bool hasPlan = false;
    double allowance = 0.0;
    int warnPercent = 0;
    PlanStatus plan;
    double uncounted = 0.0; // seconds
};

} // namespace

// Makes the same cut as AppendAppFamily, but collects the chosen networks first, because two
// families are written from the same selection.
std::string PrometheusNetworks(const std::vector<NetworkTotal>& whole) {
    constexpr std::string_view kOther = "other";
    std::string out;
    if (whole.empty()) {
        return out;
    }
    // Points into `whole` and, as the last entry, at the local `other`; both outlive the loops
    // below, so no total is copied.
    std::vector<const NetworkTotal*> shown;
    NetworkTotal other{std::string(kOther), {}, 0, 0};
    bool hasOther = false;
    for (const NetworkTotal& total : whole) {
        if (shown.size() < kTopNetworks && total.network != kOther) {
            shown.push_back(&total);
            continue;
        }
        hasOther = true;
        other.download = SaturatingSum(other.download, total.download);
        other.upload = SaturatingSum(other.upload, total.upload);
    }
    if (hasOther) {
        shown.push_back(&other);
    }
    AppendFamily(out, "ratewick_network_traffic_bytes_total", "counter",
                 "Bytes of the host's traffic on the network over the whole saved history: the 20 "
                 "networks with the most, the rest summed as network=\"other\".");
    for (const NetworkTotal* total : shown) {
        for (const bool down : {true, false}) {
            out += "ratewick_network_traffic_bytes_total{network=\"";
            AppendLabelValue(out, total->network);
            out += down ? "\",direction=\"download\"} " : "\",direction=\"upload\"} ";
            out += std::to_string(down ? total->download : total->upload);
            out += '\n';
        }
    }
    AppendFamily(out, "ratewick_network_info", "gauge", "The name the user sees for the network.");
    for (const NetworkTotal* total : shown) {
        // The sum is no network and has no name to give. It is recognised by its address, not by
        // its label.
        if (total == &other) {
            continue;
        }
        out += "ratewick_network_info{network=\"";
        AppendLabelValue(out, total->network);
        out += "\",name=\"";
        AppendLabelValue(out, total->name);
        out += "\"} 1\n";
    }
    return out;
}

std::string PrometheusReport(const std::vector<ProfileCopy>& profiles, CalendarDay today,
                             std::optional<std::time_t> lastSaved, PlanGaps gaps,
                             const std::vector<ProfileApps>* apps) {
    std::string out = PrometheusProfiles(profiles, today, lastSaved, gaps);
    if (apps != nullptr) {
        AppendAppFamily(out, profiles, *apps);
    }
    return out;
}

namespace {

// Works in two steps: all figures first, then the text. `anyPlan` has to be known before the plan
// families start, or their headers could stand without samples.
std::string PrometheusProfiles(const std::vector<ProfileCopy>& profiles, CalendarDay today,
                               std::optional<std::time_t> lastSaved, PlanGaps gaps) {
    std::vector<Figures> figures(profiles.size());
    bool anyPlan = false;
    for (std::size_t p = 0; p < profiles.size(); ++p) {
        const ProfileCopy& profile = profiles[p];
        Figures& f = figures[p];
        // Sums every saved cell, with no cut at `today`.
        for (const YearHistory& year : profile.years) {
            for (const auto& month : year.cells) {
                for (const YearHistory::Cell& cell : month) {
                    f.totalDown += cell.down;
                    f.totalUp += cell.up;
                }
            }
            // Without a history for this year today's figures stay 0, and their samples are still
            // written.
            if (year.year == today.year) {
                const YearHistory::Cell& cell = CellOf(year, today);
                f.todayDown = cell.down;
                f.todayUp = cell.up;
            }
        }
        if (profile.plan && profile.plan->IsValid()) {
            f.hasPlan = true;
            anyPlan = true;
            f.allowance = static_cast<double>(profile.plan->limitBytes);
            f.warnPercent = profile.plan->warnPercent;
            f.plan = PlanStatus::On(*profile.plan, profile.years, today);
            f.uncounted = static_cast<double>(gaps.InPeriod(f.plan.first));
        }
    }

    std::string out;
    // Without profiles the text is empty, even when `lastSaved` is set.
    if (profiles.empty()) {
        return out;
    }
    AppendFamily(out, "ratewick_traffic_bytes_total", "counter",
                 "Bytes counted for the profile over its whole saved history.");
    for (std::size_t p = 0; p < profiles.size(); ++p) {
        AppendSample(out, "ratewick_traffic_bytes_total", profiles[p].name, "download",
                     figures[p].totalDown);
        AppendSample(out, "ratewick_traffic_bytes_total", profiles[p].name, "upload",
                     figures[p].totalUp);
    }
    AppendFamily(out, "ratewick_today_bytes", "gauge",
                 "Bytes counted for the profile today (local calendar day).");
    for (std::size_t p = 0; p < profiles.size(); ++p) {
        AppendSample(out, "ratewick_today_bytes", profiles[p].name, "download",
                     figures[p].todayDown);
        AppendSample(out, "ratewick_today_bytes", profiles[p].name, "upload", figures[p].todayUp);
    }
    if (lastSaved) {
        AppendFamily(out, "ratewick_last_save_timestamp_seconds", "gauge",
                     "When the profiles were last saved, as Unix time; a running Ratewick saves "
                     "every 5 minutes.");
        out += "ratewick_last_save_timestamp_seconds ";
        AppendWholeBytes(out, static_cast<double>(*lastSaved));
        out += '\n';
    }
    // From here on there are only plan families, which would have no samples.
    if (!anyPlan) {
        return out;
    }
    // `value` is a plain function pointer, so the lambdas in the table must capture nothing and
    // take all they need from the Figures.
    struct PlanFamily {
        const char* name;
        const char* help;
        double (*value)(const Figures&);
    };
    // An allowance of 1000 bytes with a warning at 80 percent gives a level of 800. For a period
    // whose last day is 31 January the end is the midnight that starts 1 February, hence
    // PlusDays(1).
    const PlanFamily families[] = {
        {"ratewick_plan_allowance_bytes", "The data plan's allowance per period.",
         [](const Figures& f) { return f.allowance; }},
        {"ratewick_plan_used_bytes",
         "Bytes of the data plan used in the current period (as the plan counts them).",
         [](const Figures& f) { return f.plan.usedBytes; }},
        {"ratewick_plan_warning_bytes",
         "Where the data plan's warning level lies: the allowance times its warning percentage.",
         [](const Figures& f) { return f.allowance * f.warnPercent / 100.0; }},
        {"ratewick_plan_forecast_bytes", "The current period's total at the recent pace of use.",
         [](const Figures& f) { return f.plan.forecastBytes; }},
        {"ratewick_plan_period_end_timestamp_seconds",
         "The end of the data plan's current period (local midnight after its last day), as "
         "Unix time.",
         [](const Figures& f) { return StartOfDay(f.plan.last.PlusDays(1)); }},
        {"ratewick_plan_uncounted_seconds",
         "Time of the data plan's current period up to now when Ratewick did not run, so that "
         "its figures leave out what was used then.",
         [](const Figures& f) { return f.uncounted; }},
    };
    for (const PlanFamily& family : families) {
        // The string_view compares the characters; comparing the two pointers would not do that.
        // The name must stay the same as in the table.
        if (!gaps.Known() && std::string_view(family.name) == "ratewick_plan_uncounted_seconds") {
            continue; // no record yet: nothing is known, not zero
        }
        AppendFamily(out, family.name, "gauge", family.help);
        for (std::size_t p = 0; p < profiles.size(); ++p) {
            // A profile without a valid plan gets no sample, as an allowance of 0 would be a false
            // figure.
            if (figures[p].hasPlan) {
                AppendSample(out, family.name, profiles[p].name, nullptr, family.value(figures[p]));
            }
        }
    }
    return out;
}

} // namespace
