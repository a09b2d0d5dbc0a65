#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "storage/ProfileFile.h"
#include "tests/storage/TempDirectory.h"

namespace {

using DayCount = std::tuple<int, int, int, double, double>; // year, month, day, down, up

// Every non-zero cell, in list order of the years, month-major.
std::vector<DayCount> DayCounts(const Profile& profile) {
    std::vector<DayCount> counts;
    for (const YearHistory& history : profile.years) {
        for (int m = 0; m < YearHistory::kMonths; ++m) {
            for (int d = 0; d < YearHistory::kDays; ++d) {
                const YearHistory::Cell& cell = history.cells[m][d];
                if (cell.down != 0.0 || cell.up != 0.0) {
                    counts.emplace_back(history.year, m, d, cell.down, cell.up);
                }
            }
        }
    }
    return counts;
}

std::vector<std::string> IpTexts(const Profile& profile) {
    std::vector<std::string> texts;
    for (const IpFilter& entry : profile.ipFilters) {
        texts.push_back(entry.text);
    }
    return texts;
}

std::vector<int> Ports(const Profile& profile) {
    std::vector<int> ports;
    for (const PortFilter& entry : profile.portFilters) {
        ports.push_back(entry.port);
    }
    return ports;
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Fixture(const std::string& name) {
    return std::string(RATEWICK_FIXTURES) + "/" + name;
}

Profile Office() {
    Profile profile;
    profile.name = "Office";
    profile.ip = "192.168.1.10";
    profile.AddIpFilter("10.0.*.*", true);
    profile.AddPortFilter(true, 80);
    YearHistory history;
    history.year = 2005;
    history.cells[2][2] = {2048.0, 512.0};
    history.cells[2][3] = {1234567.0, 0.0};
    profile.years.push_back(history);
    return profile;
}

const std::string kOfficeText = "<?xml version=\"1.0\"?>\r\n"
                                "\r\n"
                                "<Profiles>\r\n"
                                "\t<Profile>\r\n"
                                "\t\t<name>Office</name>\r\n"
                                "\t\t<ip>192.168.1.10</ip>\r\n"
                                "\t\t<ipFilter>10.0.*.*</ipFilter>\r\n"
                                "\t\t<portFilter>80</portFilter>\r\n"
                                "\t\t<down y=\"2005\" m=\"2\" d=\"2\">2048</down>\r\n"
                                "\t\t<up y=\"2005\" m=\"2\" d=\"2\">512</up>\r\n"
                                "\t\t<down y=\"2005\" m=\"2\" d=\"3\">1.23457e+006</down>\r\n"
                                "\t</Profile>\r\n"
                                "</Profiles>";

// ---- Writing ----------------------------------------------------------------------------

TEST(ProfileFileWrite, OfficeExampleIsByteExact) {
    EXPECT_EQ(ProfileFileText(Office()), kOfficeText);
}

TEST(ProfileFileWrite, FileOnDiskHoldsTheTextUnderNameDotXml) {
    TempDirectory dir;
    ASSERT_TRUE(WriteProfileFile(Office(), dir.Prefix()));
    EXPECT_EQ(ReadBytes(dir.Prefix() + "Office.xml"), kOfficeText);
    // Only the file itself: no temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                            std::filesystem::directory_iterator()),
              1);
}

// A history whose file would exceed what the reader takes is not written: the file on disk,
// which was read, stays as it was, and the failure says why.
TEST(ProfileFileWrite, FileTheReaderWouldRefuseIsNotWritten) {
    TempDirectory dir;
    const Profile small = Office();
    ASSERT_TRUE(WriteProfileFile(small, dir.Prefix()));
    const std::string before = ReadBytes(dir.Prefix() + "Office.xml");

    Profile grown = Office();
    // Two full lines a day for 300 years: about 11 MB in the written layout.
    for (int year = 1; year <= 300; ++year) {
        YearHistory history;
        history.year = year;
        for (auto& month : history.cells) {
            for (auto& cell : month) {
                cell = {123456789.0, 987654321.0};
            }
        }
        grown.years.push_back(history);
    }
    ASSERT_GT(ProfileFileText(grown).size(), kMaxProfileFileBytes);
    std::string reason;
    EXPECT_FALSE(WriteProfileFile(CopyOfProfile(grown), dir.Prefix(), "Office.xml", reason));
    EXPECT_NE(reason.find("larger than 8 MB"), std::string::npos) << reason;
    EXPECT_EQ(ReadBytes(dir.Prefix() + "Office.xml"), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(ProfileFileWrite, EmptyProfileHasOnlyTheFixedLines) {
    EXPECT_EQ(ProfileFileText(Profile()), "<?xml version=\"1.0\"?>\r\n\r\n<Profiles>\r\n"
                                          "\t<Profile>\r\n\t\t<name></name>\r\n\t\t<ip></ip>\r\n"
                                          "\t</Profile>\r\n</Profiles>");
}

TEST(ProfileFileWrite, YearsInListOrderUpOnlyDayAndSkippedCounts) {
    Profile profile;
    YearHistory later;
    later.year = 2006;
    later.cells[0][0].up = 1.0;         // up only: one "up" line
    later.cells[11][30].down = -5.0;    // negative: no line
    later.cells[5][5].down = 0.0 / 0.0; // not a number: no line
    YearHistory earlier;
    earlier.year = 2005;
    earlier.cells[11][30].down = 3.0;
    profile.years = {later, earlier};
    const std::string text = ProfileFileText(profile);
    const std::string expectedDays = "\t\t<ip></ip>\r\n"
                                     "\t\t<up y=\"2006\" m=\"0\" d=\"0\">1</up>\r\n"
                                     "\t\t<down y=\"2005\" m=\"11\" d=\"30\">3</down>\r\n"
                                     "\t</Profile>";
    EXPECT_NE(text.find(expectedDays), std::string::npos) << text;
}

TEST(ProfileFileWrite, TextsEscapedAndKeptAsUtf8) {
    Profile profile;
    profile.name = "Tom & Jerry <B\xc3\xa4r> \"q\"";
    profile.ip = "a>b";
    const std::string text = ProfileFileText(profile);
    EXPECT_NE(text.find("\t\t<name>Tom &amp; Jerry &lt;B\xc3\xa4r&gt; \"q\"</name>\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("\t\t<ip>a&gt;b</ip>\r\n"), std::string::npos);
}

struct CountCase {
    double value;
    const char* written;
    double readBack;
};

class ProfileFileCount : public testing::TestWithParam<CountCase> {};

TEST_P(ProfileFileCount, WrittenWithSixDigitsAndThreeDigitExponentAndReadBack) {
    Profile profile;
    YearHistory history;
    history.year = 2005;
    history.cells[0][0].down = GetParam().value;
    profile.years.push_back(history);
    const std::string line =
        std::string("\t\t<down y=\"2005\" m=\"0\" d=\"0\">") + GetParam().written + "</down>\r\n";
    EXPECT_NE(ProfileFileText(profile).find(line), std::string::npos) << ProfileFileText(profile);

    TempDirectory dir;
    ASSERT_TRUE(WriteProfileFile(profile, dir.Prefix()));
    Profile back;
    ReadProfileFile(back, dir.Prefix() + ".xml");
    ASSERT_EQ(back.years.size(), 1u);
    EXPECT_EQ(back.years[0].cells[0][0].down, GetParam().readBack);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProfileFileCount,
    testing::Values(CountCase{1500, "1500", 1500}, CountCase{999999, "999999", 999999},
                    CountCase{1000000, "1e+006", 1000000},
                    CountCase{1234567, "1.23457e+006", 1234570},
                    CountCase{123456789, "1.23457e+008", 123457000}, CountCase{0.5, "0.5", 0.5},
                    CountCase{1e300, "1e+300", 1e300},
                    CountCase{1.7976931348623157e308, "1.79769e+308", 1.79769e308}));

// Counts that have no number to write get no line; every line written reads back to a count.
TEST(ProfileFileCount, NonFiniteAndNegativeCountsGetNoLine) {
    Profile profile;
    YearHistory history;
    history.year = 2005;
    history.cells[0][0] = {std::numeric_limits<double>::infinity(), -1.0};
    history.cells[0][1] = {std::numeric_limits<double>::quiet_NaN(), -0.0};
    profile.years.push_back(history);
    const std::string text = ProfileFileText(profile);
    EXPECT_EQ(text.find("<down"), std::string::npos) << text;
    EXPECT_EQ(text.find("<up"), std::string::npos) << text;
}

// ---- Reading ----------------------------------------------------------------------------

struct ReadCase {
    const char* fixture;
    std::string name;
    std::string ip;
    std::vector<std::string> ipFilters;
    std::vector<int> ports;
    std::vector<DayCount> days;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.fixture;
}

class ProfileFileRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ProfileFileRead, GivesExactlyTheCompletedContent) {
    const ReadCase& expected = GetParam();
    Profile profile;
    ReadProfileFile(profile, Fixture(expected.fixture));
    EXPECT_EQ(profile.name, expected.name);
    EXPECT_EQ(profile.ip, expected.ip);
    EXPECT_EQ(IpTexts(profile), expected.ipFilters);
    EXPECT_EQ(Ports(profile), expected.ports);
    EXPECT_EQ(DayCounts(profile), expected.days);
    for (const IpFilter& entry : profile.ipFilters) {
        EXPECT_TRUE(entry.include);
    }
    for (const PortFilter& entry : profile.portFilters) {
        EXPECT_TRUE(entry.include);
    }
    EXPECT_EQ(profile.reader.Parser(), nullptr) << "the parser is released after the read";
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ProfileFileRead,
    testing::Values(
        ReadCase{"office.xml",
                 "Office",
                 "192.168.1.10",
                 {"10.0.*.*"},
                 {80},
                 {{2005, 2, 2, 2048, 512}, {2005, 2, 3, 1234570, 0}}},
        // Filters of both elements (repeats refused); name and ip of the later where it has
        // them; years only from the later element.
        ReadCase{"two_profiles.xml",
                 "Second",
                 "10.1.1.1",
                 {"1.2.3.4", "5.6.7.8"},
                 {80, 443},
                 {{2006, 1, 1, 0, 7}}},
        ReadCase{"down_before_name.xml", "Late", "10.0.0.2", {}, {}, {{2007, 11, 30, 42, 0}}},
        // A "Profile" element inside another takes effect after the whole outer one, as if it
        // followed it: its name wins, its filters come last, and its years replace the outer's.
        ReadCase{"nested_profiles.xml",
                 "Inner",
                 "10.0.0.1",
                 {"1.1.1.1", "3.3.3.3", "2.2.2.2"},
                 {},
                 {{2021, 0, 0, 6, 0}}},
        ReadCase{"repeated_day.xml",
                 "Twice",
                 "",
                 {},
                 {},
                 {{2005, 4, 9, 250, 1}, {2005, 4, 10, 1000000, 123457000}}},
        // Root name not examined; comments and a processing instruction named "name" skipped.
        ReadCase{"other_root.xml", "Rooted", "10.0.0.3", {}, {22}, {}},
        ReadCase{"profile_root.xml", "Alone", "10.0.0.4", {"*.*.*.*"}, {}, {}},
        ReadCase{"entities_utf8.xml",
                 "Tom & Jerry <B\xc3\xa4r \xe2\x82\xac \xf0\x9f\x98\x80> \"q\"",
                 "10.0.0.5",
                 {},
                 {},
                 {}},
        // " 80 " is port 80; "abc" is port 0; ip texts with blanks, repeats, 300 and
        // out-of-range or repeated ports are dropped.
        ReadCase{"blanks.xml", " spaced name ", "", {"10.0.0.3"}, {80, 0}, {}},
        ReadCase{"cut_after_filters.xml", "Cut", "10.0.0.6", {"10.0.*.*"}, {80}, {}},
        // The unfinished day line ("20" of "2048") is not taken.
        ReadCase{"cut_in_day_line.xml", "Cut", "10.0.0.6", {"10.0.*.*"}, {80}, {}},
        ReadCase{"malformed_in_day_line.xml", "Broken", "10.0.0.7", {}, {80}, {}},
        ReadCase{"not_xml.xml", "", "", {}, {}, {}}, ReadCase{"empty.xml", "", "", {}, {}, {}},
        ReadCase{"missing.xml", "", "", {}, {}, {}},
        // Out-of-range indexes and missing attributes skip the element and add no year.
        ReadCase{"out_of_range.xml", "Range", "", {}, {}, {{2006, 11, 30, 6, 0}}},
        ReadCase{"missing_attribute.xml", "Gaps", "", {}, {}, {{2005, 1, 1, 0, 4}}},
        // A DOCTYPE is read, its external parts never: an external entity reads as nothing,
        // and expansion stays capped, which ends the parse of a bomb.
        ReadCase{"external_entity.xml", "Leak", "", {}, {}, {}},
        ReadCase{"external_dtd.xml", "Dtd", "", {}, {}, {}},
        ReadCase{"billion_laughs.xml", "", "", {}, {}, {}},
        // Elements an entity opens and the parse never closes are unfinished like any other.
        ReadCase{"entity_cut_name.xml", "", "", {}, {}, {}},
        // Only XML 1.0 and 1.1 are read.
        ReadCase{"xml_version.xml", "", "", {}, {}, {}},
        ReadCase{"doctype.xml", "Typed", "10.0.0.8", {}, {}, {{2005, 0, 0, 100, 0}}},
        ReadCase{"internal_subset.xml", "Office 2", "", {}, {}, {{2005, 1, 1, 0, 7}}},
        // Any encoding the XML library decodes.
        ReadCase{"latin1.xml", "Caf\xc3\xa9", "", {}, {}, {{2005, 0, 0, 5, 0}}},
        ReadCase{"utf16.xml", "Wide \xe2\x82\xac", "10.0.0.9", {}, {}, {}},
        // XML 1.1 lets a character reference give a control character, which no file the
        // writer makes can hold: such a name or address is not taken, the rest of the file is.
        ReadCase{"control_name_xml11.xml", "", "10.0.0.1", {}, {}, {{2005, 0, 0, 100, 0}}},
        ReadCase{"control_ip_xml11.xml", "Bell", "", {}, {80}, {{2005, 0, 1, 0, 7}}},
        // Overflowing, negative and out-of-range counts, and years the clock never gives, are
        // skipped like out-of-range indexes.
        ReadCase{"bad_counts.xml",
                 "Counts",
                 "",
                 {},
                 {},
                 {{2005, 0, 1, 0, 1.79769e+308}, {2006, 0, 2, 1e-300, 0}}}));

// Whether a file counts as read whole (its name read to the end, nothing refused in it): a file
// that does not is never written over.
struct WholeCase {
    const char* fixture;
    bool read;
};

void PrintTo(const WholeCase& c, std::ostream* os) {
    *os << c.fixture;
}

class ProfileFileReadWhole : public testing::TestWithParam<WholeCase> {};

TEST_P(ProfileFileReadWhole, NameReadToItsEndMakesTheFileRead) {
    Profile profile;
    ProfileReadResult result;
    ReadProfileFile(profile, Fixture(GetParam().fixture), result);
    EXPECT_EQ(result.read, GetParam().read);
    EXPECT_EQ(result.problem.empty(), GetParam().read) << result.problem;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ProfileFileReadWhole,
    testing::Values(WholeCase{"office.xml", true}, WholeCase{"doctype.xml", true},
                    WholeCase{"latin1.xml", true}, WholeCase{"utf16.xml", true},
                    // Cut short after the name: what was complete is kept.
                    WholeCase{"cut_after_filters.xml", true},
                    WholeCase{"cut_in_day_line.xml", true}, WholeCase{"external_dtd.xml", true},
                    WholeCase{"not_xml.xml", false}, WholeCase{"empty.xml", false},
                    WholeCase{"missing.xml", false}, WholeCase{"no_name.xml", false},
                    WholeCase{"control_name.xml", false},
                    WholeCase{"control_name_xml11.xml", false},
                    WholeCase{"control_ip_xml11.xml", true},
                    WholeCase{"external_entity.xml", false}, WholeCase{"billion_laughs.xml", false},
                    WholeCase{"nested_profiles.xml", true}, WholeCase{"entity_cut_name.xml", false},
                    WholeCase{"xml_version.xml", false}));

TEST(ProfileFileReadWhole, OversizedFileIsRefusedFromItsSize) {
    TempDirectory dir;
    const std::string path = dir.Prefix() + "huge.xml";
    {
        std::ofstream out(path, std::ios::binary);
        out << "<Profiles><Profile><name>Huge</name>";
    }
    std::filesystem::resize_file(path, kMaxProfileFileBytes + 1);
    Profile profile;
    ProfileReadResult result;
    EXPECT_FALSE(ReadProfileFile(profile, path, result));
    EXPECT_FALSE(result.read);
    EXPECT_NE(result.problem.find("8 MB"), std::string::npos) << result.problem;
    EXPECT_EQ(profile.name, "");
}

// Every year the reader takes, in one file: the year of each line is found without a walk over
// every year before it (the time is the benchmark's; here only the content counts).
TEST(ProfileFileReadWhole, ManyYearsAreAllRead) {
    std::string data = "<Profiles><Profile><name>Years</name>";
    for (int year = 1; year <= 9999; ++year) {
        data += "<up y=\"" + std::to_string(year) + "\" m=\"0\" d=\"0\">1</up>";
    }
    data += "</Profile></Profiles>";
    Profile profile;
    ProfileReadResult result;
    ReadProfileData(profile, data, "", result);
    EXPECT_TRUE(result.read);
    ASSERT_EQ(profile.years.size(), 9999u);
    EXPECT_EQ(profile.years.front().year, 1);
    EXPECT_EQ(profile.years.back().year, 9999);
}

// Blanks between the lines of a file are left out of the document where no text is ever taken
// from; every text the reader does take keeps its blanks, wherever the element sits.
struct TextCase {
    const char* what;
    std::string data;
    std::string name;
    std::vector<DayCount> days;
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.what;
}

class ProfileFileReadText : public testing::TestWithParam<TextCase> {};

TEST_P(ProfileFileReadText, KeepsEveryBlankOfTheTextsTaken) {
    const TextCase& expected = GetParam();
    Profile profile;
    EXPECT_TRUE(ReadProfileData(profile, expected.data));
    EXPECT_EQ(profile.name, expected.name);
    EXPECT_EQ(DayCounts(profile), expected.days);
}

INSTANTIATE_TEST_SUITE_P(
    Blanks, ProfileFileReadText,
    testing::Values(
        TextCase{"blanks only",
                 "<Profiles>\n\t<Profile>\n\t\t<name> \t </name>\n\t</Profile>\n</Profiles>",
                 " \t ",
                 {}},
        TextCase{"blank runs between nested elements",
                 "<Profiles><Profile><name>a<b> </b> <i>b</i>\t</name></Profile></Profiles>",
                 "a  b\t",
                 {}},
        TextCase{"Profile element inside a name",
                 "<Profiles> <Profile> <name>x<Profile> </Profile>y</name> </Profile> </Profiles>",
                 "x y",
                 {}},
        TextCase{"Profile element inside the name of a root Profile",
                 "<Profile> <name><Profile>\t</Profile></name> </Profile>",
                 "\t",
                 {}},
        TextCase{"Profile below a root Profile",
                 "<Profile> <Profile> <name> n </name> </Profile> </Profile>",
                 " n ",
                 {}},
        TextCase{"attribute values with blanks and character references",
                 "<Profiles> <Profile> <name>d</name> <down y=\" 2&#48;05\" m=\"1 \" "
                 "d=\"&#32;2\"> 5 </down> </Profile> </Profiles>",
                 "d",
                 {{2005, 1, 2, 5, 0}}}));

TEST(ProfileFileReadSafety, ExternalEntityWithAbsolutePathIsNotLoaded) {
    TempDirectory dir;
    const std::string secret = dir.Prefix() + "secret.txt";
    std::ofstream(secret) << "TOP-SECRET-TEXT";
    std::ofstream(dir.Prefix() + "leak.xml")
        << "<?xml version=\"1.0\"?><!DOCTYPE Profiles [<!ENTITY s SYSTEM \"file://" << secret
        << "\">]><Profiles><Profile><name>x&s;</name></Profile></Profiles>";
    Profile profile;
    ReadProfileFile(profile, dir.Prefix() + "leak.xml");
    EXPECT_EQ(profile.name.find("TOP-SECRET"), std::string::npos);
}

TEST(ProfileFileReadSafety, QuadraticEntityBlowUpReturns) {
    // 200 kB entity referenced 20000 times would expand to 4 GB.
    std::string data = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY a \"" +
                       std::string(200000, 'x') + "\">]><Profiles><Profile><name>";
    for (int i = 0; i < 20000; ++i) {
        data += "&a;";
    }
    data += "</name></Profile></Profiles>";
    Profile profile;
    ReadProfileData(profile, data);
    EXPECT_EQ(profile.name, "");
}

TEST(ProfileFileReadSafety, DeepNestingAndLongTextsAreTakenWithoutHarm) {
    constexpr int kDepth = 200000;
    std::string data = "<Profiles><Profile><name>";
    for (int i = 0; i < kDepth; ++i) {
        data += "<b>";
    }
    data += "deep";
    for (int i = 0; i < kDepth; ++i) {
        data += "</b>";
    }
    const std::string longIp(1 << 20, '7');
    data +=
        "</name><ip>" + longIp + "</ip><ipFilter>" + longIp + "</ipFilter></Profile></Profiles>";
    Profile profile;
    EXPECT_TRUE(ReadProfileData(profile, data));
    EXPECT_EQ(profile.name, "deep");
    EXPECT_EQ(profile.ip, longIp);
    EXPECT_TRUE(profile.ipFilters.empty());
}

TEST(ProfileFileReadSafety, ProfilesNestedInFieldsEndTheReadRatherThanTakeSquareTime) {
    // Every name holds the text of all the names inside it: unbounded, these 3 MB would make
    // names of 10^10 characters in all.
    const auto nested = [](int depth) {
        std::string data = "<Profiles>";
        for (int i = 0; i < depth; ++i) {
            data += "<Profile><name>x";
        }
        for (int i = 0; i < depth; ++i) {
            data += "</name></Profile>";
        }
        return data + "</Profiles>";
    };
    Profile deep;
    ProfileReadResult result;
    EXPECT_TRUE(ReadProfileData(deep, nested(100000), "", result));
    EXPECT_FALSE(result.read) << "no name was complete where the read ended";
    EXPECT_EQ(deep.name, "");

    // Within the bound such a file reads as any nesting does: the innermost profile comes last.
    Profile shallow;
    EXPECT_TRUE(ReadProfileData(shallow, nested(32), "", result));
    EXPECT_TRUE(result.read);
    EXPECT_EQ(shallow.name, "x");
}

TEST(ProfileFileReadSafety, FifoIsNotOpenedForReading) {
    TempDirectory dir;
    const std::string fifo = dir.Prefix() + "pipe.xml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Profile profile;
    EXPECT_FALSE(ReadProfileFile(profile, fifo));
    EXPECT_EQ(profile.name, "");
}

// ---- Round trip -------------------------------------------------------------------------

TEST(ProfileFileRoundTrip, WrittenProfileReadsBackUnchanged) {
    Profile original = Office();
    original.name = "Caf\xc3\xa9 & <Bar> \"tab\there\"";
    original.AddIpFilter("1..2.3.4", true);
    original.AddPortFilter(true, 0);
    original.AddPortFilter(true, 65535);
    YearHistory other;
    other.year = 1999;
    other.cells[11][30] = {999999.0, 1.0};
    original.years.push_back(other);

    TempDirectory dir;
    ASSERT_TRUE(WriteProfileFile(original, dir.Prefix()));
    Profile back;
    ASSERT_TRUE(ReadProfileFile(back, dir.Prefix() + ProfileFileName(original.name)));
    EXPECT_EQ(back.name, original.name);
    EXPECT_EQ(back.ip, original.ip);
    EXPECT_EQ(IpTexts(back), IpTexts(original));
    EXPECT_EQ(Ports(back), Ports(original));
    std::vector<DayCount> expected = DayCounts(original);
    std::get<3>(expected[1]) = 1234570.0; // stored with six significant digits
    EXPECT_EQ(DayCounts(back), expected);
}

// IPv6 filter entries are kept as their text: a file holding them reads and writes back byte
// for byte, and the entries read as IPv6 prefixes.
TEST(ProfileFileRoundTrip, Ipv6EntriesWriteBackByteForByte) {
    const std::string original = ReadBytes(Fixture("dual_stack.xml"));
    Profile profile;
    ASSERT_TRUE(ReadProfileFile(profile, Fixture("dual_stack.xml")));
    EXPECT_EQ(IpTexts(profile),
              (std::vector<std::string>{"*.*.*.*", "2001:db8::/32", "fd00:0:0:1::/64", "fe80::/10",
                                        "10.0.*.*"}));
    std::vector<bool> ipv6;
    for (const IpFilter& entry : profile.ipFilters) {
        ipv6.push_back(entry.isIpv6);
    }
    EXPECT_EQ(ipv6, (std::vector<bool>{false, true, true, true, false}));
    EXPECT_EQ(ProfileFileText(profile), original);
}

// IPv4 prefixes are kept as their text too: read back as prefixes, written back byte for byte.
TEST(ProfileFileRoundTrip, Ipv4PrefixesWriteBackByteForByte) {
    Profile profile;
    profile.name = "Mobile";
    profile.ip = "100.70.1.2";
    for (const char* entry : {"!100.64.0.0/10", "10.1.2.3/8", "*.*.*.*"}) {
        ASSERT_TRUE(profile.AddIpFilter(entry, true)) << entry;
    }
    const std::string text = ProfileFileText(profile);
    EXPECT_NE(text.find("<ipFilter>!100.64.0.0/10</ipFilter>"), std::string::npos);
    TempDirectory directory;
    const std::string path = directory.Prefix() + "Mobile.xml";
    std::ofstream(path, std::ios::binary) << text;
    Profile read;
    ASSERT_TRUE(ReadProfileFile(read, path));
    EXPECT_EQ(IpTexts(read), (std::vector<std::string>{"100.64.0.0/10", "10.1.2.3/8", "*.*.*.*"}));
    ASSERT_EQ(read.ipFilters.size(), 3u);
    EXPECT_FALSE(read.ipFilters[0].include);
    EXPECT_TRUE(read.ipFilters[0].isIpv4Prefix);
    EXPECT_EQ(read.ipFilters[0].ipv4.length, 10);
    EXPECT_EQ(ProfileFileText(read), text);
}

// Every name the Options page accepts survives a save and a load byte for byte.
class ProfileFileNameRoundTrip : public testing::TestWithParam<std::string> {};

TEST_P(ProfileFileNameRoundTrip, NameComesBackByteForByte) {
    Profile original;
    original.name = GetParam();
    original.ip = GetParam();
    ASSERT_TRUE(Profile::IsSaveableText(original.name));
    TempDirectory dir;
    ASSERT_TRUE(WriteProfileFile(original, dir.Prefix()));
    Profile back;
    ProfileReadResult result;
    ReadProfileFile(back, dir.Prefix() + ProfileFileName(original.name), result);
    EXPECT_TRUE(result.read) << result.problem;
    EXPECT_EQ(back.name, original.name);
    EXPECT_EQ(back.ip, original.ip);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ProfileFileNameRoundTrip,
    testing::Values(std::string("Home"), std::string("cr\rhere"), std::string("crlf\r\nhere"),
                    std::string("lf\nhere"), std::string("\ttab and  blanks "), std::string("\r"),
                    std::string(" "), std::string("]]> & <!-- -->"),
                    std::string("\xef\xbf\xbd \xf4\x8f\xbf\xbf \xed\x9f\xbf")));

struct SaveableCase {
    const char* what;
    std::string text;
    bool saveable;
};

void PrintTo(const SaveableCase& c, std::ostream* os) {
    *os << c.what;
}

class ProfileFileSaveable : public testing::TestWithParam<SaveableCase> {};

TEST_P(ProfileFileSaveable, OnlyTextsXmlCanCarryAreSaveable) {
    EXPECT_EQ(Profile::IsSaveableText(GetParam().text), GetParam().saveable);
    Profile profile;
    profile.name = GetParam().text;
    TempDirectory dir;
    std::string reason;
    const bool written =
        WriteProfileFile(CopyOfProfile(profile), dir.Prefix(), "named.xml", reason);
    EXPECT_EQ(written, GetParam().saveable) << reason;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProfileFileSaveable,
    testing::Values(SaveableCase{"plain", "Home", true}, SaveableCase{"empty", "", true},
                    SaveableCase{"tab cr lf", "\t\r\n", true},
                    SaveableCase{"U+FFFD and U+10FFFF", "\xef\xbf\xbd\xf4\x8f\xbf\xbf", true},
                    SaveableCase{"U+0001", "a\x01", false},
                    SaveableCase{"NUL", std::string("a\0b", 3), false},
                    SaveableCase{"U+007F is allowed", "\x7f", true},
                    SaveableCase{"U+FFFE", "\xef\xbf\xbe", false},
                    SaveableCase{"U+FFFF", "\xef\xbf\xbf", false},
                    SaveableCase{"surrogate", "\xed\xa0\x80", false},
                    SaveableCase{"overlong slash", "\xc0\xaf", false},
                    SaveableCase{"lone continuation", "\x80", false},
                    SaveableCase{"cut sequence", "\xe2\x82", false},
                    SaveableCase{"past U+10FFFF", "\xf4\x90\x80\x80", false}));

// ---- Writing through a symbolic link -----------------------------------------------------

// Only to the very file that was read (device and inode), checked on what the walk along the
// link opened: a file of the same name and content put in its place is another file. The
// file a write puts there is told, for the next save.
TEST(ProfileFileLink, WrittenThroughOnlyToTheFileThatWasRead) {
    TempDirectory dir;
    TempDirectory elsewhere;
    Profile home;
    home.name = "Home";
    ASSERT_TRUE(WriteProfileFile(home, elsewhere.Prefix()));
    const std::string target = elsewhere.Prefix() + "Home.xml";
    std::filesystem::create_symlink(target, dir.Prefix() + "Home.xml");
    const std::string held = ReadBytes(target);
    Profile read;
    ProfileReadResult result;
    ASSERT_TRUE(ReadProfileFile(read, dir.Prefix() + "Home.xml", result));
    const FileIdentity readFile = result.file;
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(readFile.device, status.st_dev);
    EXPECT_EQ(readFile.inode, status.st_ino);

    home.ip = "10.1.1.1";
    const ProfileCopy copy = CopyOfProfile(home);
    const std::string notRead =
        "it is a symbolic link, and not to a file Ratewick read as this profile's";
    std::string reason;
    int error = 0;
    EXPECT_FALSE(WriteProfileFile(copy, dir.Prefix(), "Home.xml", reason, error, nullptr));
    EXPECT_EQ(reason, notRead);
    std::filesystem::remove(target);
    std::ofstream(target, std::ios::binary) << held;
    EXPECT_FALSE(WriteProfileFile(copy, dir.Prefix(), "Home.xml", reason, error, &readFile));
    EXPECT_EQ(reason, notRead);
    EXPECT_EQ(ReadBytes(target), held);
    EXPECT_EQ(std::filesystem::directory_iterator(elsewhere.Path())->path().filename(), "Home.xml")
        << "no temporary file is left";

    Profile again;
    ASSERT_TRUE(ReadProfileFile(again, dir.Prefix() + "Home.xml", result));
    FileIdentity written;
    EXPECT_TRUE(
        WriteProfileFile(copy, dir.Prefix(), "Home.xml", reason, error, &result.file, &written))
        << reason;
    EXPECT_EQ(ReadBytes(target), ProfileFileText(copy));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.Prefix() + "Home.xml"));
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(written.device, status.st_dev);
    EXPECT_EQ(written.inode, status.st_ino);
    EXPECT_FALSE(SameFile(written, result.file)) << "a new file took the old one's place";
}

// ---- File names -------------------------------------------------------------------------

TEST(ProfileFileName, OrdinaryNamesKeepTheirName) {
    EXPECT_EQ(ProfileFileName("Home"), "Home.xml");
    EXPECT_EQ(ProfileFileName(""), ".xml");
    EXPECT_EQ(ProfileFileName("."), "..xml");
    EXPECT_EQ(ProfileFileName(".."), "...xml");
    EXPECT_EQ(ProfileFileName("a b~c"), "a b~c.xml");
    EXPECT_EQ(ProfileFileName(std::string(251, 'x')), std::string(251, 'x') + ".xml");
}

TEST(ProfileFileName, UnsafeNamesMapToOneDistinctFileNameEach) {
    const std::vector<std::string> names = {"../evil",
                                            "a/b",
                                            "/",
                                            std::string("nul\0byte", 8),
                                            "%61",
                                            "a%2Fb",
                                            "%a%2Fb",
                                            std::string(252, 'x'),
                                            std::string(300, 'x'),
                                            std::string(300, 'x') + "y",
                                            std::string(200, '/') + "~"};
    std::vector<std::string> files;
    for (const std::string& name : names) {
        const std::string file = ProfileFileName(name);
        SCOPED_TRACE(file);
        EXPECT_EQ(file, ProfileFileName(name)) << "the same file every time";
        EXPECT_EQ(file.find('/'), std::string::npos);
        EXPECT_EQ(file.find('\0'), std::string::npos);
        EXPECT_LE(file.size(), 255u);
        EXPECT_EQ(file.substr(file.size() - 4), ".xml");
        files.push_back(file);
    }
    files.push_back(ProfileFileName("a"));
    files.push_back(ProfileFileName("a%2Fb.xml"));
    std::sort(files.begin(), files.end());
    EXPECT_EQ(std::adjacent_find(files.begin(), files.end()), files.end());
}

} // namespace
