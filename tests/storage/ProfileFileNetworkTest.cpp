#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "storage/ProfileFile.h"
#include "storage/ProfileStore.h"
#include "tests/storage/TempDirectory.h"

namespace {

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string Fixture(const std::string& name) {
    return std::string(RATEWICK_FIXTURES) + "/" + name;
}

// network_hotspot.xml with its network line replaced by `line` (nothing: the line goes).
std::string HotspotWith(const std::string& line) {
    std::string text = ReadBytes(Fixture("network_hotspot.xml"));
    const std::size_t from = text.find("\t\t<network>");
    const std::size_t to = text.find('\n', from) + 1;
    text.replace(from, to - from, line.empty() ? "" : "\t\t" + line + "\r\n");
    return text;
}

// ---- Files without a network binding ---------------------------------------------------

TEST(ProfileFileNetwork, FilesWithoutTheElementReadUnboundAndWriteBackByteForByte) {
    for (const char* name : {"office.xml", "dual_stack.xml", "plan_month.xml", "plan_days.xml"}) {
        const std::string original = ReadBytes(Fixture(name));
        ASSERT_EQ(original.find("<network"), std::string::npos) << name;
        Profile profile;
        ProfileReadResult result;
        ASSERT_TRUE(ReadProfileFile(profile, Fixture(name), result)) << name;
        EXPECT_TRUE(result.read) << name << ": " << result.problem;
        EXPECT_FALSE(profile.BoundToNetwork()) << name;
        EXPECT_EQ(ProfileFileText(profile), original) << name;
        EXPECT_EQ(ProfileFileText(CopyOfProfile(profile)), original) << name;
    }
}

// ---- Files with one ----------------------------------------------------------------------

struct BoundCase {
    const char* ip;
    const char* network;
    bool allAddresses; // what BoundToAllAddresses says with the binding
};

std::ostream& operator<<(std::ostream& out, const BoundCase& c) {
    return out << '"' << c.ip << "\" + " << c.network;
}

class ProfileFileNetworkBound : public testing::TestWithParam<BoundCase> {};

// Each case is the fixture with its address and network lines replaced; the profile reads bound
// to the network whatever the address says, and the file comes back byte for byte, from memory
// and through the disk.
TEST_P(ProfileFileNetworkBound, ReadsBoundAndRoundTrips) {
    const BoundCase& c = GetParam();
    std::string text = HotspotWith(std::string("<network>") + c.network + "</network>");
    text.replace(text.find("<ip></ip>"), 9, std::string("<ip>") + c.ip + "</ip>");
    Profile profile;
    ProfileReadResult result;
    ASSERT_TRUE(ReadProfileData(profile, text, "bound.xml", result));
    ASSERT_TRUE(result.read) << result.problem;
    EXPECT_TRUE(profile.BoundToNetwork());
    EXPECT_EQ(profile.network, c.network);
    EXPECT_EQ(profile.ip, c.ip);
    EXPECT_EQ(profile.BoundToAllAddresses(), c.allAddresses);
    ASSERT_TRUE(profile.plan.has_value());
    EXPECT_EQ(ProfileFileText(profile), text);

    TempDirectory dir;
    ASSERT_TRUE(WriteProfileFile(profile, dir.Prefix()));
    EXPECT_EQ(ReadBytes(dir.Prefix() + "Hotspot.xml"), text);
    Profile back;
    ASSERT_TRUE(ReadProfileFile(back, dir.Prefix() + "Hotspot.xml"));
    EXPECT_EQ(back.network, c.network);
}

INSTANTIATE_TEST_SUITE_P(
    Bindings, ProfileFileNetworkBound,
    testing::Values(BoundCase{"", "nm/5b0c3e2a-8f1d-4c6e-9a7b-2d4f6e8a0c1b", false},
                    BoundCase{"", "gateway/wlan0/a4:5e:60:12:34:56", false},
                    BoundCase{"", "link/wwan0", false},
                    // An address kept from before the binding stays in the file; "*" no
                    // longer means every address.
                    BoundCase{"192.168.43.7", "nm/5b0c3e2a", false},
                    BoundCase{"*", "gateway/enp3s0/00:11:22:33:44:55", false}));

TEST(ProfileFileNetwork, BindingMadeInMemoryIsWrittenRightAfterTheAddress) {
    Profile profile;
    ASSERT_TRUE(ReadProfileFile(profile, Fixture("office.xml")));
    profile.network = "gateway/wlan0/a4:5e:60:12:34:56";
    const std::string text = ProfileFileText(profile);
    EXPECT_NE(text.find("\t\t<ip>192.168.1.10</ip>\r\n"
                        "\t\t<network>gateway/wlan0/a4:5e:60:12:34:56</network>\r\n"
                        "\t\t<ipFilter>"),
              std::string::npos)
        << text;
    // Taking the binding away gives the file as it was.
    profile.network.clear();
    EXPECT_EQ(ProfileFileText(profile), ReadBytes(Fixture("office.xml")));
}

// ---- Bindings this build cannot follow ---------------------------------------------------

// A binding that does not read makes the file a load problem: the store leaves it as it is
// (nothing in it is lost to a save), and the reason names the binding.
TEST(ProfileFileNetwork, UnknownOrBadBindingIsALoadProblemAndTheFileStays) {
    const std::string lines[] = {
        "<network></network>",
        "<network>wifi/Home</network>",              // a kind of network this build does not know
        "<network>nm/</network>",                    // no id after the kind
        "<network>nm/has space</network>",           //
        "<network>gateway/wlan0/a4&#9;5e</network>", // a tab
        "<network>nm/&#x7f;</network>",
        "<network>" + std::string(300, 'x') + "</network>",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        const std::string text = HotspotWith(line);
        Profile profile;
        ProfileReadResult result;
        ReadProfileData(profile, text, "bad.xml", result);
        EXPECT_FALSE(result.read);
        EXPECT_NE(result.problem.find("network"), std::string::npos) << result.problem;
        EXPECT_LT(result.problem.size(), 200u) << result.problem;
        EXPECT_EQ(result.problem.find('\t'), std::string::npos) << result.problem;

        TempDirectory dir;
        WriteBytes(dir.Prefix() + "Hotspot.xml", text);
        ProfileStore store;
        store.LoadProfiles("10.0.0.1 ", dir.Prefix());
        ASSERT_EQ(store.LoadProblems().size(), 1u);
        EXPECT_EQ(store.LoadProblems()[0].path, dir.Prefix() + "Hotspot.xml");
        EXPECT_EQ(store.LoadProblems()[0].reason, result.problem);
        EXPECT_TRUE(store.SaveProfiles(dir.Prefix()).empty());
        EXPECT_EQ(ReadBytes(dir.Prefix() + "Hotspot.xml"), text);
    }
}

} // namespace
