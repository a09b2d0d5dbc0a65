#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ui/SettingsFile.h"

namespace {

struct EnvCase {
    const char* name;
    std::optional<const char*> configHome; // nullopt: unset
    const char* home;
    const char* expected;
};

void PrintTo(const EnvCase& c, std::ostream* os) {
    *os << c.name;
}

class DefaultPath : public ::testing::TestWithParam<EnvCase> {
  protected:
    void SetUp() override {
        savedConfig = qgetenv("XDG_CONFIG_HOME");
        savedHome = qgetenv("HOME");
        hadConfig = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    }
    void TearDown() override {
        if (hadConfig) {
            qputenv("XDG_CONFIG_HOME", savedConfig);
        } else {
            qunsetenv("XDG_CONFIG_HOME");
        }
        qputenv("HOME", savedHome);
    }
    QByteArray savedConfig;
    QByteArray savedHome;
    bool hadConfig = false;
};

TEST_P(DefaultPath, FollowsTheBaseDirectoryRules) {
    const EnvCase& c = GetParam();
    if (c.configHome) {
        qputenv("XDG_CONFIG_HOME", *c.configHome);
    } else {
        qunsetenv("XDG_CONFIG_HOME");
    }
    qputenv("HOME", c.home);
    EXPECT_EQ(SettingsFile::DefaultPath().toStdString(), std::string(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Environments, DefaultPath,
    ::testing::Values(
        EnvCase{"Absolute", "/x/conf", "/home/u", "/x/conf/ratewick/ratewick.conf"},
        EnvCase{"TrailingSlash", "/x/conf/", "/home/u", "/x/conf/ratewick/ratewick.conf"},
        EnvCase{"RelativeIsIgnored", "conf", "/home/u", "/home/u/.config/ratewick/ratewick.conf"},
        EnvCase{"EmptyIsIgnored", "", "/home/u", "/home/u/.config/ratewick/ratewick.conf"},
        EnvCase{"Unset", std::nullopt, "/home/u", "/home/u/.config/ratewick/ratewick.conf"},
        EnvCase{"NoHomeKeepsNothing", std::nullopt, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

class Settings : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(directory.isValid()); }
    QString Path() const { return directory.filePath(QStringLiteral("ratewick/ratewick.conf")); }
    // QSettings keeps every file it parsed in a process-wide cache and parses it again only when
    // its size or modification time changed. A user's edits are seconds apart; writes here are
    // not, so each one is dated a second after the last, or two files of the same size written
    // within one clock tick would read as the first.
    void WriteRaw(const QByteArray& bytes) {
        QDir().mkpath(directory.filePath(QStringLiteral("ratewick")));
        QFile file(Path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.flush();
        rawWrites += 1;
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-1000 + rawWrites),
                                     QFileDevice::FileModificationTime));
    }
    static QByteArray ReadRaw(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    QTemporaryDir directory;
    int rawWrites = 0;
};

TEST_F(Settings, RoundTripCreatesTheFolderAndKeepsEveryValue) {
    KeptSettings written;
    written.rateDivisor = 1000000000;
    written.graphHistory = 0;
    written.place = QPoint(-40, 1200);
    written.inTray = true;
    // A profile's name may hold what an INI file would otherwise read as its own syntax.
    written.selectedProfile = "Work; [x] = \"y\"\\ \xc3\xa9";
    written.startAtLoginOffered = true;
    SettingsFile file(Path());
    EXPECT_EQ(file.Read(), KeptSettings{}); // no file yet: the design's start
    ASSERT_TRUE(file.Write(written));
    EXPECT_EQ(SettingsFile(Path()).Read(), written);

    // A place dropped (the window never shown) is removed, not left at its old value.
    written.place.reset();
    written.inTray = false;
    written.selectedProfile.clear();
    ASSERT_TRUE(file.Write(written));
    EXPECT_EQ(SettingsFile(Path()).Read(), written);
    EXPECT_FALSE(ReadRaw(Path()).contains("x="));
    EXPECT_FALSE(ReadRaw(Path()).contains("profile="));
}

// Each bad value falls back to its own default; the good ones beside it still count.
TEST_F(Settings, BadValuesFallBackOneByOne) {
    const struct {
        const char* text;
        KeptSettings expected;
    } cases[] = {
        {"[display]\nbytesPerUnit=1000000\ngraphSamples=60\n[window]\nx=5\ny=6\ninTray=true\n",
         {1000000, 60, QPoint(5, 6), true}},
        {"[display]\nbytesPerUnit=7\ngraphSamples=60\n", {1000, 60, std::nullopt, false}},
        {"[display]\nbytesPerUnit=1\ngraphSamples=35\n", {1, 30, std::nullopt, false}},
        {"[display]\nbytesPerUnit=-1000\ngraphSamples=70\n", {1000, 30, std::nullopt, false}},
        {"[display]\nbytesPerUnit=KB\ngraphSamples=\n", {1000, 30, std::nullopt, false}},
        {"[window]\nx=5\ninTray=yes\n", {1000, 30, std::nullopt, false}}, // x without y
        {"[window]\nx=5\ny=1e3\ninTray=false\n", {1000, 30, std::nullopt, false}},
        {"", {}},
    };
    for (const auto& c : cases) {
        WriteRaw(c.text);
        EXPECT_EQ(SettingsFile(Path()).Read(), c.expected) << c.text;
    }
}

// A file that cannot be read as settings gives the defaults and is kept, byte for byte, beside
// the new one that the first write makes.
TEST_F(Settings, AnUnusableFileIsKeptAsideNeverOverwritten) {
    const QByteArray broken("[display\nbytesPerUnit=1\n\x00\xff garbage", 34);
    WriteRaw(broken);
    SettingsFile file(Path());
    KeptSettings read = file.Read();
    EXPECT_EQ(read, KeptSettings{});
    read.rateDivisor = 1;
    ASSERT_TRUE(file.Write(read));
    EXPECT_EQ(ReadRaw(Path() + QStringLiteral(".broken")), broken);
    EXPECT_EQ(SettingsFile(Path()).Read(), read);

    // A folder in the file's place: the same.
    QFile::remove(Path());
    ASSERT_TRUE(QDir().mkpath(Path() + QStringLiteral("/inside")));
    SettingsFile blocked(Path());
    EXPECT_EQ(blocked.Read(), KeptSettings{});
    ASSERT_TRUE(blocked.Write(read));
    EXPECT_TRUE(QDir(Path() + QStringLiteral(".broken/inside")).exists());
    EXPECT_EQ(SettingsFile(Path()).Read(), read);
}

// A huge file is not read into memory: the defaults, and the file kept aside at the write.
TEST_F(Settings, AnOversizedFileIsNotReadAndIsKeptAside) {
    WriteRaw("[display]\nbytesPerUnit=1\n");
    ASSERT_TRUE(QFile::resize(Path(), 100 * 1000 * 1000)); // sparse: costs no disk
    SettingsFile file(Path());
    EXPECT_EQ(file.Read(), KeptSettings{});
    ASSERT_TRUE(file.Write(KeptSettings{}));
    EXPECT_EQ(QFileInfo(Path() + QStringLiteral(".broken")).size(), 100 * 1000 * 1000);
    EXPECT_EQ(SettingsFile(Path()).Read(), KeptSettings{});
}

// A link in the file's place that points nowhere: the write creates nothing at its target.
TEST_F(Settings, ADanglingLinkIsNotWrittenThrough) {
    QDir().mkpath(directory.filePath(QStringLiteral("ratewick")));
    const QString target = directory.filePath(QStringLiteral("elsewhere.conf"));
    ASSERT_TRUE(QFile::link(target, Path()));
    SettingsFile file(Path());
    EXPECT_EQ(file.Read(), KeptSettings{});
    EXPECT_FALSE(file.Write(KeptSettings{}));
    EXPECT_FALSE(QFileInfo::exists(target));
}

TEST_F(Settings, AFolderThatCannotBeMadeFailsTheWriteOnly) {
    // A file where the folder must be.
    QFile blocker(directory.filePath(QStringLiteral("ratewick")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    SettingsFile file(Path());
    EXPECT_EQ(file.Read(), KeptSettings{});
    EXPECT_FALSE(file.Write(KeptSettings{}));
    EXPECT_EQ(ReadRaw(blocker.fileName()), QByteArray());
}

TEST(SettingsWithoutAPath, KeepNothingAndNeverFail) {
    SettingsFile file;
    EXPECT_EQ(file.Read(), KeptSettings{});
    EXPECT_TRUE(file.Write(KeptSettings{}));
}

} // namespace
