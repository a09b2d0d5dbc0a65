#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "storage/MeteredMarks.h"
#include "tests/storage/TempDirectory.h"

namespace {

const char kHotspot[] = "5f1c8a7e-2b3d-4e6f-9a0b-1c2d3e4f5a6b";
const char kHome[] = "0b9a8c7d-6e5f-4a3b-2c1d-0e9f8a7b6c5d";

// What Ratewick changed survives a restart exactly, with any profile name; one mark per
// connection.
TEST(MeteredMarksTest, MarksRoundTripOnePerConnection) {
    MeteredMarks marks;
    marks.Add({kHotspot, 0, "Phone\thotspot #1 100%", {2026, 12, 14}});
    marks.Add({kHome, 2, "Home", {2026, 12, 1}});
    marks.Add({kHotspot, 2, "Phone", {2027, 1, 14}});
    ASSERT_EQ(marks.marks.size(), 2u);
    ASSERT_NE(marks.Find(kHotspot), nullptr);
    EXPECT_EQ(marks.Find(kHotspot)->profile, "Phone");

    marks.Add({kHotspot, 0, "Phone\thotspot #1 100%\n", {2026, 12, 14}});
    TempDirectory dir;
    const std::string path = dir.Prefix() + "state/metered-marks";
    std::string reason;
    ASSERT_TRUE(marks.Save(path, reason)) << reason;
    MeteredMarks loaded;
    ASSERT_TRUE(loaded.Load(path, reason)) << reason;
    EXPECT_EQ(loaded.marks, marks.marks);

    EXPECT_TRUE(loaded.Remove(kHome));
    EXPECT_FALSE(loaded.Remove(kHome));
    EXPECT_EQ(loaded.Find(kHome), nullptr);
}

// A damaged line loses its own mark only; a value to set back that could not have been
// recorded (1: Ratewick never marks a connection already metered) is not trusted.
TEST(MeteredMarksTest, DamagedLinesCostOnlyThemselves) {
    TempDirectory dir;
    const std::string path = dir.Prefix() + "metered-marks";
    {
        std::ofstream out(path, std::ios::binary);
        out << "# heading\n"
            << kHotspot << "\t0\t2026-12-14\tPhone\n"
            << "not a uuid!\t0\t2026-12-14\tPhone\n"
            << kHome << "\t1\t2026-12-14\tHome\n"
            << kHome << "\t2\t2026-13-01\tHome\n"
            << kHome << "\t2\t2026-12-01\n"
            << kHome << "\t2\t2026-12-01\tBad%zz\n"
            << "\xff\xfe binary\n"
            << kHome << "\t2\t2026-12-01\tHome\n"
            << kHotspot << "\t2\t2026-1";
    }
    MeteredMarks marks;
    std::string reason;
    ASSERT_TRUE(marks.Load(path, reason)) << reason;
    ASSERT_EQ(marks.marks.size(), 2u);
    EXPECT_EQ(*marks.Find(kHotspot), (MeteredMarks::Mark{kHotspot, 0, "Phone", {2026, 12, 14}}));
    EXPECT_EQ(*marks.Find(kHome), (MeteredMarks::Mark{kHome, 2, "Home", {2026, 12, 1}}));

    // A folder in the file's place: nothing read, and said.
    EXPECT_FALSE(marks.Load(dir.Path(), reason));
    EXPECT_TRUE(marks.marks.empty());
    EXPECT_FALSE(reason.empty());
}

} // namespace
