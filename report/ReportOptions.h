#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/CalendarDay.h"

// The command line of `ratewick --report` (and --help, --version), parsed without touching any
// file, display or socket.
struct ReportOptions final {
    enum class Action { Report, Help, Version };
    enum class Format { Text, Csv, Json, Prometheus };

    Action action = Action::Report;
    Format format = Format::Text;
    // The profiles to report, by exact name, in the order asked; empty: every profile.
    std::vector<std::string> profiles;
    std::optional<CalendarDay> from;
    std::optional<CalendarDay> to;
    // Text figures as whole bytes instead of the window's unit.
    bool wholeBytes = false;
    // Text tables: a row per day (--days), a row per month (--months).
    bool days = false;
    bool months = false;
    // --by app: the figures broken down by application, from the application totals.
    bool byApp = false;
    // --by network: the host's traffic by network, from the network totals (one --by only).
    bool byNetwork = false;
    // --data-dir: the data directory whose profiles/ the report reads; empty when not given.
    std::string dataDirectory;

    // Whether `arguments` (the program's, without its name) ask for the command line rather
    // than the window: any of the options above, or any other option ("-" or "--") that is
    // neither the window's own (--tray) nor one of the toolkit's, so that a mistyped option is
    // refused with one line and exit status 2, never ignored by the window or left to a
    // toolkit that needs a display.
    static bool WantsCommandLine(const std::vector<std::string_view>& arguments);

    // Fills `options` from `arguments`; false with `error` set to one line (no program name, no
    // line end) saying what was wrong and what is accepted.
    static bool Parse(const std::vector<std::string_view>& arguments, ReportOptions& options,
                      std::string& error);

    // The usage text of --help (ends with a line end).
    static std::string Usage();
};
