// Reading a profiles directory for a report: the files are parsed on several threads at once,
// and the profiles still come in the window's load order, each with its own file's content.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/ReportProfiles.h"
#include "storage/ProfileFile.h"
#include "tests/report/HandSetProfiles.h"
#include "tests/storage/TempDirectory.h"

namespace {

bool Write(const ProfileCopy& profile, const TempDirectory& directory, const std::string& file) {
    std::string reason;
    return WriteProfileFile(profile, directory.Prefix(), file, reason);
}

} // namespace

TEST(ReportProfilesRead, ManyFilesComeInLoadOrderEachWithItsOwnContent) {
    TempDirectory directory;
    ASSERT_FALSE(directory.Path().empty());
    constexpr int kProfiles = 40;
    std::vector<std::string> names;
    for (int i = 0; i < kProfiles; ++i) {
        ProfileCopy profile = NamedProfile("Profile " + std::to_string(i));
        profile.ip = "10.0.0." + std::to_string(i);
        SetDay(profile, {2026, 12, 1 + i % 28}, 1000.0 * (i + 1), i);
        ASSERT_TRUE(Write(profile, directory, ProfileFileName(profile.name)));
        names.push_back(profile.name);
    }
    // Another file with the name of one of them, listed before it: the one in the name's own
    // file keeps the name.
    ProfileCopy copy = NamedProfile("Profile 7");
    copy.ip = "10.9.9.9";
    ASSERT_TRUE(Write(copy, directory, "Copy.xml"));
    // A file that cannot be read is named; the others are read all the same.
    std::ofstream(directory.Prefix() + "Damaged.xml") << "not a profile";

    const ReportProfiles read = ReportProfiles::Read(directory.Path());

    EXPECT_TRUE(read.listed);
    ASSERT_EQ(read.problems.size(), 1u);
    EXPECT_EQ(read.problems[0].rfind(directory.Prefix() + "Damaged.xml: ", 0), 0u)
        << read.problems[0];
    // Load order is the order of the file names ("Copy" < "Profile 0" < "Profile 1" <
    // "Profile 10" ...).
    std::sort(names.begin(), names.end());
    ASSERT_EQ(read.profiles.size(), names.size() + 1);
    EXPECT_EQ(read.profiles[0].name, "Profile 7 (2)");
    EXPECT_EQ(read.profiles[0].ip, "10.9.9.9");
    for (std::size_t k = 0; k < names.size(); ++k) {
        const ProfileCopy& profile = read.profiles[k + 1];
        ASSERT_EQ(profile.name, names[k]);
        const int i = std::stoi(profile.name.substr(8));
        EXPECT_EQ(profile.ip, "10.0.0." + std::to_string(i)) << profile.name;
        ASSERT_EQ(profile.years.size(), 1u) << profile.name;
        const YearHistory::Cell& cell = profile.years[0].cells[11][i % 28];
        EXPECT_EQ(cell.down, 1000.0 * (i + 1)) << profile.name;
        EXPECT_EQ(cell.up, static_cast<double>(i)) << profile.name;
    }
}
