#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ProfileFile.h"
#include "ProfileStore.h"
#include "TempDirectory.h"

namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteNamed(const std::string& path, const std::string& name) {
    Profile profile;
    profile.name = name;
    std::ofstream(path, std::ios::binary) << ProfileFileText(profile);
}

// Entry names of a directory, sorted, "." and ".." left out.
std::vector<std::string> Entries(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The platform's listing order, which the store keeps.
std::vector<std::string> ListingOrder(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    while (const dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
        const std::string name = entry->d_name;
        if (name.size() >= 4 && name.substr(name.size() - 4) == ".xml") {
            names.push_back(name);
        }
    }
    if (dir != nullptr) {
        ::closedir(dir);
    }
    return names;
}

std::vector<std::string> Names(const ProfileStore& store) {
    std::vector<std::string> names;
    for (const Profile& profile : store.profiles) {
        names.push_back(profile.name);
    }
    return names;
}

void ExpectDefaultProfile(const Profile& profile, const std::string& ip) {
    EXPECT_EQ(profile.name, "Default");
    EXPECT_EQ(profile.ip, ip);
    ASSERT_EQ(profile.ipFilters.size(), 1u);
    EXPECT_EQ(profile.ipFilters[0].text, "*.*.*.*");
    EXPECT_TRUE(profile.ipFilters[0].include);
    ASSERT_EQ(profile.portFilters.size(), 1u);
    EXPECT_EQ(profile.portFilters[0].port, 0);
    EXPECT_TRUE(profile.portFilters[0].include);
    EXPECT_TRUE(profile.years.empty());
}

TEST(ProfileStoreLoad, EmptyDirectoryGivesDefaultOnFirstAddressAndSavesIt) {
    TempDirectory dir;
    ProfileStore store;
    store.LoadProfiles("192.168.1.10 10.0.0.1 ", dir.Prefix());
    ASSERT_EQ(store.profiles.size(), 1u);
    ExpectDefaultProfile(store.profiles[0], "192.168.1.10");
    EXPECT_TRUE(Entries(dir.Path()).empty()) << "loading writes nothing";

    store.SaveProfiles(dir.Prefix());
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"Default.xml"});
    EXPECT_EQ(ReadBytes(dir.Prefix() + "Default.xml"), ProfileFileText(store.profiles[0]));
}

TEST(ProfileStoreLoad, NoLocalAddressGivesEmptyIp) {
    TempDirectory dir;
    ProfileStore store;
    store.LoadProfiles("", dir.Prefix());
    ASSERT_EQ(store.profiles.size(), 1u);
    ExpectDefaultProfile(store.profiles[0], "");
}

TEST(ProfileStoreLoad, DirectoryWithoutTrailingSlashWorksTheSame) {
    TempDirectory dir;
    WriteNamed(dir.Prefix() + "Home.xml", "Home");
    ProfileStore store;
    store.LoadProfiles("10.0.0.1 ", dir.Path());
    EXPECT_EQ(Names(store), (std::vector<std::string>{"Default", "Home"}));
    store.SaveProfiles(dir.Path());
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"Default.xml", "Home.xml"}));
}

TEST(ProfileStoreLoad, DefaultAndHomeLoadInListingOrderWithoutAnotherDefault) {
    TempDirectory dir;
    WriteNamed(dir.Prefix() + "Default.xml", "Default");
    WriteNamed(dir.Prefix() + "Home.xml", "Home");
    ProfileStore store;
    store.LoadProfiles("10.0.0.1 ", dir.Prefix());
    std::vector<std::string> expected;
    for (const std::string& file : ListingOrder(dir.Path())) {
        expected.push_back(file.substr(0, file.size() - 4));
    }
    EXPECT_EQ(Names(store), expected);
    EXPECT_EQ(store.profiles.size(), 2u);
    // The loaded Default keeps what its file said: no filters, no address.
    for (const Profile& profile : store.profiles) {
        EXPECT_TRUE(profile.ipFilters.empty());
    }
}

TEST(ProfileStoreLoad, WorkXmlNamedDefaultIsTheDefaultAndIsSavedAsDefaultXml) {
    TempDirectory dir;
    WriteNamed(dir.Prefix() + "Work.xml", "Default");
    ProfileStore store;
    store.LoadProfiles("10.0.0.1 ", dir.Prefix());
    EXPECT_EQ(Names(store), std::vector<std::string>{"Default"});
    store.SaveProfiles(dir.Prefix());
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"Default.xml", "Work.xml"}));

    ProfileStore next;
    next.LoadProfiles("10.0.0.1 ", dir.Prefix());
    EXPECT_EQ(Names(next), (std::vector<std::string>{"Default", "Default"}));
}

TEST(ProfileStoreLoad, DefaultXmlNamedHomeGetsANewDefaultFirst) {
    TempDirectory dir;
    WriteNamed(dir.Prefix() + "Default.xml", "Home");
    ProfileStore store;
    store.LoadProfiles("10.9.9.9 ", dir.Prefix());
    ASSERT_EQ(Names(store), (std::vector<std::string>{"Default", "Home"}));
    ExpectDefaultProfile(store.profiles[0], "10.9.9.9");
    store.SaveProfiles(dir.Prefix());
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"Default.xml", "Home.xml"}));
    EXPECT_EQ(ReadBytes(dir.Prefix() + "Default.xml"), ProfileFileText(store.profiles[0]));
}

TEST(ProfileStoreLoad, TwoFilesWithTheSameNameBothLoadAndTheLaterSaveStands) {
    TempDirectory dir;
    WriteNamed(dir.Prefix() + "a.xml", "Same");
    WriteNamed(dir.Prefix() + "b.xml", "Same");
    ProfileStore store;
    store.LoadProfiles("", dir.Prefix());
    ASSERT_EQ(Names(store), (std::vector<std::string>{"Default", "Same", "Same"}));
    store.profiles[1].ip = "1.1.1.1";
    store.profiles[2].ip = "2.2.2.2";
    store.SaveProfiles(dir.Prefix());
    EXPECT_EQ(ReadBytes(dir.Prefix() + "Same.xml"), ProfileFileText(store.profiles[2]));
}

TEST(ProfileStoreLoad, UnreadableFileGivesAnEmptyProfileSavedAsDotXml) {
    TempDirectory dir;
    std::ofstream(dir.Prefix() + "junk.xml") << "not xml";
    ProfileStore store;
    store.LoadProfiles("", dir.Prefix());
    ASSERT_EQ(Names(store), (std::vector<std::string>{"Default", ""}));
    store.SaveProfiles(dir.Prefix());
    ProfileStore next;
    next.LoadProfiles("", dir.Prefix());
    // Default.xml, and junk.xml and .xml with an empty profile each.
    std::vector<std::string> names = Names(next);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"", "", "Default"}));
    EXPECT_TRUE(fs::is_regular_file(dir.Prefix() + ".xml"));
}

TEST(ProfileStoreLoad, OnlyRegularXmlFilesAreProfiles) {
    TempDirectory dir;
    WriteNamed(dir.Prefix() + "Home.xml", "Home");
    WriteNamed(dir.Prefix() + "Home.xml.bak", "Backup");
    WriteNamed(dir.Prefix() + ".ratewick-save-1-1.tmp", "Interrupted");
    ASSERT_EQ(::mkfifo((dir.Prefix() + "pipe.xml").c_str(), 0600), 0);
    fs::create_directory(dir.Prefix() + "folder.xml");
    fs::create_symlink(dir.Prefix() + "Home.xml.bak", dir.Prefix() + "link.xml");
    ProfileStore store;
    store.LoadProfiles("", dir.Prefix());
    std::vector<std::string> names = Names(store);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Backup", "Default", "Home"}));
}

TEST(ProfileStoreLoad, LoadReplacesWhatTheStoreHeld) {
    TempDirectory dir;
    ProfileStore store;
    store.profiles.resize(3);
    store.LoadProfiles("", dir.Prefix());
    EXPECT_EQ(Names(store), std::vector<std::string>{"Default"});
}

TEST(ProfileStoreSave, MissingDirectoryLoadsDefaultAndWritesNothing) {
    TempDirectory dir;
    const std::string missing = dir.Prefix() + "profiles/";
    ProfileStore store;
    store.LoadProfiles("10.0.0.1 ", missing);
    ASSERT_EQ(Names(store), std::vector<std::string>{"Default"});
    store.SaveProfiles(missing);
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(Entries(dir.Path()).empty());
}

TEST(ProfileStoreSave, HostileNamesStayInsideTheDirectoryAndComeBack) {
    TempDirectory parent;
    const std::string directory = parent.Prefix() + "profiles/";
    fs::create_directory(directory);
    const std::vector<std::string> hostile = {"../evil",
                                              "a/b",
                                              "..",
                                              ".",
                                              "",
                                              "/etc/passwd",
                                              std::string(300, 'x'),
                                              std::string(1000, '/'),
                                              std::string("nul\0x", 5)};
    ProfileStore store;
    store.LoadProfiles("10.0.0.1 ", directory);
    for (const std::string& name : hostile) {
        Profile profile;
        profile.name = name;
        store.profiles.push_back(profile);
    }
    store.SaveProfiles(directory);
    EXPECT_EQ(Entries(parent.Path()), std::vector<std::string>{"profiles"});
    EXPECT_EQ(Entries(directory).size(), hostile.size() + 1);
    for (const auto& entry : fs::directory_iterator(directory)) {
        EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    }

    ProfileStore next;
    next.LoadProfiles("10.0.0.1 ", directory);
    std::vector<std::string> expected = hostile;
    expected.push_back("Default");
    std::vector<std::string> loaded = Names(next);
    std::sort(expected.begin(), expected.end());
    std::sort(loaded.begin(), loaded.end());
    // The name with a NUL byte cannot survive the XML text; every other name comes back exactly.
    expected.erase(std::find(expected.begin(), expected.end(), std::string("nul\0x", 5)));
    EXPECT_EQ(loaded.size(), hostile.size() + 1);
    for (const std::string& name : expected) {
        EXPECT_NE(std::find(loaded.begin(), loaded.end(), name), loaded.end()) << name;
    }
}

// A write that fails part-way (here: the file-size limit, which binds root too) must keep the
// previous file as it was and leave no temporary file behind.
TEST(ProfileStoreSave, FailedWriteKeepsThePreviousFile) {
    TempDirectory dir;
    ProfileStore store;
    store.LoadProfiles("10.0.0.1 ", dir.Prefix());
    store.SaveProfiles(dir.Prefix());
    const std::string before = ReadBytes(dir.Prefix() + "Default.xml");
    ASSERT_FALSE(before.empty());

    Profile& profile = store.profiles[0];
    YearHistory history;
    history.year = 2005;
    for (auto& month : history.cells) {
        for (auto& cell : month) {
            cell.down = 1234.0;
        }
    }
    profile.years.push_back(history);

    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
    rlimit small = original;
    small.rlim_cur = static_cast<rlim_t>(before.size() + 100);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = WriteProfileFile(profile, dir.Prefix());
    store.SaveProfiles(dir.Prefix());
    ::setrlimit(RLIMIT_FSIZE, &original);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(written);
    EXPECT_EQ(ReadBytes(dir.Prefix() + "Default.xml"), before);
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"Default.xml"});

    store.SaveProfiles(dir.Prefix());
    EXPECT_EQ(ReadBytes(dir.Prefix() + "Default.xml"), ProfileFileText(profile));
}

TEST(ProfileStoreSave, UnwritableTargetIsSkippedAndTheOthersAreWritten) {
    TempDirectory dir;
    fs::create_directory(dir.Prefix() + "Blocked.xml"); // a directory where the file would go
    ProfileStore store;
    store.LoadProfiles("", dir.Prefix());
    Profile blocked;
    blocked.name = "Blocked";
    Profile after;
    after.name = "After";
    store.profiles.push_back(blocked);
    store.profiles.push_back(after);
    store.SaveProfiles(dir.Prefix());
    EXPECT_EQ(Entries(dir.Path()),
              (std::vector<std::string>{"After.xml", "Blocked.xml", "Default.xml"}));
    EXPECT_TRUE(fs::is_directory(dir.Prefix() + "Blocked.xml"));
}

} // namespace
