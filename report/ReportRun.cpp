#include "report/ReportRun.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "apptotals/AppTotalsStore.h"
#include "nettotals/NetworkTotalsStore.h"
#include "report/CsvReport.h"
#include "report/JsonReport.h"
#include "report/PrometheusReport.h"
#include "report/ReportApps.h"
#include "report/ReportFields.h"
#include "report/ReportNetworks.h"
#include "report/ReportOutput.h"
#include "report/ReportProfiles.h"
#include "report/TextReport.h"
#include "storage/CountingSpans.h"
#include "storage/DayClock.h"
#include "storage/ProfileFile.h"

namespace {

std::string Printable(const std::string& text) {
    std::string out;
    AppendPrintable(out, text);
    return out;
}

// The data directory whose profiles/ is `profiles` (its parent; "." for "profiles/").
std::string DataDirectoryOf(std::string profiles) {
    while (profiles.size() > 1 && profiles.back() == '/') {
        profiles.pop_back();
    }
    const std::size_t slash = profiles.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : profiles.substr(0, slash);
}

// A store's sentence as a line of the report: "ratewick: " and then lower case, no full stop.
std::string StoreLine(const std::string& message) {
    std::string line = Printable(message);
    if (!line.empty() && line.front() >= 'A' && line.front() <= 'Z') {
        line.front() = static_cast<char>(line.front() - 'A' + 'a');
    }
    if (!line.empty() && line.back() == '.') {
        line.pop_back();
    }
    return line;
}

} // namespace

int RunReport(const ReportOptions& options, const std::string& directory, CalendarDay today,
              std::FILE* out, std::FILE* err) {
    ReportProfiles read = ReportProfiles::Read(directory);
    for (const std::string& problem : read.problems) {
        std::fprintf(err, "ratewick: cannot read %s\n", Printable(problem).c_str());
    }
    int status = read.problems.empty() ? 0 : 1;

    std::vector<ProfileCopy> chosen;
    if (options.profiles.empty()) {
        chosen = std::move(read.profiles);
    } else {
        for (const std::string& name : options.profiles) {
            const auto found =
                std::find_if(read.profiles.begin(), read.profiles.end(),
                             [&](const ProfileCopy& profile) { return profile.name == name; });
            if (found == read.profiles.end()) {
                std::string known;
                for (const ProfileCopy& profile : read.profiles) {
                    known += known.empty() ? "" : ", ";
                    known += "'" + Printable(profile.name) + "'";
                }
                std::fprintf(err, "ratewick: no profile named '%s'; profiles: %s\n",
                             Printable(name).c_str(), known.empty() ? "none" : known.c_str());
                return 2;
            }
            // A name asked twice is reported once.
            if (std::none_of(chosen.begin(), chosen.end(),
                             [&](const ProfileCopy& profile) { return profile.name == name; })) {
                chosen.push_back(*found);
            }
        }
    }

    // The days listed: as asked, else from the first day counted (or today) to today (or the
    // last day counted, when the clock was once ahead).
    CalendarDay first = today;
    CalendarDay last = today;
    for (const ProfileCopy& profile : chosen) {
        CalendarDay from;
        CalendarDay to;
        if (YearIndex(profile).Span(from, to)) {
            first = std::min(first, from);
            last = std::max(last, to);
        }
    }
    // --by network: read before anything is written, like --by app; the days any network has
    // count among the days listed.
    ReportNetworks networks;
    if (options.byNetwork) {
        NetworkTotalsStore store;
        bool missing = false;
        NetworkTotalsResult loaded = store.OpenReadOnly(DataDirectoryOf(directory), missing);
        if (loaded.ok) {
            loaded = ReadReportNetworks(store, today, networks);
        }
        if (!loaded.ok) {
            std::fprintf(err, "ratewick: %s\n", StoreLine(loaded.message).c_str());
            return 1;
        }
        if (networks.span) {
            first = std::min(first, networks.span->first);
            last = std::max(last, networks.span->last);
        }
    }
    const ReportRange range{options.from.value_or(first), options.to.value_or(last)};
    if (options.byNetwork) {
        SetListed(networks, range);
    }
    const ReportNetworks* byNetwork = options.byNetwork ? &networks : nullptr;

    // When the window was counting, beside the profiles: plan figures say how long it was not.
    CountingSpans spans;
    std::string spansProblem;
    if (!spans.Load(CountingSpans::PathBeside(directory), spansProblem)) {
        std::fprintf(err, "ratewick: %s (the time Ratewick did not run is not shown)\n",
                     Printable(spansProblem).c_str());
    }
    // A report made for another day than the clock's (RATEWICK_REPORT_TODAY) is as of that
    // day's end.
    std::int64_t now = DayClock::Now();
    DayClock::LocalDay clockDay;
    if (!DayClock::DayOf(static_cast<std::time_t>(now), clockDay) ||
        CalendarDay{clockDay.year, clockDay.monthIndex + 1, clockDay.dayIndex + 1} != today) {
        now = CountingSpans::LocalDayStart(today.PlusDays(1));
    }
    const PlanGaps gaps{&spans, now};
    // --by app: everything read before anything is written. A missing file is said like a
    // missing profiles folder (status 1), never printed as empty tables.
    std::vector<ProfileApps> apps;
    if (options.byApp) {
        AppTotalsStore store;
        bool missing = false;
        AppTotalsResult loaded = store.OpenReadOnly(DataDirectoryOf(directory), missing);
        if (loaded.ok) {
            const AppFigures figures =
                options.format == ReportOptions::Format::Csv          ? AppFigures::CsvDays
                : options.format == ReportOptions::Format::Json       ? AppFigures::JsonListed
                : options.format == ReportOptions::Format::Prometheus ? AppFigures::PrometheusWhole
                                                                      : AppFigures::Text;
            loaded = ReadProfileApps(store, chosen, figures, today, range,
                                     options.from || options.to, apps);
        }
        if (!loaded.ok) {
            std::fprintf(err, "ratewick: %s\n", StoreLine(loaded.message).c_str());
            return 1;
        }
    }
    const std::vector<ProfileApps>* byApp = options.byApp ? &apps : nullptr;

    // The report goes out piece by piece as it is made; after a failed write nothing more is
    // written.
    int writeError = 0;
    ReportOutput output([&](std::string_view piece) {
        errno = 0;
        if (writeError == 0 && std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) {
            writeError = errno != 0 ? errno : EIO;
        }
    });
    switch (options.format) {
    case ReportOptions::Format::Text:
        output.text = TextReport(chosen, today,
                                 options.from || options.to ? std::optional<ReportRange>(range)
                                                            : std::nullopt,
                                 options.wholeBytes, TextTables{options.days, options.months},
                                 read.lastSaved, gaps, byApp, byNetwork);
        break;
    case ReportOptions::Format::Csv:
        if (byNetwork != nullptr) {
            WriteCsvNetworkReport(networks.days, output);
        } else if (byApp != nullptr) {
            WriteCsvAppReport(chosen, apps, output);
        } else {
            WriteCsvReport(chosen, range.first, range.last, output);
        }
        break;
    case ReportOptions::Format::Json:
        WriteJsonReport(chosen, today, range.first, range.last, output, gaps, byApp,
                        byNetwork != nullptr ? &networks.listed : nullptr);
        break;
    case ReportOptions::Format::Prometheus:
        output.text = PrometheusReport(chosen, today, read.lastSaved, gaps, byApp);
        if (byNetwork != nullptr) {
            output.text += PrometheusNetworks(networks.whole);
        }
        break;
    }
    output.Finish();
    errno = 0;
    if (writeError == 0 && std::fflush(out) != 0) {
        writeError = errno != 0 ? errno : EIO;
    }
    if (writeError != 0) {
        std::fprintf(err, "ratewick: cannot write the report: %s\n",
                     SystemErrorText(writeError).c_str());
        return 1;
    }
    if (!read.listed) {
        status = 1;
    }
    return status;
}
