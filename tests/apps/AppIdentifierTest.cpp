// The names given to sockets: unit names to application ids, and the order of the rules over a
// fixture cgroup tree and a fixture /proc (descriptor links are plain symlinks there).
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "apps/AppIdentifier.h"
#include "tests/storage/TempDirectory.h"

namespace {

// Splitting has to come before unescaping. "app-gnome-my\x2dtool-99.scope" loses its prefix,
// suffix, random part and launcher, leaving "my\x2dtool", which then becomes "my-tool". Unescaped
// first, the dash inside the id would look like one more separator.
TEST(AppUnitName, GivesTheApplicationIdOfDesktopScopesAndServices) {
    const struct {
        // The doubled backslashes put a literal \x2d into the unit name, while the \xc3\xa9 in an
        // expected id is two real bytes.
        const char* unit;
        // An empty id means that the unit must not be taken for an application.
        const char* id;
    } cases[] = {
        {"app-gnome-firefox-12345.scope", "firefox"},
        {"app-flatpak-org.mozilla.firefox-12345.scope", "org.mozilla.firefox"},
        {"app-org.kde.konsole@a1b2.service", "org.kde.konsole"},
        {"app-gnome-alpha-4242.scope", "alpha"},
        {"app-flatpak-org.example.Beta-4343.scope", "org.example.Beta"},
        // No launcher: only the id and the random part.
        {"app-firefox-12345.scope", "firefox"},
        {"app-org.gnome.Terminal.service", "org.gnome.Terminal"},
        {"app-kde-org.kde.dolphin@0f3c.service", "org.kde.dolphin"},
        {"app-gnome-org.gnome.Nautilus.service", "org.gnome.Nautilus"},
        // Escapes undone; an escaped dash is part of the id, not a separator.
        {"app-gnome-my\\x2dtool-99.scope", "my-tool"},
        {"app-flatpak-com.valvesoftware.Steam\\x2dbeta@x.service", "com.valvesoftware.Steam-beta"},
        {"app-gnome-caf\\xc3\\xa9-7.scope", "caf\xc3\xa9"},
        {"app-weird\\xzz-1.scope", "weird\\xzz"},
        // Not application units.
        {"app-firefox.scope", ""},  // a scope needs its random part
        {"app-firefox-.scope", ""}, // ... and a non-empty one
        {"app-.service", ""},
        {"app-@1.service", ""},
        {"app-gnome-firefox-1.slice", ""}, // slices are not units of one application
        {"app.slice", ""},
        {"session-2.scope", ""},
        {"cups.service", ""},
        {"user@1000.service", ""},
        {"app-gnome-a\\x2fb-1.scope", ""}, // an id with a slash could name a path
        {"app-gnome-a\\x0ab-1.scope", ""}, // ... or a control character
    };
    for (const auto& c : cases) {
        // EXPECT_EQ compares contents only while one side is a string class; two const char* would
        // be compared by address.
        EXPECT_EQ(AppIdentifier::AppIdOfUnit(c.unit), c.id) << c.unit;
    }
}

// A cgroup tree and a /proc with two processes of uid 1000 in a login session's scope: pid 17
// (command "curl") holds socket 4242; pid 42 (no comm, executable /usr/bin/wget) holds 5151.
class AppIdentifierRules : public ::testing::Test {
  protected:
    // The paths below and the expected "User 4000002" spell these uids out as text, so the numbers
    // and the strings must change together.
    static constexpr std::uint32_t kOwnUid = 4000001;
    // Must have no account on the machine that runs the tests, since the expected name is built
    // from the number.
    static constexpr std::uint32_t kUnknownUid = 4000002;
    // Relative to the cgroup root, without a leading slash. It both builds the tree and serves as
    // a case's path, so the two cannot drift apart.
    static constexpr const char* kSession = "user.slice/user-4000001.slice/session-2.scope";

    void SetUp() override {
        // A fatal failure here also keeps the test body from running, so no case is judged against
        // a missing tree.
        ASSERT_FALSE(temp.Path().empty());
        namespace fs = std::filesystem;
        const std::string cgroups = temp.Prefix() + "cgroup/";
        fs::create_directories(cgroups + kSession);
        // The first entry is not a pid; the lookup has to get past it to reach 17 and 42.
        std::ofstream(cgroups + kSession + "/cgroup.procs") << "9x\n17\n42\n";
        const std::string proc = temp.Prefix() + "proc/";
        // The directories must come first: an ofstream creates none and would fail silently.
        fs::create_directories(proc + "17/fd");
        fs::create_symlink("/dev/null", proc + "17/fd/0");
        // The target does not exist, which symlink creation allows; what counts is the text of the
        // link.
        fs::create_symlink("socket:[4242]", proc + "17/fd/3");
        std::ofstream(proc + "17/comm") << "curl\n";
        fs::create_directories(proc + "42/fd");
        // Shares its leading digits with 4242, so an inode must be matched whole and not as a
        // prefix.
        fs::create_symlink("socket:[42420]", proc + "42/fd/3");
        fs::create_symlink("socket:[5151]", proc + "42/fd/4");
        // With no comm file for 42, the name can only come from the last part of this target:
        // "/usr/bin/wget" gives "wget".
        fs::create_symlink("/usr/bin/wget", proc + "42/exe");
    }

    AppIdentifier::Identity Identify(std::optional<std::string> path, std::uint32_t uid,
                                     std::uint64_t inode) {
        // Built anew for each call, so no case can depend on what an earlier one looked up.
        const AppIdentifier identifier(temp.Prefix() + "cgroup", kOwnUid, temp.Prefix() + "proc");
        return identifier.Identify(path, uid, inode);
    }

    TempDirectory temp;
};

// The cases pin precedence. A system service wins over the uid, another user's uid wins over an
// application scope, and an application scope wins over the process holding the socket: inode 4242
// is "firefox" in such a scope but "curl" in the session.
TEST_F(AppIdentifierRules, NamesEachKindOfSocketInOrder) {
    using Kind = AppIdentifier::Kind;
    using Identity = AppIdentifier::Identity;
    // The fixture creates no directories under this prefix, so these cases must be settled from
    // the path text alone.
    const std::string apps = "user.slice/user-4000001.slice/user@4000001.service/app.slice/";
    const struct {
        const char* what;
        std::optional<std::string> path;
        std::uint32_t uid;
        std::uint64_t inode;
        // Empty braces expect a default Identity, the answer when no rule applies.
        Identity identity;
    } cases[] = {
        {"system service, any user",
         "system.slice/cups.service",
         0,
         1,
         {Kind::Service, "cups.service", "cups.service"}},
        {"templated system service",
         "system.slice/system-getty.slice/getty@tty1.service",
         0,
         1,
         {Kind::Service, "getty@tty1.service", "getty@tty1.service"}},
        {"system service of this user",
         "system.slice/my\\x2dsync.service",
         kOwnUid,
         1,
         {Kind::Service, "my-sync.service", "my-sync.service"}},
        {"the service manager", "init.scope", 0, 1, {Kind::Service, "init.scope", "init.scope"}},
        {"another user",
         "user.slice/user-0.slice/session-1.scope",
         0,
         1,
         {Kind::User, "user:root", "root"}},
        {"another user's application",
         apps + "app-gnome-firefox-1.scope",
         0,
         1,
         {Kind::User, "user:root", "root"}},
        {"a user without a name",
         std::nullopt,
         kUnknownUid,
         1,
         {Kind::User, "user:4000002", "User 4000002"}},
        {"application scope",
         apps + "app-gnome-firefox-12345.scope",
         kOwnUid,
         4242,
         {Kind::Application, "firefox", "firefox"}},
        {"below an application's scope",
         apps + "app-flatpak-org.example.Beta-4343.scope/sub",
         kOwnUid,
         1,
         {Kind::Application, "org.example.Beta", "org.example.Beta"}},
        {"innermost application unit",
         apps + "app-org.kde.konsole@a1.service/tab-1/app-gnome-alpha-4242.scope",
         kOwnUid,
         1,
         {Kind::Application, "alpha", "alpha"}},
        {"own socket in a session, by command",
         kSession,
         kOwnUid,
         4242,
         {Kind::Executable, "exe:curl", "curl"}},
        {"own socket, executable without comm",
         kSession,
         kOwnUid,
         5151,
         {Kind::Executable, "exe:wget", "wget"}},
        {"own socket no process holds", kSession, kOwnUid, 777, {}},
        {"user service nobody visible holds",
         "user.slice/user-4000001.slice/user@4000001.service/session.slice/pipewire.service",
         kOwnUid,
         777,
         {Kind::Service, "pipewire.service", "pipewire.service"}},
        {"the user manager itself",
         "user.slice/user-4000001.slice/user@4000001.service",
         kOwnUid,
         777,
         {}},
        {"unknown cgroup", std::nullopt, kOwnUid, 4242, {}},
        {"no inode", kSession, kOwnUid, 0, {}},
    };
    // EXPECT rather than ASSERT lets one run report each failing case, labelled by its
    // description.
    for (const auto& c : cases) {
        const Identity got = Identify(c.path, c.uid, c.inode);
        EXPECT_EQ(got.kind, c.identity.kind) << c.what;
        EXPECT_EQ(got.id, c.identity.id) << c.what;
        EXPECT_EQ(got.name, c.identity.name) << c.what;
    }
}

} // namespace
