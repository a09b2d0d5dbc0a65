/*
 * Checks how a KnownNetworks list gives out names, takes new ones and survives a trip through its
 * file. The fixture gives each test a fresh temporary folder and a file path two folders below it
 * that do not exist yet, so a test that needs a file calls Save first and only then overwrites it
 * by hand with Write. Loading into a second KnownNetworks plays the part of a restart.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "networks/KnownNetworks.h"

namespace {

class KnownNetworksFile : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/ratewick-networks-XXXXXX";
        // mkdtemp fills in the X's in place, so the pattern has to be a writable array and is
        // copied to `folder` only afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        path = folder + "/state/ratewick/networks";
    }
    void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }

    // The stream is a temporary: the text is flushed and the file closed when the statement ends,
    // so a Load on the next line sees all of it.
    void Write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    std::string Text() {
        std::ostringstream text;
        text << std::ifstream(path, std::ios::binary).rdbuf();
        return text.str();
    }

    std::string folder;
    std::string path;
};

// Names are given in the order networks are met and a number is never given twice: not after a
// network is forgotten, not after a restart, not when the one that had it was renamed.
TEST_F(KnownNetworksFile, NumbersAreNeverGivenTwice) {
    KnownNetworks known;
    EXPECT_EQ(known.NameFor("gateway/eth0/02:00:00:00:00:01"), "Network 1");
    EXPECT_EQ(known.NameFor("gateway/wlan0/02:00:00:00:00:02"), "Network 2");
    EXPECT_EQ(known.NameFor("gateway/eth0/02:00:00:00:00:01"), "Network 1");
    EXPECT_TRUE(known.Rename("gateway/wlan0/02:00:00:00:00:02", "Phone"));
    known.Forget("gateway/eth0/02:00:00:00:00:01");
    std::string reason;
    ASSERT_TRUE(known.Save(path, reason)) << reason;

    KnownNetworks again;
    ASSERT_TRUE(again.Load(path, reason)) << reason;
    ASSERT_EQ(again.Entries().size(), 1u);
    EXPECT_EQ(again.Entries()[0].name, "Phone");
    // "Network 1" was forgotten and "Network 2" renamed, so neither is listed any more; only a
    // count kept in the file makes the returning gateway number 3.
    EXPECT_EQ(again.NameFor("gateway/eth0/02:00:00:00:00:01"), "Network 3");
    struct stat info {};
    ASSERT_EQ(stat((folder + "/state/ratewick").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(KnownNetworksFile, RenameTakesOnlyNamesThatFitALine) {
    KnownNetworks known;
    known.NameFor("gateway/eth0/02:00:00:00:00:01");
    EXPECT_FALSE(known.Rename("gateway/eth0/02:00:00:00:00:01", ""));
    // Tab and line break separate the file's fields and lines; this name would come back as "Home"
    // followed by a count line of 99.
    EXPECT_FALSE(known.Rename("gateway/eth0/02:00:00:00:00:01", "Home\nnumbered\t99"));
    EXPECT_FALSE(known.Rename("gateway/eth9/02:00:00:00:00:09", "Elsewhere"));
    EXPECT_TRUE(known.Rename("gateway/eth0/02:00:00:00:00:01", "Café #1 / upstairs"));
    std::string reason;
    ASSERT_TRUE(known.Save(path, reason)) << reason;
    KnownNetworks again;
    ASSERT_TRUE(again.Load(path, reason));
    EXPECT_EQ(again.Entries(), known.Entries());
}

// A damaged file costs the lines that do not read, never the others, and a lost count line
// still leaves no listed "Network N" to be given again.
TEST_F(KnownNetworksFile, DamagedLinesAreSkipped) {
    std::string reason;
    KnownNetworks known;
    ASSERT_TRUE(known.Save(path, reason)) << reason; // makes the folder
    // Only the first and last lines read, the last even without a line break. A repeated id keeps
    // its first name, and the 9 on the line without a slash does not raise the count, so the next
    // number is 5.
    Write("# Ratewick networks\n"
          "gateway/eth0/02:00:00:00:00:01\tNetwork 4\n"
          "no-slash\tNetwork 9\n"
          "gateway/eth1/02:00:00:00:00:02\n"
          "gateway/eth2/02:00:00:00:00:03\t\n"
          "numbered\tmany\n"
          "gateway/eth0/02:00:00:00:00:01\tTwice\n"
          "link/ppp0\tModem");
    ASSERT_TRUE(known.Load(path, reason)) << reason;
    ASSERT_EQ(known.Entries().size(), 2u);
    EXPECT_EQ(known.Entries()[0].name, "Network 4");
    EXPECT_EQ(known.Entries()[1].name, "Modem");
    EXPECT_EQ(known.NameFor("gateway/eth5/02:00:00:00:00:05"), "Network 5");
}

TEST_F(KnownNetworksFile, MissingFileIsAnEmptyListAndAFolderIsAnError) {
    KnownNetworks known;
    std::string reason;
    EXPECT_TRUE(known.Load(path, reason));
    EXPECT_TRUE(known.Entries().empty());
    EXPECT_FALSE(known.Load(folder, reason));
    EXPECT_FALSE(reason.empty());
    // Cleared so that the last check sees a reason given by Save and not the one left by Load.
    reason.clear();
    EXPECT_FALSE(known.Save("", reason));
    EXPECT_FALSE(reason.empty());
}

} // namespace
