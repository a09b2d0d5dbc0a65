/*
 * Decides whether the arguments are meant for the command line or the window, and turns them into
 * checked report options. WantsCommandLine only looks at option names; Parse does the full reading
 * in three stages: a search for help or version, a loop over the arguments, and checks that need
 * the whole line, such as whether two options go together. The first fault found ends the parse
 * with one message. Argument text is viewed in place while parsing, and what the options keep is
 * copied into them.
 */
#include "report/ReportOptions.h"

#include <algorithm>
#include <array>

namespace {

// Ends the messages for unknown options, unexpected arguments and a line with nothing to do. Parse
// does not read this text, so an option added there has to be added here and in Usage by hand.
constexpr std::string_view kAccepted =
    "accepted: --report, --profile NAME, --from YYYY-MM-DD, --to YYYY-MM-DD, "
    "--format text|csv|json|prometheus, --by app|network, --bytes, --days, --months, --data-dir "
    "DIR, "
    "--tray, "
    "--help, --version";

// Options the toolkit takes for the window (it accepts them with one or two dashes).
constexpr std::array<std::string_view, 18> kToolkitOptions = {"platform",
                                                              "platformpluginpath",
                                                              "platformtheme",
                                                              "plugin",
                                                              "qwindowgeometry",
                                                              "qwindowicon",
                                                              "qwindowtitle",
                                                              "reverse",
                                                              "session",
                                                              "display",
                                                              "geometry",
                                                              "style",
                                                              "stylesheet",
                                                              "widgetcount",
                                                              "nograb",
                                                              "dograb",
                                                              "sync",
                                                              "qmljsdebugger"};

// Options of the window itself (--tray: started at login, into the tray).
constexpr std::array<std::string_view, 1> kWindowOptions = {"--tray"};

// "--name" or "--name=value": the name part.
std::string_view OptionName(std::string_view argument) {
    // Cuts at the first equals sign, so a value may hold more of them: --profile=a=b names the
    // profile a=b.
    const std::size_t equals = argument.find('=');
    return equals == std::string_view::npos ? argument : argument.substr(0, equals);
}

bool IsToolkitOption(std::string_view name) {
    // Dashes are stripped before the comparison because the list holds bare names. The caller has
    // already made sure that the argument starts with a dash.
    while (!name.empty() && name.front() == '-') {
        name.remove_prefix(1);
    }
    for (const std::string_view option : kToolkitOptions) {
        if (name == option) {
            return true;
        }
    }
    return false;
}

std::string Quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

} // namespace

bool ReportOptions::WantsCommandLine(const std::vector<std::string_view>& arguments) {
    // One match is enough. With --style fusion --days, --days sends the line to Parse, which then
    // refuses --style as unknown.
    for (const std::string_view argument : arguments) {
        if (argument == "-h") {
            return true;
        }
        const std::string_view name = OptionName(argument);
        // Arguments without a dash are passed over, so the value in -platform offscreen does not
        // count as a request for the command line. A lone dash is passed over too.
        if (argument.size() > 1 && argument.front() == '-' && !IsToolkitOption(name) &&
            std::find(kWindowOptions.begin(), kWindowOptions.end(), name) == kWindowOptions.end()) {
            return true;
        }
    }
    return false;
}

bool ReportOptions::Parse(const std::vector<std::string_view>& arguments, ReportOptions& options,
                          std::string& error) {
    // Starts from the defaults, so nothing from an earlier parse remains. After a failure the
    // options may be partly filled and should not be used.
    options = ReportOptions{};
    bool report = false;
    bool formatGiven = false;
    std::string_view firstReportOption; // the first option that only means something in a report
    bool tray = false;
    // Help and version are looked for before anything is checked, so --format bogus --help still
    // shows the help. The first of the two wins. This pass does not know about values: in
    // --profile --help the second word counts as the option, while --profile=--help is a single
    // argument and does not match.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            options.action = Action::Help;
            return true;
        }
        if (argument == "--version") {
            options.action = Action::Version;
            return true;
        }
    }
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        const std::string_view name = OptionName(argument);
        // The name is shorter than the argument exactly when there is an equals sign. --profile=
        // therefore counts as having a value, an empty one, and does not take the next argument.
        const bool inlineValue = name.size() != argument.size();
        const bool takesValue = name == "--profile" || name == "--from" || name == "--to" ||
                                name == "--format" || name == "--data-dir" || name == "--by";
        if (name == "--report" || name == "--bytes" || name == "--days" || name == "--months") {
            if (inlineValue) {
                error = std::string(name) + " takes no value";
                return false;
            }
            if (name == "--report") {
                report = true;
            } else {
                (name == "--bytes"  ? options.wholeBytes
                 : name == "--days" ? options.days
                                    : options.months) = true;
                // Kept for the messages after the loop. --report is left out, since this name is
                // used to say which option lacks it.
                firstReportOption = firstReportOption.empty() ? name : firstReportOption;
            }
            continue;
        }
        // The whole argument is compared, so --tray=1 is reported as an unknown option below.
        if (argument == "--tray") {
            tray = true; // the window's: refused below unless something else is wrong first
            continue;
        }
        if (!takesValue) {
            // A lone dash or an empty argument is called unexpected, not an unknown option; the
            // size test also keeps front() off empty text.
            if (argument.size() > 1 && argument.front() == '-') {
                error = "unknown option " + Quoted(argument) + "; " + std::string(kAccepted);
            } else {
                error = "unexpected argument " + Quoted(argument) + "; " + std::string(kAccepted);
            }
            return false;
        }
        std::string_view value;
        if (inlineValue) {
            value = argument.substr(name.size() + 1);
        } else if (i + 1 < arguments.size()) {
            // Takes the next argument whatever it looks like, and moves i so that the loop does
            // not read it again. In --from --to, the text --to becomes the value and then fails as
            // a date.
            value = arguments[++i];
        } else {
            error = std::string(name) + " needs a value (" +
                    (name == "--profile"    ? "a profile name"
                     : name == "--format"   ? "text, csv, json or prometheus"
                     : name == "--data-dir" ? "a directory"
                     : name == "--by"       ? "app or network"
                                            : "a date, YYYY-MM-DD") +
                    ")";
            return false;
        }
        firstReportOption = firstReportOption.empty() ? name : firstReportOption;
        if (name == "--profile") {
            // Names are added in the order given, and repeats are kept.
            options.profiles.emplace_back(value);
        } else if (name == "--data-dir") {
            // An empty string stands for "not given" in dataDirectory, so an empty value is
            // refused; stored, it could not be told from a missing option, and a second --data-dir
            // would go unnoticed.
            if (!options.dataDirectory.empty() || value.empty()) {
                error = value.empty() ? "--data-dir needs a directory"
                                      : "--data-dir is given twice; give one directory";
                return false;
            }
            options.dataDirectory = value;
        } else if (name == "--by") {
            // Either flag shows that --by was seen, so repeating the same breakdown is refused as
            // well as asking for both.
            if (options.byApp || options.byNetwork) {
                error = "--by is given twice; give --by app or --by network once";
                return false;
            }
            if (value != "app" && value != "network") {
                error = "unknown breakdown " + Quoted(value) + " for --by; accepted: app, network";
                return false;
            }
            (value == "app" ? options.byApp : options.byNetwork) = true;
        } else if (name == "--format") {
            // Needs its own flag because text is also the default: after --format text,
            // options.format looks the same as when nothing was given.
            if (formatGiven) {
                error = "--format is given twice; give one of text, csv, json, prometheus";
                return false;
            }
            formatGiven = true;
            if (value == "text") {
                options.format = Format::Text;
            } else if (value == "csv") {
                options.format = Format::Csv;
            } else if (value == "json") {
                options.format = Format::Json;
            } else if (value == "prometheus") {
                options.format = Format::Prometheus;
            } else {
                error =
                    "unknown format " + Quoted(value) + "; accepted: text, csv, json, prometheus";
                return false;
            }
        } else {
            // Both dates share the code below through this reference. The optional itself records
            // whether the date was given, so no separate flag is needed.
            std::optional<CalendarDay>& target = name == "--from" ? options.from : options.to;
            if (target) {
                error = std::string(name) + " is given twice; give one date";
                return false;
            }
            // An empty result means the text was not accepted as a date; the parse ends there, so
            // a later stage sees either a date or an option that was not given.
            target = CalendarDay::Parse(value);
            if (!target) {
                error = std::string(name) + ": " + Quoted(value) +
                        " is not a date; dates are written YYYY-MM-DD, e.g. 2026-12-31";
                return false;
            }
        }
    }
    if (tray) {
        // Names the option that clashes: --report when it was given or when --tray stands alone,
        // otherwise the first report option, so --tray --days speaks of --days.
        error = "--tray starts the window in the tray; it does not go with " +
                (report || firstReportOption.empty() ? std::string("--report")
                                                     : std::string(firstReportOption));
        return false;
    }
    if (!report) {
        // With --bytes alone the message is that --bytes needs --report; with no arguments at all
        // there is no option to name, and the accepted ones are listed.
        error = firstReportOption.empty() ? "nothing to do; " + std::string(kAccepted)
                                          : std::string(firstReportOption) + " needs --report";
        return false;
    }
    // Equal dates pass and mean a single day. With only one end given there is nothing to compare
    // it with here.
    if (options.from && options.to && *options.to < *options.from) {
        error = "--from " + options.from->Iso() + " is after --to " + options.to->Iso() +
                "; give the earlier date first";
        return false;
    }
    // Checked after the loop because the format may follow the table option, as in --days --format
    // csv. When both tables are asked for, the message names --days.
    if ((options.days || options.months) && options.format != Format::Text) {
        error = std::string(options.days ? "--days" : "--months") +
                " is a table of the text format (CSV and JSON list every day already); leave it "
                "out";
        return false;
    }
    if (options.format == Format::Prometheus && (options.from || options.to)) {
        error = "--from and --to do not apply to --format prometheus (its counters cover the "
                "whole history); leave them out";
        return false;
    }
    // The action is still Report, the default set at the top, since help and version returned
    // earlier.
    return true;
}

std::string ReportOptions::Usage() {
    return "Usage: ratewick [--tray | --report [OPTION]...]\n"
           "Without options, Ratewick opens its window and counts traffic.\n"
           "\n"
           "  --tray               start hidden in the tray (as at login)\n"
           "  --report             print the saved day totals of the profiles and end\n"
           "                       (no window, display or capture); the profiles are\n"
           "                       those in profiles/ of the directory it is started\n"
           "                       in when there is one, as the window counts them,\n"
           "                       otherwise those of the data directory\n"
           "                       ($XDG_DATA_HOME/ratewick, ~/.local/share/ratewick)\n"
           "  --data-dir DIR       read the profiles in DIR/profiles/ instead\n"
           "  --profile NAME       only the profile NAME (repeatable; default: all)\n"
           "  --from YYYY-MM-DD    first day of the days listed (default: the first\n"
           "                       day counted)\n"
           "  --to YYYY-MM-DD      last day of the days listed (default: today)\n"
           "  --format FORMAT      text (default), csv, json or prometheus\n"
           "  --by app             also by application: CSV rows per day and\n"
           "                       application, JSON and prometheus totals, the text\n"
           "                       format's top applications (read from apps.sqlite\n"
           "                       beside profiles/)\n"
           "  --by network         also the host's traffic by network: CSV rows per\n"
           "                       day and network, JSON and prometheus totals, the\n"
           "                       text format's top networks (read from\n"
           "                       networks.sqlite beside profiles/)\n"
           "  --bytes              text figures in whole bytes instead of MB and GB\n"
           "  --days               text: a row per day (the last 30 days, or\n"
           "                       --from to --to)\n"
           "  --months             text: a row per month (the last 12 months, or\n"
           "                       those of --from to --to)\n"
           "  --help               show this help and end\n"
           "  --version            show the version and end\n"
           "\n"
           "A running Ratewick on the same profiles is asked to save first, so the\n"
           "report includes the last minutes. Exit status: 0 done, 1 a profile file\n"
           "could not be read (the others are reported) or, with --by, the\n"
           "application or network totals are missing or cannot be read, 2 bad\n"
           "command line.\n";
}
