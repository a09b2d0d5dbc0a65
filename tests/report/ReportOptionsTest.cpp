#include <gtest/gtest.h>

#include "report/ReportOptions.h"

namespace {

// Which command lines start the window and which are the report's: the window's own option
// and the toolkit's must keep working; anything else with "--" is the report's to refuse.
TEST(ReportOptions, TheWindowKeepsItsOwnAndTheToolkitsOptions) {
    struct Case {
        std::vector<std::string_view> arguments;
        bool commandLine;
    };
    const Case cases[] = {
        {{}, false},
        {{"--tray"}, false},
        {{"-platform", "offscreen"}, false},
        {{"--platform=offscreen"}, false},
        {{"-style", "Fusion", "--session", "x"}, false},
        {{"--report"}, true},
        {{"--tray", "--report"}, true},
        {{"-h"}, true},
        {{"--version"}, true},
        {{"--trya"}, true}, // refused by the parser, not ignored by the window
        {{"-v"}, true},     // nor left to the toolkit, which needs a display
        {{"--tray", "-x"}, true},
        {{"-platform=offscreen", "--tray"}, false},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string_view argument : c.arguments) {
            line += std::string(argument) + " ";
        }
        EXPECT_EQ(ReportOptions::WantsCommandLine(c.arguments), c.commandLine) << line;
    }
}

} // namespace
