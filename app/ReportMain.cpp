#include "app/ReportMain.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "app/InstanceSocket.h"
#include "report/ReportOptions.h"
#include "report/ReportRun.h"
#include "storage/CalendarDay.h"

namespace {

// The running Ratewick has two seconds to write what it counted since its last save.
constexpr int kSaveWaitMs = 2000;
constexpr char kProfileDirectory[] = "profiles/";

bool IsDirectory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The profiles the report reads: those of --data-dir; else those of the directory it is started
// in when that holds them (the window counts into profiles/ of the directory it is started
// in); else those of the data directory the launcher starts the window in, so that a report
// run from anywhere else (a checkout, the home directory) finds the user's profiles.
std::string ReportDirectory(const ReportOptions& options) {
    if (!options.dataDirectory.empty()) {
        return options.dataDirectory + (options.dataDirectory.back() == '/' ? "" : "/") +
               kProfileDirectory;
    }
    if (IsDirectory(kProfileDirectory)) {
        return kProfileDirectory;
    }
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // An XDG base directory that is not absolute is to be ignored.
    if (dataHome != nullptr && dataHome[0] == '/') {
        return std::string(dataHome) + "/ratewick/" + kProfileDirectory;
    }
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + "/.local/share/ratewick/" + kProfileDirectory;
    }
    return kProfileDirectory;
}

// The day the report is made for: today, or RATEWICK_REPORT_TODAY (YYYY-MM-DD) so that a
// report can be reproduced for a given day (and tested). False with a message on stderr.
bool ReportDay(CalendarDay& today) {
    if (const char* fixed = std::getenv("RATEWICK_REPORT_TODAY")) {
        const std::optional<CalendarDay> day = CalendarDay::Parse(fixed);
        if (!day) {
            std::fprintf(stderr,
                         "ratewick: RATEWICK_REPORT_TODAY '%s' is not a date; dates are written "
                         "YYYY-MM-DD\n",
                         fixed);
            return false;
        }
        today = *day;
        return true;
    }
    const std::optional<CalendarDay> day = CalendarDay::Today();
    if (!day) {
        std::fprintf(stderr, "ratewick: the local date cannot be told from the clock\n");
        return false;
    }
    today = *day;
    return true;
}

void AskForFreshFigures(const std::string& directory) {
    switch (InstanceSocket::AskToSave(directory, kSaveWaitMs)) {
    case InstanceSocket::SaveAnswer::NoInstance:
    case InstanceSocket::SaveAnswer::Saved:
        break;
    case InstanceSocket::SaveAnswer::Failed:
        std::fprintf(stderr, "ratewick: the running Ratewick could not save every profile; "
                             "those are reported as last saved\n");
        break;
    case InstanceSocket::SaveAnswer::NoAnswer:
        std::fprintf(stderr, "ratewick: the running Ratewick did not save within 2 s; the "
                             "profiles are reported as last saved\n");
        break;
    case InstanceSocket::SaveAnswer::OtherUser:
        std::fprintf(stderr, "ratewick: the Ratewick socket for these profiles belongs to "
                             "another user; not asked to save\n");
        break;
    }
}

} // namespace

int ReportMain(int argc, char* argv[]) {
    std::vector<std::string_view> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    if (!ReportOptions::WantsCommandLine(arguments)) {
        return -1;
    }
    ReportOptions options;
    std::string error;
    if (!ReportOptions::Parse(arguments, options, error)) {
        std::fprintf(stderr, "ratewick: %s\n", error.c_str());
        return 2;
    }
    switch (options.action) {
    case ReportOptions::Action::Help:
        std::fputs(ReportOptions::Usage().c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case ReportOptions::Action::Version:
        std::fputs("ratewick " RATEWICK_VERSION "\n", stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case ReportOptions::Action::Report:
        break;
    }
    CalendarDay today;
    if (!ReportDay(today)) {
        return 2;
    }
    const std::string directory = ReportDirectory(options);
    AskForFreshFigures(directory);
    return RunReport(options, directory, today, stdout, stderr);
}
