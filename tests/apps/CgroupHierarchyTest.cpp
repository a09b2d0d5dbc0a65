// Finding the cgroup2 mount in mountinfo text, and cgroup ids mapped to paths over a fixture
// tree (a directory's inode stands for a cgroup's id, as it does under cgroup2).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "apps/CgroupHierarchy.h"
#include "tests/storage/TempDirectory.h"

namespace {

// Each fixture is mountinfo text whose mount point is the fifth field and whose filesystem type
// follows the lone "-". The cases fix three results: the cgroup2 mount point with its escapes
// decoded, /sys/fs/cgroup ahead of other cgroup2 mounts, and an empty string when no line
// qualifies.
TEST(CgroupMount, PicksTheCgroup2MountOfPureAndHybridSystems) {
    const char* pure = "24 30 0:22 / /sys rw,nosuid shared:7 - sysfs sysfs rw\n"
                       "35 24 0:30 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw\n";
    // The number of optional fields before the "-" varies: none on the first two lines, but
    // shared:4 and master:2 on the third. The type therefore has to be found from the separator,
    // not by counting fields from the left.
    const char* hybrid =
        "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
        "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
        "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime shared:4 master:2 - cgroup2 cgroup2 rw\n";
    // Pure v2 wins over a second cgroup2 mount listed before it.
    const char* both = "50 1 0:40 / /run/cg2 rw - cgroup2 none rw\n"
                       "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
                       "35 24 0:30 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw";
    // Mountinfo writes a space in a path as the four characters \040, so the expected result holds
    // a real space.
    const char* escaped = "50 1 0:40 / /mnt/cg\\040two rw - cgroup2 none rw\n";
    // The second line has cgroup2 in its mount path and as its source, but its type is tmpfs, so
    // neither may count as a match.
    const char* v1Only = "32 31 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
                         "33 31 0:29 / /mnt/cgroup2-looking rw - tmpfs cgroup2 rw\n";
    // An empty line, a line with too few fields and a separator with no mount point before it must
    // all be passed over.
    const char* broken = "garbage\n\n1 2 3\n- cgroup2\n";
    EXPECT_EQ(CgroupHierarchy::FindMount(pure), "/sys/fs/cgroup");
    EXPECT_EQ(CgroupHierarchy::FindMount(hybrid), "/sys/fs/cgroup/unified");
    EXPECT_EQ(CgroupHierarchy::FindMount(both), "/sys/fs/cgroup");
    EXPECT_EQ(CgroupHierarchy::FindMount(escaped), "/mnt/cg two");
    EXPECT_EQ(CgroupHierarchy::FindMount(v1Only), "");
    EXPECT_EQ(CgroupHierarchy::FindMount(broken), "");
    EXPECT_EQ(CgroupHierarchy::FindMount(""), "");
}

// Gives 0 when the path cannot be read.
std::uint64_t InodeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The tests hand the hierarchy a clock that reads `now` through `this`, so they move time by
// adding to the member and never sleep.
class CgroupTree : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(temp.Path().empty());
        std::filesystem::create_directories(temp.Prefix() + "user.slice/user-1000.slice");
        std::filesystem::create_directories(temp.Prefix() + "system.slice/cups.service");
        // A regular file among the directories, so that a test can ask for an inode that belongs
        // to no cgroup.
        std::ofstream(temp.Prefix() + "system.slice/cgroup.procs") << "1\n";
    }

    std::chrono::steady_clock::time_point now{};
    TempDirectory temp;
};

TEST_F(CgroupTree, MapsEachDirectorysInodeToItsPath) {
    CgroupHierarchy tree(temp.Path(), [this] { return now; });
    // The root itself is known and has an empty path, which differs from the nullopt of an unknown
    // id.
    EXPECT_EQ(tree.PathOf(InodeOf(temp.Path())), "");
    EXPECT_EQ(tree.PathOf(InodeOf(temp.Prefix() + "user.slice/user-1000.slice")),
              "user.slice/user-1000.slice");
    EXPECT_EQ(tree.PathOf(InodeOf(temp.Prefix() + "system.slice/cups.service")),
              "system.slice/cups.service");
    EXPECT_EQ(tree.PathOf(InodeOf(temp.Prefix() + "system.slice/cgroup.procs")), std::nullopt);
}

TEST_F(CgroupTree, ANewCgroupIsFoundByAWalkAtMostOnceASecond) {
    CgroupHierarchy tree(temp.Path(), [this] { return now; });
    EXPECT_EQ(tree.PathOf(InodeOf(temp.Prefix() + "user.slice")), "user.slice");
    const std::string added = temp.Prefix() + "user.slice/user-1000.slice/app-x-1.scope";
    std::filesystem::create_directory(added);
    const std::uint64_t id = InodeOf(added);
    // The first miss walks again: the tree was walked before the cgroup was made.
    now += std::chrono::milliseconds(1500);
    EXPECT_EQ(tree.PathOf(id), "user.slice/user-1000.slice/app-x-1.scope");

    const std::string later = temp.Prefix() + "system.slice/later.service";
    std::filesystem::create_directory(later);
    // Still at 1500 ms, the moment of the last walk, so this miss may not start another. At 2000
    // ms only 500 ms have passed; at 2600 ms it is 1100 ms, and the walk is allowed.
    EXPECT_EQ(tree.PathOf(InodeOf(later)), std::nullopt);
    now += std::chrono::milliseconds(500);
    EXPECT_EQ(tree.PathOf(InodeOf(later)), std::nullopt) << "walked again within a second";
    now += std::chrono::milliseconds(600);
    EXPECT_EQ(tree.PathOf(InodeOf(later)), "system.slice/later.service");
    // Known ids stay known between walks.
    EXPECT_EQ(tree.PathOf(id), "user.slice/user-1000.slice/app-x-1.scope");
}

TEST_F(CgroupTree, KeepsNoMoreThanItsLimitAndSurvivesAMissingMount) {
    // The fixture has five directories counting the root, and the limit is 3. The test counts how
    // many are known and leaves open which ones, as that depends on the order of the walk.
    CgroupHierarchy bounded(
        temp.Path(), [this] { return now; }, 3);
    const std::string all[] = {"", "user.slice", "user.slice/user-1000.slice", "system.slice",
                               "system.slice/cups.service"};
    int known = 0;
    for (const std::string& path : all) {
        known += bounded.PathOf(InodeOf(temp.Prefix() + path)).has_value() ? 1 : 0;
    }
    EXPECT_EQ(known, 3);

    // A mount that does not exist and an empty mount path both have to answer nullopt rather than
    // throw.
    CgroupHierarchy missing(temp.Prefix() + "absent", [this] { return now; });
    EXPECT_EQ(missing.PathOf(InodeOf(temp.Path())), std::nullopt);
    CgroupHierarchy none("", [this] { return now; });
    EXPECT_EQ(none.PathOf(1), std::nullopt);
}

} // namespace
