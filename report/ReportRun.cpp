#include "ReportRun.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "CsvReport.h"
#include "JsonReport.h"
#include "ProfileFile.h"
#include "PrometheusReport.h"
#include "ReportFields.h"
#include "ReportProfiles.h"
#include "TextReport.h"

namespace {

std::string Printable(const std::string& text) {
    std::string out;
    AppendPrintable(out, text);
    return out;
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
    const ReportRange range{options.from.value_or(first), options.to.value_or(last)};

    std::string text;
    switch (options.format) {
    case ReportOptions::Format::Text:
        text = TextReport(chosen, today,
                          options.from || options.to ? std::optional<ReportRange>(range)
                                                     : std::nullopt,
                          options.wholeBytes);
        break;
    case ReportOptions::Format::Csv:
        text = CsvReport(chosen, range.first, range.last);
        break;
    case ReportOptions::Format::Json:
        text = JsonReport(chosen, today, range.first, range.last);
        break;
    case ReportOptions::Format::Prometheus:
        text = PrometheusReport(chosen, today);
        break;
    }
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
        std::fprintf(err, "ratewick: cannot write the report: %s\n",
                     SystemErrorText(errno).c_str());
        return 1;
    }
    if (!read.listed) {
        status = 1;
    }
    return status;
}
