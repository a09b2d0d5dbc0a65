#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "storage/PrimaryGroup.h"
#include "storage/ProfileFile.h"
#include "storage/ProfileStore.h"
#include "tests/storage/TempDirectory.h"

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

TEST(ProfileStoreLoad, DefaultAndHomeLoadInFileNameOrderWithoutAnotherDefault) {
    TempDirectory dir;
    WriteNamed(dir.Prefix() + "Home.xml", "Home");
    WriteNamed(dir.Prefix() + "Default.xml", "Default");
    ProfileStore store;
    store.LoadProfiles("10.0.0.1 ", dir.Prefix());
    EXPECT_EQ(Names(store), (std::vector<std::string>{"Default", "Home"}));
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
    // Safely in its own file, the profile leaves the file it came from: loaded once next time.
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"Default.xml"}));

    ProfileStore next;
    next.LoadProfiles("10.0.0.1 ", dir.Prefix());
    EXPECT_EQ(Names(next), (std::vector<std::string>{"Default"}));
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

// Two files that hold one name become two profiles, neither written over the other.
TEST(ProfileStoreLoad, TwoFilesWithTheSameNameBothLoadAndBothAreKept) {
    TempDirectory dir;
    WriteNamed(dir.Prefix() + "a.xml", "Same");
    WriteNamed(dir.Prefix() + "b.xml", "Same");
    ProfileStore store;
    store.LoadProfiles("", dir.Prefix());
    ASSERT_EQ(Names(store), (std::vector<std::string>{"Default", "Same", "Same (2)"}));
    store.profiles[1].ip = "1.1.1.1";
    store.profiles[2].ip = "2.2.2.2";
    EXPECT_TRUE(store.SaveProfiles(dir.Prefix()).empty());
    EXPECT_EQ(ReadBytes(dir.Prefix() + "Same.xml"), ProfileFileText(store.profiles[1]));
    EXPECT_EQ(ReadBytes(dir.Prefix() + "Same (2).xml"), ProfileFileText(store.profiles[2]));
    EXPECT_EQ(Entries(dir.Path()),
              (std::vector<std::string>{"Default.xml", "Same (2).xml", "Same.xml"}));
}

// A file that cannot be read whole is left byte for byte, gives no profile, is reported, and
// no profile's file takes its name.
struct UnreadableCase {
    const char* what;
    std::string file;
    std::string content;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) {
    *os << c.what;
}

class ProfileStoreUnreadable : public testing::TestWithParam<UnreadableCase> {};

TEST_P(ProfileStoreUnreadable, FileIsLeftAsItIsAndReported) {
    const UnreadableCase& c = GetParam();
    TempDirectory dir;
    WriteNamed(dir.Prefix() + "Home.xml", "Home");
    std::ofstream(dir.Prefix() + c.file, std::ios::binary) << c.content;
    ProfileStore store;
    store.LoadProfiles("10.0.0.1 ", dir.Prefix());
    EXPECT_EQ(Names(store), (std::vector<std::string>{"Default", "Home"}));
    ASSERT_EQ(store.LoadProblems().size(), 1u);
    EXPECT_EQ(store.LoadProblems()[0].path, dir.Prefix() + c.file);
    EXPECT_FALSE(store.LoadProblems()[0].directory);
    EXPECT_FALSE(store.LoadProblems()[0].reason.empty());

    // A profile whose own file it is (the Default, or one added under that name) is saved
    // beside it; two saves and a second run change nothing about it.
    Profile added;
    added.name = c.file.substr(0, c.file.size() - 4);
    if (added.name != "Default") {
        store.profiles.push_back(added);
    }
    store.profiles[0].years.emplace_back();
    store.profiles[0].years[0].year = 2005;
    store.profiles[0].years[0].cells[0][0].down = 42.0;
    EXPECT_TRUE(store.SaveProfiles(dir.Prefix()).empty());
    EXPECT_TRUE(store.SaveProfiles(dir.Prefix()).empty());
    EXPECT_EQ(ReadBytes(dir.Prefix() + c.file), c.content);

    ProfileStore next;
    next.LoadProfiles("10.0.0.1 ", dir.Prefix());
    std::vector<std::string> names = Names(next);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"Default", "Home"};
    if (added.name != "Default") {
        expected.push_back(added.name);
        std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(names, expected);
    next.SaveProfiles(dir.Prefix());
    EXPECT_EQ(ReadBytes(dir.Prefix() + c.file), c.content);
    const std::size_t files = Entries(dir.Path()).size();
    ProfileStore third;
    third.LoadProfiles("10.0.0.1 ", dir.Prefix());
    third.SaveProfiles(dir.Prefix());
    EXPECT_EQ(Entries(dir.Path()).size(), files) << "no new stand-in on every run";
    for (const Profile& profile : third.profiles) {
        if (profile.name == "Default") {
            ASSERT_EQ(profile.years.size(), 1u);
            EXPECT_EQ(profile.years[0].cells[0][0].down, 42.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProfileStoreUnreadable,
    testing::Values(
        UnreadableCase{"not XML", "Default.xml", "not xml at all"},
        UnreadableCase{"empty", "Default.xml", ""},
        UnreadableCase{"no name", "Default.xml", "<Profiles><Profile><ip>1.2.3.4</ip>"},
        UnreadableCase{"name cut short", "Default.xml", "<Profiles><Profile><name>Defau"},
        UnreadableCase{"control character in the name", "Default.xml",
                       "<Profiles><Profile><name>De&#1;fault</name></Profile></Profiles>"},
        UnreadableCase{"encoding the library lacks", "Default.xml",
                       "<?xml version=\"1.0\" encoding=\"X-NO-SUCH\"?><Profiles><Profile>"
                       "<name>Default</name></Profile></Profiles>"},
        UnreadableCase{"external entity", "Default.xml",
                       "<!DOCTYPE P [<!ENTITY e SYSTEM \"x\">]><Profiles><Profile><name>&e;"
                       "Default</name></Profile></Profiles>"},
        UnreadableCase{"another profile's file", "Work.xml", "garbage"}));

TEST(ProfileStoreUnreadable, OversizedFileIsNotReadAndNotWrittenOver) {
    TempDirectory dir;
    const std::string path = dir.Prefix() + "Default.xml";
    {
        Profile profile;
        profile.name = "Default";
        std::ofstream(path, std::ios::binary) << ProfileFileText(profile);
    }
    fs::resize_file(path, kMaxProfileFileBytes + 1);
    ProfileStore store;
    store.LoadProfiles("", dir.Prefix());
    ASSERT_EQ(store.LoadProblems().size(), 1u);
    store.SaveProfiles(dir.Prefix());
    EXPECT_EQ(fs::file_size(path), kMaxProfileFileBytes + 1);
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"%Default~1.xml", "Default.xml"}));
}

// Runs `body` in a child process under an ordinary user id, so that permissions bind as they do
// for the user (root passes every permission check). True when the child exited with 0.
template <typename Body> bool AsOrdinaryUser(Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ProfileStoreUnreadable, DirectoryThatCannotBeListedIsNotWrittenInto) {
    TempDirectory parent;
    const std::string directory = parent.Prefix() + "profiles/";
    fs::create_directory(directory);
    WriteNamed(directory + "Default.xml", "Default");
    const std::string before = ReadBytes(directory + "Default.xml");
    ASSERT_EQ(::chmod(parent.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(directory.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((directory + "Default.xml").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(directory.c_str(), 0300), 0);
    EXPECT_TRUE(AsOrdinaryUser([&] {
        ProfileStore store;
        store.LoadProfiles("", directory);
        const bool reported = store.LoadProblems().size() == 1 &&
                              store.LoadProblems()[0].directory &&
                              store.LoadProblems()[0].path == directory;
        return reported && store.SaveProfiles(directory).empty();
    }));
    ::chmod(directory.c_str(), 0700);
    EXPECT_EQ(ReadBytes(directory + "Default.xml"), before);
    EXPECT_EQ(Entries(directory), std::vector<std::string>{"Default.xml"});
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

// Saves go into the directory the load listed, opened once: a path component renamed and a
// link put in its place while the program runs (a profile pack unpacked over it, say) leads
// no save elsewhere, and the history stays with the files it was read from.
TEST(ProfileStoreSave, GoesToTheDirectoryTheLoadOpenedWhateverItsPathNamesLater) {
    TempDirectory dir;
    const std::string profiles = dir.Prefix() + "profiles";
    const std::string elsewhere = dir.Prefix() + "elsewhere";
    ASSERT_EQ(::mkdir(profiles.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ProfileStore store;
    store.LoadProfiles("10.0.0.1 ", profiles + "/");
    ASSERT_EQ(store.profiles.size(), 1u);

    ASSERT_EQ(::rename(profiles.c_str(), (dir.Prefix() + "moved").c_str()), 0);
    ASSERT_EQ(::symlink("elsewhere", profiles.c_str()), 0);
    EXPECT_TRUE(store.SaveProfiles(profiles + "/").empty());
    EXPECT_EQ(Entries(dir.Prefix() + "moved"), std::vector<std::string>{"Default.xml"});
    EXPECT_TRUE(Entries(elsewhere).empty()) << "a save followed the new path";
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
    // The name with a NUL byte cannot be carried by XML: it is not written, and the save says so.
    const std::vector<ProfileSaveFailure> failures = store.SaveProfiles(directory);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].path, directory + ProfileFileName(std::string("nul\0x", 5)));
    EXPECT_NE(failures[0].reason.find("cannot be saved"), std::string::npos);
    EXPECT_EQ(Entries(parent.Path()), std::vector<std::string>{"profiles"});
    EXPECT_EQ(Entries(directory).size(), hostile.size());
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
    // Every other name comes back exactly.
    expected.erase(std::find(expected.begin(), expected.end(), std::string("nul\0x", 5)));
    EXPECT_EQ(loaded.size(), hostile.size());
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
    const std::vector<ProfileSaveFailure> failures = store.SaveProfiles(dir.Prefix());
    ::setrlimit(RLIMIT_FSIZE, &original);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(written);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].path, dir.Prefix() + "Default.xml");
    EXPECT_EQ(failures[0].reason, SystemErrorText(EFBIG));
    EXPECT_EQ(ReadBytes(dir.Prefix() + "Default.xml"), before);
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"Default.xml"});

    EXPECT_TRUE(store.SaveProfiles(dir.Prefix()).empty()) << "the next save tries again";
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
    const std::vector<ProfileSaveFailure> failures = store.SaveProfiles(dir.Prefix());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].path, dir.Prefix() + "Blocked.xml");
    EXPECT_EQ(Entries(dir.Path()),
              (std::vector<std::string>{"After.xml", "Blocked.xml", "Default.xml"}));
    EXPECT_TRUE(fs::is_directory(dir.Prefix() + "Blocked.xml"));
}

// ---- Order, names and what a rewrite keeps ----------------------------------------------

TEST(ProfileStoreFiles, LoadOrderIsByFileNameWithoutLetterCaseAndAnyCaseOfXml) {
    TempDirectory dir;
    for (const char* stem : {"beta", "Alpha", "gamma", "Delta", "alpha"}) {
        WriteNamed(dir.Prefix() + stem + ".xml", stem);
    }
    WriteNamed(dir.Prefix() + "Home.XML", "Home");
    WriteNamed(dir.Prefix() + "Work.Xml", "Work");
    ProfileStore store;
    store.LoadProfiles("", dir.Prefix());
    EXPECT_EQ(Names(store), (std::vector<std::string>{"Default", "Alpha", "alpha", "beta", "Delta",
                                                      "gamma", "Home", "Work"}));
    // Saved back into the same files: no second "Home.xml" beside "Home.XML".
    store.SaveProfiles(dir.Prefix());
    EXPECT_EQ(Entries(dir.Path()),
              (std::vector<std::string>{"Alpha.xml", "Default.xml", "Delta.xml", "Home.XML",
                                        "Work.Xml", "alpha.xml", "beta.xml", "gamma.xml"}));
}

TEST(ProfileStoreFiles, TemporaryFilesOfAnInterruptedSaveAreRemovedAtLoad) {
    TempDirectory dir;
    WriteNamed(dir.Prefix() + "Home.xml", "Home");
    std::ofstream(dir.Prefix() + ".ratewick-save-123-0.tmp") << "<Profiles><Profile><name>Ho";
    std::ofstream(dir.Prefix() + ".ratewick-save-9-17.tmp") << "";
    std::ofstream(dir.Prefix() + "notes.tmp") << "mine";
    fs::create_directory(dir.Prefix() + ".ratewick-save-1-1.tmp");
    ProfileStore store;
    store.LoadProfiles("", dir.Prefix());
    EXPECT_EQ(Entries(dir.Path()),
              (std::vector<std::string>{".ratewick-save-1-1.tmp", "Home.xml", "notes.tmp"}));
}

TEST(ProfileStoreFiles, RewriteKeepsModeAndOwner) {
    TempDirectory dir;
    const std::string path = dir.Prefix() + "Default.xml";
    WriteNamed(path, "Default");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ProfileStore store;
    store.LoadProfiles("", dir.Prefix());
    store.profiles[0].ip = "10.1.2.3";
    EXPECT_TRUE(store.SaveProfiles(dir.Prefix()).empty());
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    if (::geteuid() == 0) {
        EXPECT_EQ(status.st_uid, 65534u);
        EXPECT_EQ(status.st_gid, 65534u);
    }
    EXPECT_EQ(ReadBytes(path), ProfileFileText(store.profiles[0]));
}

// A new file is the user's alone (0600, whatever the umask) and carries the user's primary
// group, also when the program runs with another group (started through `sg`).
TEST(ProfileStoreFiles, NewFileIsTheUsersAlone) {
    TempDirectory dir;
    const mode_t mask = ::umask(002);
    const gid_t runningGroup = ::getegid();
    const bool otherGroup = ::geteuid() == 0 && ::setegid(65534) == 0;
    ProfileStore store;
    store.LoadProfiles("", dir.Prefix());
    const std::vector<ProfileSaveFailure> failures = store.SaveProfiles(dir.Prefix());
    if (otherGroup) {
        ASSERT_EQ(::setegid(runningGroup), 0);
    }
    ::umask(mask);
    EXPECT_TRUE(failures.empty());
    struct stat status {};
    ASSERT_EQ(::stat((dir.Prefix() + "Default.xml").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_gid, PrimaryGroup()) << (otherGroup ? "ran with group 65534" : "");
}

TEST(ProfileStoreFiles, ReadOnlyFileIsNotWrittenAndTheFailureIsReported) {
    TempDirectory dir;
    const std::string path = dir.Prefix() + "Default.xml";
    WriteNamed(path, "Default");
    const std::string before = ReadBytes(path);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    ProfileStore store;
    store.LoadProfiles("", dir.Prefix());
    store.profiles[0].ip = "10.1.2.3";
    const std::vector<ProfileSaveFailure> failures = store.SaveProfiles(dir.Prefix());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].path, path);
    EXPECT_EQ(failures[0].reason, SystemErrorText(EACCES));
    EXPECT_EQ(ReadBytes(path), before);
}

// Where a save may create or replace a file when links stand in profiles/: only in profiles/,
// or through a link to the very file a profile was read from. `outside` is a folder beside it.
struct LinkCase {
    const char* name;
    // Prepares profiles/ (as `profiles`) and `outside`; both end in "/".
    void (*prepare)(const std::string& profiles, const std::string& outside);
    std::vector<std::string> profilesAfter; // entries of profiles/ after the save
    std::vector<std::string> outsideAfter;  // entries of the folder beside it
    bool outsideWritten;                    // whether a file outside may change
    std::size_t failures;
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class ProfileStoreLinks : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ProfileStoreLinks, FilesAppearOnlyWhereTheyMay) {
    const LinkCase& c = GetParam();
    TempDirectory root;
    const std::string profiles = root.Prefix() + "profiles/";
    const std::string outside = root.Prefix() + "outside/";
    fs::create_directory(profiles);
    fs::create_directory(outside);
    c.prepare(profiles, outside);
    std::vector<std::string> before;
    for (const std::string& name : Entries(outside)) {
        before.push_back(ReadBytes(outside + name));
    }
    ProfileStore store;
    store.LoadProfiles("", profiles);
    store.profiles.back().ip = "10.9.9.9"; // every file written differs from what was read
    EXPECT_EQ(store.SaveProfiles(profiles).size(), c.failures);
    EXPECT_EQ(Entries(profiles), c.profilesAfter);
    EXPECT_EQ(Entries(outside), c.outsideAfter);
    std::vector<std::string> after;
    for (const std::string& name : Entries(outside)) {
        after.push_back(ReadBytes(outside + name));
    }
    EXPECT_EQ(after != before, c.outsideWritten);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileStoreLinks,
    ::testing::Values(
        // A shared "profile pack": a dangling link where the profile "Other" is saved.
        LinkCase{"DanglingLinkOut",
                 [](const std::string& profiles, const std::string& outside) {
                     WriteNamed(profiles + "pack.xml", "Other");
                     fs::create_symlink(outside + ".bash_profile", profiles + "Other.xml");
                 },
                 {"Default.xml", "Other.xml", "pack.xml"},
                 {},
                 false,
                 1},
        // A link to a file outside that was read, but as another profile's: "Home" is saved
        // under its own name inside profiles/ and the link it came from goes; "Other" then
        // takes its own file's place inside profiles/. Nothing outside is written.
        LinkCase{"LinkOutToAnotherProfilesFile",
                 [](const std::string& profiles, const std::string& outside) {
                     WriteNamed(outside + "x.xml", "Home");
                     fs::create_symlink(outside + "x.xml", profiles + "Other.xml");
                     WriteNamed(profiles + "pack.xml", "Other");
                 },
                 {"Default.xml", "Home.xml", "Other.xml"},
                 {"x.xml"},
                 false,
                 0},
        // A link out to the file the profile was read from: written through.
        LinkCase{"LinkOutToItsOwnFile",
                 [](const std::string& profiles, const std::string& outside) {
                     WriteNamed(outside + "work.xml", "Work");
                     fs::create_symlink(outside + "work.xml", profiles + "Work.xml");
                 },
                 {"Default.xml", "Work.xml"},
                 {"work.xml"},
                 true,
                 0},
        // A link inside profiles/ to the file the profile was read from.
        LinkCase{"LinkInside",
                 [](const std::string& profiles, const std::string&) {
                     WriteNamed(profiles + "home-data", "Home");
                     fs::create_symlink("home-data", profiles + "Home.xml");
                 },
                 {"Default.xml", "Home.xml", "home-data"},
                 {},
                 false,
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A profile read from a file that is not its own (a copy made by hand) is saved under its own
// name and the copy goes once that is written; of two files holding one name, the one that is
// that name's own file keeps it and the other loads as "Home (2)": after a save and a reload,
// every history is there once, in a file of its own.
TEST(ProfileStoreFiles, OneFilePerProfileAndOneProfilePerFile) {
    TempDirectory dir;
    const auto named = [&](const std::string& file, const std::string& name, const char* ip) {
        Profile profile;
        profile.name = name;
        profile.ip = ip;
        std::ofstream(dir.Prefix() + file, std::ios::binary) << ProfileFileText(profile);
    };
    named("Home.xml", "Home", "10.0.0.1");
    named("Home (copy).xml", "Home", "10.0.0.2");
    named("work-backup.xml", "Work", "10.0.0.3");
    ProfileStore store;
    store.LoadProfiles("", dir.Prefix());
    EXPECT_EQ(Names(store), (std::vector<std::string>{"Default", "Home (2)", "Home", "Work"}));
    EXPECT_TRUE(store.SaveProfiles(dir.Prefix()).empty());
    EXPECT_EQ(Entries(dir.Path()),
              (std::vector<std::string>{"Default.xml", "Home (2).xml", "Home.xml", "Work.xml"}));

    ProfileStore again;
    again.LoadProfiles("", dir.Prefix());
    std::map<std::string, std::string> ips;
    for (const Profile& profile : again.profiles) {
        ips[profile.name] = profile.ip;
    }
    EXPECT_EQ(ips, (std::map<std::string, std::string>{{"Default", ""},
                                                       {"Home", "10.0.0.1"},
                                                       {"Home (2)", "10.0.0.2"},
                                                       {"Work", "10.0.0.3"}}));
}

// A copy changed since it was read is not removed: what the user did to it stays.
TEST(ProfileStoreFiles, CopyChangedSinceTheLoadIsKept) {
    TempDirectory dir;
    WriteNamed(dir.Prefix() + "work-backup.xml", "Work");
    ProfileStore store;
    store.LoadProfiles("", dir.Prefix());
    std::ofstream(dir.Prefix() + "work-backup.xml", std::ios::app) << "\n";
    EXPECT_TRUE(store.SaveProfiles(dir.Prefix()).empty());
    EXPECT_EQ(Entries(dir.Path()),
              (std::vector<std::string>{"Default.xml", "Work.xml", "work-backup.xml"}));
}

// profiles/ itself may be a link (the user's choice): the files go where it points.
TEST(ProfileStoreFiles, ProfilesFolderMayBeALink) {
    TempDirectory root;
    fs::create_directory(root.Prefix() + "real");
    fs::create_symlink(root.Prefix() + "real", root.Prefix() + "profiles");
    ProfileStore store;
    store.LoadProfiles("", root.Prefix() + "profiles/");
    EXPECT_TRUE(store.SaveProfiles(root.Prefix() + "profiles/").empty());
    EXPECT_EQ(Entries(root.Prefix() + "real"), (std::vector<std::string>{"Default.xml"}));
}

TEST(ProfileStoreFiles, SymbolicLinkIsWrittenThroughToItsTarget) {
    TempDirectory dir;
    TempDirectory elsewhere;
    const std::string target = elsewhere.Prefix() + "real-home.xml";
    WriteNamed(target, "Home");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // A relative link through a second link.
    fs::create_symlink(target, elsewhere.Prefix() + "hop.xml");
    fs::create_symlink(fs::relative(elsewhere.Prefix() + "hop.xml", dir.Path()),
                       dir.Prefix() + "Home.xml");
    ProfileStore store;
    store.LoadProfiles("", dir.Prefix());
    ASSERT_EQ(Names(store), (std::vector<std::string>{"Default", "Home"}));
    store.profiles[1].ip = "10.4.4.4";
    EXPECT_TRUE(store.SaveProfiles(dir.Prefix()).empty());
    EXPECT_TRUE(fs::is_symlink(dir.Prefix() + "Home.xml"));
    EXPECT_TRUE(fs::is_symlink(elsewhere.Prefix() + "hop.xml"));
    EXPECT_EQ(ReadBytes(target), ProfileFileText(store.profiles[1]));
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(Entries(elsewhere.Path()), (std::vector<std::string>{"hop.xml", "real-home.xml"}));
}

// Every save of a run writes through the link: the file the first save put at the link's end
// is the one the next save checks against.
TEST(ProfileStoreFiles, SymbolicLinkIsWrittenThroughOnEverySave) {
    TempDirectory dir;
    TempDirectory elsewhere;
    const std::string target = elsewhere.Prefix() + "home.xml";
    WriteNamed(target, "Home");
    fs::create_symlink(target, dir.Prefix() + "Home.xml");
    ProfileStore store;
    store.LoadProfiles("", dir.Prefix());
    ASSERT_EQ(Names(store), (std::vector<std::string>{"Default", "Home"}));
    for (const char* ip : {"10.1.1.1", "10.2.2.2", "10.3.3.3"}) {
        store.profiles[1].ip = ip;
        EXPECT_TRUE(store.SaveProfiles(dir.Prefix()).empty()) << ip;
        EXPECT_EQ(ReadBytes(target), ProfileFileText(store.profiles[1])) << ip;
    }
    EXPECT_TRUE(fs::is_symlink(dir.Prefix() + "Home.xml"));
}

// A profile pack: profiles/Home.xml is a link into a folder that someone else may change
// (`pack`). After the load, something on the link's chain is re-pointed at a file of the
// user's own (`victim`, a ~/.bashrc). The save must not follow: that profile's save fails as a
// dangling link's does, the victim stays byte for byte, and the other profiles are saved.
// The folders of a link swap: the profiles, a "profile pack" their links lead into, and a home
// folder holding `victim`, the file a swapped link would point a save at.
struct LinkPack {
    explicit LinkPack(const std::string& victimName) : victim(home + victimName) {
        fs::create_directory(profiles);
        fs::create_directory(pack);
        fs::create_directory(home);
        std::ofstream(victim, std::ios::binary) << kVictimText;
    }
    static constexpr char kVictimText[] = "alias ll='ls -l'\n";
    TempDirectory root;
    const std::string profiles = root.Prefix() + "profiles/";
    const std::string pack = root.Prefix() + "pack/";
    const std::string home = root.Prefix() + "home/";
    const std::string victim;
};

struct SwapCase {
    const char* name;
    // Prepares the chain from profiles/Home.xml into `pack` (both end in "/"); the profile
    // "Home" is read from it.
    void (*prepare)(const std::string& profiles, const std::string& pack);
    // Re-points something in `pack` at the file `victim` (a path; its folder is `victimFolder`).
    void (*swap)(const std::string& pack, const std::string& victim,
                 const std::string& victimFolder);
};

void PrintTo(const SwapCase& c, std::ostream* os) {
    *os << c.name;
}

class ProfileStoreLinkSwap : public ::testing::TestWithParam<SwapCase> {};

const char kNotReadAsThisProfiles[] =
    "it is a symbolic link, and not to a file Ratewick read as this profile's";

TEST_P(ProfileStoreLinkSwap, SaveFailsAndTheFileNowPointedAtStays) {
    const SwapCase& c = GetParam();
    const LinkPack folders("home.xml");
    const std::string& profiles = folders.profiles;
    const std::string& pack = folders.pack;
    const std::string& home = folders.home;
    const std::string& victim = folders.victim;
    WriteNamed(profiles + "Work.xml", "Work");
    c.prepare(profiles, pack);

    ProfileStore store;
    store.LoadProfiles("", profiles);
    ASSERT_EQ(Names(store), (std::vector<std::string>{"Default", "Home", "Work"}));
    c.swap(pack, victim, home);
    store.profiles[1].ip = "10.6.6.6";
    store.profiles[2].ip = "10.7.7.7";

    const std::vector<ProfileSaveFailure> failures = store.SaveProfiles(profiles);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].path, profiles + "Home.xml");
    EXPECT_EQ(failures[0].reason, kNotReadAsThisProfiles);
    EXPECT_EQ(ReadBytes(victim), LinkPack::kVictimText);
    EXPECT_EQ(Entries(home), std::vector<std::string>{"home.xml"}) << "no file beside it";
    EXPECT_TRUE(fs::is_symlink(profiles + "Home.xml"));
    EXPECT_EQ(ReadBytes(profiles + "Work.xml"), ProfileFileText(store.profiles[2]));
    EXPECT_EQ(ReadBytes(profiles + "Default.xml"), ProfileFileText(store.profiles[0]));
    EXPECT_EQ(Entries(profiles), (std::vector<std::string>{"Default.xml", "Home.xml", "Work.xml"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileStoreLinkSwap,
    ::testing::Values(
        // The target itself becomes a link.
        SwapCase{"TargetBecomesALink",
                 [](const std::string& profiles, const std::string& pack) {
                     WriteNamed(pack + "home.xml", "Home");
                     fs::create_symlink(pack + "home.xml", profiles + "Home.xml");
                 },
                 [](const std::string& pack, const std::string& victim, const std::string&) {
                     fs::remove(pack + "home.xml");
                     fs::create_symlink(victim, pack + "home.xml");
                 }},
        // A link in the middle of the chain is re-pointed.
        SwapCase{"IntermediateLinkRepointed",
                 [](const std::string& profiles, const std::string& pack) {
                     WriteNamed(pack + "home-data.xml", "Home");
                     fs::create_symlink("home-data.xml", pack + "hop.xml");
                     fs::create_symlink(pack + "hop.xml", profiles + "Home.xml");
                 },
                 [](const std::string& pack, const std::string& victim, const std::string&) {
                     fs::remove(pack + "hop.xml");
                     fs::create_symlink(victim, pack + "hop.xml");
                 }},
        // A folder on the chain is replaced by a link to the victim's folder, where a file of
        // the same name lies.
        SwapCase{"FolderOnTheChainReplaced",
                 [](const std::string& profiles, const std::string& pack) {
                     fs::create_directory(pack + "data");
                     WriteNamed(pack + "data/home.xml", "Home");
                     fs::create_symlink(pack + "data/home.xml", profiles + "Home.xml");
                 },
                 [](const std::string& pack, const std::string&, const std::string& folder) {
                     fs::rename(pack + "data", pack + "old");
                     fs::create_symlink(folder, pack + "data");
                 }},
        // The target is replaced by a copy of itself: the same name and content, another file.
        SwapCase{"TargetReplacedByACopy",
                 [](const std::string& profiles, const std::string& pack) {
                     WriteNamed(pack + "home.xml", "Home");
                     fs::create_symlink(pack + "home.xml", profiles + "Home.xml");
                 },
                 [](const std::string& pack, const std::string& victim, const std::string&) {
                     const std::string held = ReadBytes(pack + "home.xml");
                     fs::remove(pack + "home.xml");
                     std::ofstream(pack + "home.xml", std::ios::binary) << held;
                     // The victim stays as it was: the copy is what a save would replace.
                     (void)victim;
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// While the saves run, someone keeps exchanging the target with a link to the victim (one
// atomic exchange of two names in the pack, again and again). Whichever a save meets, at its
// check or between its check and its rename, the victim is never written.
TEST(ProfileStoreLinkSwapDuringSaves, VictimStaysWhateverASaveMeets) {
    const LinkPack folders(".bashrc");
    const std::string& profiles = folders.profiles;
    const std::string& pack = folders.pack;
    const std::string& victim = folders.victim;
    WriteNamed(pack + "home.xml", "Home");
    fs::create_symlink(pack + "home.xml", profiles + "Home.xml");
    fs::create_symlink(victim, pack + "swap");
    ProfileStore store;
    store.LoadProfiles("", profiles);
    ASSERT_EQ(Names(store), (std::vector<std::string>{"Default", "Home"}));

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string a = pack + "home.xml";
        const std::string b = pack + "swap";
        while (!stop.load()) {
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        }
    });
    for (int i = 0; i < 100; ++i) {
        store.profiles[1].ip = "10.0.0." + std::to_string(i);
        for (const ProfileSaveFailure& failure : store.SaveProfiles(profiles)) {
            EXPECT_EQ(failure.reason, kNotReadAsThisProfiles) << failure.path;
        }
    }
    stop.store(true);
    swapper.join();
    EXPECT_EQ(ReadBytes(victim), LinkPack::kVictimText);
    EXPECT_EQ(Entries(folders.home), std::vector<std::string>{".bashrc"});
}

// The reviewer's case with a second user: the pack belongs to another user, who swaps its file
// for a link to the running user's ~/.bashrc while Ratewick runs; the profile's name would run
// as a command at the next shell if the save followed.
TEST(ProfileStoreLinkSwapByAnotherUser, SaveFailsAndTheShellStartupFileStays) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as a second user";
    }
    const LinkPack folders(".bashrc");
    ASSERT_EQ(::chmod(folders.root.Path().c_str(), 0755), 0);
    const std::string& profiles = folders.profiles;
    const std::string& pack = folders.pack;
    const std::string& bashrc = folders.victim;
    WriteNamed(pack + "x.xml", "x; echo INJECTED; :");
    ASSERT_EQ(::chown(pack.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((pack + "x.xml").c_str(), 65534, 65534), 0);
    fs::create_symlink(pack + "x.xml", profiles + "x; echo INJECTED; :.xml");

    ProfileStore store;
    store.LoadProfiles("", profiles);
    ASSERT_EQ(Names(store), (std::vector<std::string>{"Default", "x; echo INJECTED; :"}));
    ASSERT_TRUE(AsOrdinaryUser([&] {
        return ::unlink((pack + "x.xml").c_str()) == 0 &&
               ::symlink(bashrc.c_str(), (pack + "x.xml").c_str()) == 0;
    }));
    const std::vector<ProfileSaveFailure> failures = store.SaveProfiles(profiles);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].reason, kNotReadAsThisProfiles);
    EXPECT_EQ(ReadBytes(bashrc), LinkPack::kVictimText);
    EXPECT_EQ(Entries(folders.home), std::vector<std::string>{".bashrc"});
    EXPECT_TRUE(fs::is_symlink(pack + "x.xml"));
}

} // namespace
