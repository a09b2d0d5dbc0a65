/*
 * Checks the storage model of a profile: its list of IP filters, its list of port filters, and the
 * bytes it counts per local day. Most filter tests are tables of texts or ports run through one
 * body, which compares the plain checks and readers with what the Add calls then store, and
 * confirms that a refused entry leaves the list as it was. The day tests replace the clock that
 * DayClock reads with a settable one and fix the time zone, so a test must set the time before it
 * adds bytes. They then look up the cell by year, month index and day index, and sum the whole
 * year to show that nothing was filed elsewhere.
 */
#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/DayClock.h"
#include "storage/Ipv6Prefix.h"
#include "storage/LocalNetworks.h"
#include "storage/Profile.h"
#include "tests/storage/TestClock.h"

namespace {

using Octets = std::array<std::int16_t, 4>;

// ---- IP patterns -------------------------------------------------------------------------

struct PatternCase {
    const char* text;
    bool valid;
};

void PrintTo(const PatternCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class IpPatternTest : public testing::TestWithParam<PatternCase> {};

// The check and the adder must give the same verdict on each text, so a caller can test a text
// first and rely on the add succeeding, as long as the text is not in the list yet.
TEST_P(IpPatternTest, IsIpPatternAndAddIpFilterAgree) {
    const PatternCase& c = GetParam();
    EXPECT_EQ(Profile::IsIpPattern(c.text), c.valid);

    Profile profile;
    ASSERT_TRUE(profile.AddIpFilter("9.9.9.9", true));
    EXPECT_EQ(profile.AddIpFilter(c.text, true), c.valid);
    if (c.valid) {
        // ASSERT rather than EXPECT, since the next check indexes the second element and must not
        // run on a shorter list.
        ASSERT_EQ(profile.ipFilters.size(), 2u);
        // Stored as given: runs of dots and leading zeros included.
        EXPECT_EQ(profile.ipFilters[1].text, c.text);
    } else {
        ASSERT_EQ(profile.ipFilters.size(), 1u);
        EXPECT_EQ(profile.ipFilters[0].text, "9.9.9.9");
    }
}

// Dots only separate fields and empty fields are skipped, so "1..2.3.4" has four fields and passes
// while "...." has none and fails. A field is a lone star or one to three digits worth at most
// 255: "001" passes, but "0001" is refused for its length although its value is 1.
INSTANTIATE_TEST_SUITE_P(
    Patterns, IpPatternTest,
    testing::Values(PatternCase{"*.*.*.*", true}, PatternCase{"10.0.*.*", true},
                    PatternCase{"255.255.255.255", true}, PatternCase{"0.0.0.0", true},
                    PatternCase{"1..2.3.4", true}, PatternCase{".1.2.3.4.", true},
                    PatternCase{"...1...2.3.4....", true}, PatternCase{"001.02.3.4", true},
                    PatternCase{"1.2.3", false}, PatternCase{"1.2.3.4.5", false},
                    PatternCase{"256.1.1.1", false}, PatternCase{"1.1.1.999", false},
                    PatternCase{"1234.1.1.1", false}, PatternCase{"0001.1.1.1", false},
                    PatternCase{" 1.2.3.4", false}, PatternCase{"1.2.3.4 ", false},
                    PatternCase{"-1.2.3.4", false}, PatternCase{"+1.2.3.4", false},
                    PatternCase{"**.1.1.1", false}, PatternCase{"1.2.3.*4", false},
                    PatternCase{"1.2.3.a", false}, PatternCase{"1,2.3.4", false},
                    PatternCase{"....", false}, PatternCase{".", false}, PatternCase{"", false}));

// The parser is more lenient than the check above, so these rows include texts that IsIpPattern
// refuses, such as "1.2.3.4.5". A true result therefore means that four fields were found, not
// that the pattern is valid.
struct ParseCase {
    const char* text;
    bool parsed;
    Octets octets; // expected, starting from {7, 7, 7, 7}
};

void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class ParseIpPatternTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseIpPatternTest, ReadsFirstFourFields) {
    const ParseCase& c = GetParam();
    // Seven marks an octet the parser never wrote. "1.2.3" must give {1, 2, 3, 7}, which shows
    // that fields are stored as they are read and that a failed parse can leave the output partly
    // changed.
    Octets octets{7, 7, 7, 7};
    EXPECT_EQ(Profile::ParseIpPattern(c.text, octets), c.parsed);
    EXPECT_EQ(octets, c.octets);
}

// A field that is exactly "*" becomes -1, the wildcard value, while "**" and "*1" are read as
// numbers and give 0. For the 16-bit row, 70000 - 65536 = 4464.
INSTANTIATE_TEST_SUITE_P(
    Patterns, ParseIpPatternTest,
    testing::Values(
        ParseCase{"*.*.*.*", true, {-1, -1, -1, -1}}, ParseCase{"10.0.*.*", true, {10, 0, -1, -1}},
        ParseCase{"1..2.3.4", true, {1, 2, 3, 4}}, ParseCase{".1.2.3.4.", true, {1, 2, 3, 4}},
        ParseCase{"010.001.0.255", true, {10, 1, 0, 255}},
        // Fields after the fourth are ignored.
        ParseCase{"1.2.3.4.5", true, {1, 2, 3, 4}},
        // Read as atoi does: blanks, a sign, digits up to the first other character.
        ParseCase{" 12.+3.-4.7x", true, {12, 3, -4, 7}}, ParseCase{"x.**.*1.-", true, {0, 0, 0, 0}},
        // Kept in 16 bits.
        ParseCase{"70000.1.1.1", true, {4464, 1, 1, 1}},
        // Too few fields: false, and the octets not reached keep their values.
        ParseCase{"1.2.3", false, {1, 2, 3, 7}}, ParseCase{"", false, {7, 7, 7, 7}},
        ParseCase{"...", false, {7, 7, 7, 7}}));

TEST(IpFilterList, KeepsOneEntryPerExactText) {
    Profile profile;
    EXPECT_TRUE(profile.AddIpFilter("01.2.3.4", true));
    EXPECT_TRUE(profile.AddIpFilter("1.2.3.4", true));
    EXPECT_FALSE(profile.AddIpFilter("1.2.3.4", true));
    // A different include flag does not make a new entry, so one pattern can't be both included
    // and excluded in the same list.
    EXPECT_FALSE(profile.AddIpFilter("1.2.3.4", false));
    EXPECT_TRUE(profile.AddIpFilter("1..2.3.4", false));
    ASSERT_EQ(profile.ipFilters.size(), 3u);
    EXPECT_EQ(profile.ipFilters[0].octets, (Octets{1, 2, 3, 4}));
    EXPECT_EQ(profile.ipFilters[1].octets, (Octets{1, 2, 3, 4}));
    EXPECT_FALSE(profile.ipFilters[2].include);

    // Removal compares texts, not numbers, and keeps the order of the rest.
    EXPECT_TRUE(profile.RemoveIpFilter("1.2.3.4"));
    EXPECT_FALSE(profile.RemoveIpFilter("1.2.3.4"));
    ASSERT_EQ(profile.ipFilters.size(), 2u);
    EXPECT_EQ(profile.IpFilterText(0), "01.2.3.4");
    EXPECT_EQ(profile.IpFilterText(1), "1..2.3.4");
    // Two entries are left, so index 2 is just past the end. The accessor answers with an empty
    // string there instead of failing.
    EXPECT_EQ(profile.IpFilterText(2), "");
    EXPECT_FALSE(profile.RemoveIpFilter("1.2.3.4."));
    EXPECT_TRUE(profile.RemoveIpFilter("01.2.3.4"));
    EXPECT_EQ(profile.IpFilterText(0), "1..2.3.4");
}

// ---- Entries that leave far ends out -------------------------------------------------------

TEST(NegatedIpFilter, TypedNegationIsKeptApartFromThePattern) {
    // The "!" in the text and the flag beside it are two ways to exclude, and either one is
    // enough. The stored pattern never carries the sign; it lives in the include flag.
    struct Case {
        const char* typed;
        bool include; // as passed beside the text
        bool added;
        const char* pattern;
        bool expectInclude;
    };
    // Just one "!" is taken off, and what remains must be a valid entry by itself. "!!192.168.*.*"
    // leaves "!192.168.*.*" and "! 192.168.*.*" leaves a leading blank, so both are refused.
    const Case cases[] = {
        {"!192.168.*.*", true, true, "192.168.*.*", false},
        {"!192.168.*.*", false, true, "192.168.*.*", false},
        {"192.168.*.*", false, true, "192.168.*.*", false},
        {"!fe80::/10", true, true, "fe80::/10", false},
        {"!*.*.*.*", true, true, "*.*.*.*", false},
        {"!..1.2.3.4", true, true, "..1.2.3.4", false},
        {"!!192.168.*.*", true, false, "", false},
        {"! 192.168.*.*", true, false, "", false},
        {"!", true, false, "", false},
        {"192.168.*.*!", true, false, "", false},
        {"!fe80::/129", true, false, "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Profile::IsIpFilterText(c.typed), c.added) << c.typed;
        Profile profile;
        ASSERT_EQ(profile.AddIpFilter(c.typed, c.include), c.added) << c.typed;
        // A refused row ends here, because front() on an empty list is undefined.
        if (!c.added) {
            EXPECT_TRUE(profile.ipFilters.empty());
            continue;
        }
        const IpFilter& entry = profile.ipFilters.front();
        EXPECT_EQ(entry.text, c.pattern) << c.typed;
        EXPECT_EQ(entry.include, c.expectInclude) << c.typed;
        // Each accepted row ends up excluded, so Typed() must put the "!" back even where the user
        // typed none, as in "192.168.*.*" passed with false.
        EXPECT_EQ(entry.Typed(), std::string("!") + c.pattern) << c.typed;
        // The pattern is read as without "!": octets or prefix alike.
        IpFilter plain;
        // Reads the bare pattern into a separate entry as the reference, so the sign can be shown
        // to have no effect on how the address is parsed.
        ASSERT_TRUE(Profile::ReadIpFilterText(c.pattern, plain));
        EXPECT_EQ(entry.octets, plain.octets);
        EXPECT_EQ(entry.isIpv6, plain.isIpv6);
        EXPECT_EQ(entry.ipv6.address, plain.ipv6.address);
    }
}

// Duplicates are compared by pattern without the sign. Once "!10.*.*.*" is stored, "10.*.*.*" is
// refused too, so changing the sign of an entry means removing it first.
TEST(NegatedIpFilter, OnePatternOnceWhateverItsSign) {
    Profile profile;
    ASSERT_TRUE(profile.AddIpFilter("!10.*.*.*", true));
    EXPECT_FALSE(profile.AddIpFilter("10.*.*.*", true));
    EXPECT_FALSE(profile.AddIpFilter("!10.*.*.*", true));
    ASSERT_TRUE(profile.AddIpFilter("fd00::/8", true));
    EXPECT_FALSE(profile.AddIpFilter("!fd00::/8", true));
    EXPECT_EQ(profile.ipFilters.size(), 2u);
    // Removal takes the entry as typed or its pattern alone.
    EXPECT_TRUE(profile.RemoveIpFilter("!10.*.*.*"));
    EXPECT_TRUE(profile.RemoveIpFilter("fd00::/8"));
    EXPECT_TRUE(profile.ipFilters.empty());
}

TEST(NegatedPortFilter, ReadsAsTypedOrAsTheFileHoldsIt) {
    struct Case {
        const char* typed;
        bool read;
        bool include;
        long port;
    };
    // Without "!" the number is read leniently: "080x" gives 80, and "" or "x" gives 0. After "!"
    // a digit must follow at once, so "!x" and "! 53" are refused instead of turning into an
    // exclusion of port 0. Blanks before the sign are allowed.
    const Case cases[] = {
        {"!53", true, false, 53},
        {"53", true, true, 53},
        {"!0", true, false, 0},
        {"0", true, true, 0},
        {"!65535", true, false, 65535},
        {"080x", true, true, 80},
        {" !53", true, false, 53},
        {"", true, true, 0},
        {"x", true, true, 0},
        {"!", false, false, 0},
        {"!x", false, false, 0},
        {"! 53", false, false, 0},
        {"!-53", false, false, 0},
        {"!!53", false, false, 0},
        {"!65536", false, false, 65536},
        {"-1", false, true, -1},
    };
    for (const Case& c : cases) {
        // Both outputs start with values the row does not expect, the opposite flag and -7, so a
        // reader that returned true without writing them would fail the checks below.
        bool include = !c.include;
        long port = -7;
        EXPECT_EQ(Profile::ReadPortFilterText(c.typed, include, port), c.read) << c.typed;
        // For refused texts the outputs are left unchecked, so the include and port columns of
        // those rows carry no promise.
        if (c.read) {
            EXPECT_EQ(include, c.include) << c.typed;
            EXPECT_EQ(port, c.port) << c.typed;
            // An accepted port lies between 0 and 65535, so the cast loses nothing. Typed() gives
            // the normal form and not the input: "080x" comes back as "80" and " !53" as "!53".
            EXPECT_EQ((PortFilter{include, static_cast<std::uint16_t>(port)}.Typed()),
                      (include ? "" : "!") + std::to_string(port));
        }
    }
}

TEST(LocalNetworksList, EntriesAreNegatedAndPutInFrontOnce) {
    const std::vector<std::string> entries = LocalNetworks::Entries();
    // 10/8, 172.16/12, 192.168/16, 169.254/16, 224/4, the broadcast address and three IPv6
    // prefixes: one entry per range.
    EXPECT_EQ(entries.size(), 9u);
    // Each built-in entry must read as valid filter text and carry its own "!", so that it
    // excludes its range when it is added like a typed one.
    for (const std::string& entry : entries) {
        IpFilter read;
        ASSERT_TRUE(Profile::ReadIpFilterText(entry, read)) << entry;
        EXPECT_FALSE(read.include) << entry;
    }

    Profile profile;
    ASSERT_TRUE(profile.AddIpFilter("192.168.1.1", true));
    ASSERT_TRUE(profile.AddIpFilter("10.0.0.0/8", true)); // the user's own: kept as it is
    ASSERT_TRUE(profile.AddIpFilter("*.*.*.*", true));
    EXPECT_EQ(LocalNetworks::PutInFront(profile), entries.size() - 1);
    ASSERT_EQ(profile.ipFilters.size(), entries.size() + 2);
    EXPECT_EQ(profile.ipFilters[0].Typed(), "!172.16.0.0/12");
    // The 8 added entries fill indexes 0 to 7, so entries.size() - 2 is the last of them. The
    // user's three follow from index 8 on in their old order.
    EXPECT_EQ(profile.ipFilters[entries.size() - 2].Typed(), "!ff00::/8");
    EXPECT_EQ(profile.ipFilters[entries.size() - 1].Typed(), "192.168.1.1");
    EXPECT_EQ(profile.ipFilters[entries.size()].Typed(), "10.0.0.0/8");
    EXPECT_EQ(profile.ipFilters[entries.size() + 1].Typed(), "*.*.*.*");
    // Again: nothing more.
    EXPECT_EQ(LocalNetworks::PutInFront(profile), 0u);
    // A repeated call must not grow the list, so callers may run it again on a profile that
    // already has these entries.
    EXPECT_EQ(profile.ipFilters.size(), entries.size() + 2);
}

// ---- IPv6 filter entries -----------------------------------------------------------------

struct Ipv6Case {
    const char* text;
    bool valid;
    // Refused rows hold 0 here, which is not compared. A real length of 0 does occur, in "::/0",
    // so 0 must not be taken to mean invalid.
    int length; // prefix length in bits when valid
};

void PrintTo(const Ipv6Case& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class Ipv6FilterTextTest : public testing::TestWithParam<Ipv6Case> {};

// An IP filter entry is an IPv4 pattern or an IPv6 address or prefix; anything else is refused
// and leaves the list as it was.
TEST_P(Ipv6FilterTextTest, AcceptsAddressesAndPrefixesOnly) {
    const Ipv6Case& c = GetParam();
    // IsIpPattern knows the dotted IPv4 form alone, so it must say no to valid IPv6 texts as well.
    // Code that wants to know whether a text can be added has to ask IsIpFilterText.
    EXPECT_FALSE(Profile::IsIpPattern(c.text));
    EXPECT_EQ(Profile::IsIpFilterText(c.text), c.valid);

    Profile profile;
    ASSERT_TRUE(profile.AddIpFilter("*.*.*.*", true));
    // None of these texts has a "!", so the false flag is what must make the stored entry an
    // exclusion.
    EXPECT_EQ(profile.AddIpFilter(c.text, false), c.valid);
    ASSERT_EQ(profile.ipFilters.size(), c.valid ? 2u : 1u);
    EXPECT_FALSE(profile.ipFilters[0].isIpv6);
    if (c.valid) {
        EXPECT_EQ(profile.ipFilters[1].text, c.text);
        EXPECT_TRUE(profile.ipFilters[1].isIpv6);
        EXPECT_FALSE(profile.ipFilters[1].include);
        EXPECT_EQ(profile.ipFilters[1].ipv6.length, c.length);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Ipv6FilterTextTest,
    testing::Values(Ipv6Case{"2001:db8::/32", true, 32}, Ipv6Case{"fd00:0:0:1::/64", true, 64},
                    Ipv6Case{"fe80::/10", true, 10}, Ipv6Case{"2001:db8::1", true, 128},
                    Ipv6Case{"::/0", true, 0}, Ipv6Case{"::1/128", true, 128},
                    Ipv6Case{"2001:DB8::/032", true, 32}, Ipv6Case{"::ffff:10.0.0.1", true, 128},
                    Ipv6Case{"1:2:3:4:5:6:7:8", true, 128}, Ipv6Case{"2001:db8::/129", false, 0},
                    Ipv6Case{"2001:db8::/", false, 0}, Ipv6Case{"2001:db8::/1000", false, 0},
                    Ipv6Case{"2001:db8::/-1", false, 0}, Ipv6Case{"2001:db8::/ 32", false, 0},
                    Ipv6Case{" 2001:db8::", false, 0}, Ipv6Case{"2001:db8::/32/32", false, 0},
                    Ipv6Case{"2001:db8:::1", false, 0}, Ipv6Case{"1:2:3:4:5:6:7:8:9", false, 0},
                    Ipv6Case{"fe80::1%eth0", false, 0}, Ipv6Case{"2001:db8::g", false, 0},
                    Ipv6Case{"/64", false, 0}, Ipv6Case{":", false, 0},
                    Ipv6Case{"1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16", false, 0},
                    Ipv6Case{"0000000000000000000000000000000000000000000000000::", false, 0}));

struct Ipv4PrefixCase {
    const char* text;
    bool valid;
    std::uint32_t address; // with the bits past the length cleared
    int length;
};

void PrintTo(const Ipv4PrefixCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class Ipv4PrefixTextTest : public testing::TestWithParam<Ipv4PrefixCase> {};

// "a.b.c.d/n" is an IP filter entry of its own, kept as typed; near misses are refused and
// leave the list as it was.
TEST_P(Ipv4PrefixTextTest, AcceptsDottedQuadAndLengthOnly) {
    const Ipv4PrefixCase& c = GetParam();
    // A slash form is never a pattern, even when it is a valid entry. The two IPv4 kinds are told
    // apart by isIpv4Prefix.
    EXPECT_FALSE(Profile::IsIpPattern(c.text));
    EXPECT_EQ(Profile::IsIpFilterText(c.text), c.valid);
    Profile profile;
    EXPECT_EQ(profile.AddIpFilter(std::string("!") + c.text, true), c.valid);
    ASSERT_EQ(profile.ipFilters.size(), c.valid ? 1u : 0u);
    if (c.valid) {
        const IpFilter& entry = profile.ipFilters.front();
        EXPECT_EQ(entry.Typed(), std::string("!") + c.text);
        EXPECT_TRUE(entry.isIpv4Prefix);
        EXPECT_FALSE(entry.isIpv6);
        EXPECT_EQ(entry.ipv4.address, c.address);
        EXPECT_EQ(entry.ipv4.length, c.length);
    }
}

// The address part is stricter than a pattern: "10..0.0.0/8" is refused although "1..2.3.4" passes
// as a pattern, and stars are not allowed. The length may have a leading zero, as in "/08", but
// "/0008" is too long. With "/0" every bit is cleared, so the address becomes 0.
INSTANTIATE_TEST_SUITE_P(Texts, Ipv4PrefixTextTest,
                         testing::Values(Ipv4PrefixCase{"100.64.0.0/10", true, 0x64400000u, 10},
                                         Ipv4PrefixCase{"10.0.0.1/8", true, 0x0A000000u, 8},
                                         Ipv4PrefixCase{"203.0.113.7/32", true, 0xCB007107u, 32},
                                         Ipv4PrefixCase{"255.255.255.255/0", true, 0, 0},
                                         Ipv4PrefixCase{"010.0.0.0/08", true, 0x0A000000u, 8},
                                         Ipv4PrefixCase{"10.0.0.0/33", false, 0, 0},
                                         Ipv4PrefixCase{"10.0.0.256/8", false, 0, 0},
                                         Ipv4PrefixCase{"10.0.0/8", false, 0, 0},
                                         Ipv4PrefixCase{"10.0.0.0.0/8", false, 0, 0},
                                         Ipv4PrefixCase{"10..0.0.0/8", false, 0, 0},
                                         Ipv4PrefixCase{"10.*.0.0/8", false, 0, 0},
                                         Ipv4PrefixCase{"10.0.0.0/", false, 0, 0},
                                         Ipv4PrefixCase{"10.0.0.0/8/8", false, 0, 0},
                                         Ipv4PrefixCase{"10.0.0.0/ 8", false, 0, 0},
                                         Ipv4PrefixCase{"10.0.0.0/0008", false, 0, 0},
                                         Ipv4PrefixCase{"/8", false, 0, 0}));

struct ContainsCase {
    const char* prefix;
    const char* address;
    bool contained;
};

void PrintTo(const ContainsCase& c, std::ostream* out) {
    *out << c.prefix << " holds " << c.address;
}

class Ipv6PrefixContainsTest : public testing::TestWithParam<ContainsCase> {};

TEST_P(Ipv6PrefixContainsTest, ComparesTheFirstLengthBits) {
    const ContainsCase& c = GetParam();
    Ipv6Prefix prefix;
    // The address to look up is parsed with the same type for convenience. Its own length is
    // ignored and just its bytes are handed to Contains.
    Ipv6Prefix address;
    ASSERT_TRUE(Ipv6Prefix::Parse(c.prefix, prefix));
    ASSERT_TRUE(Ipv6Prefix::Parse(c.address, address));
    EXPECT_EQ(prefix.Contains(address.address.data()), c.contained);
}

// The /10 rows test a length that ends inside a byte: after fe, the top two bits of the next byte
// count. 0x80 and 0xbf both begin with 10 and match, while 0xc0 begins with 11 and does not. With
// "::/0" no bit is compared, so any address is held.
INSTANTIATE_TEST_SUITE_P(Prefixes, Ipv6PrefixContainsTest,
                         testing::Values(ContainsCase{"2001:db8::/32", "2001:db8:ffff::1", true},
                                         ContainsCase{"2001:db8::/32", "2001:db9::1", false},
                                         ContainsCase{"fe80::/10", "febf::1", true},
                                         ContainsCase{"fe80::/10", "fec0::1", false},
                                         ContainsCase{"fd00:0:0:1::/64", "fd00:0:0:1:a:b:c:d",
                                                      true},
                                         ContainsCase{"fd00:0:0:1::/64", "fd00:0:0:2::1", false},
                                         ContainsCase{"2001:db8::1", "2001:db8::1", true},
                                         ContainsCase{"2001:db8::1", "2001:db8::2", false},
                                         // Host bits past the length do not narrow the prefix.
                                         ContainsCase{"2001:db8::1/32", "2001:db8:1::", true},
                                         ContainsCase{"::/0", "ffff::ffff", true},
                                         ContainsCase{"8000::/1", "7fff::", false}));

// ---- Port filters ------------------------------------------------------------------------

struct PortCase {
    // A long, so that values outside the port range reach AddPortFilter unchanged and are refused
    // there instead of being cut on the way.
    long port;
    bool added;
};

class PortFilterTest : public testing::TestWithParam<PortCase> {};

TEST_P(PortFilterTest, AcceptsZeroToMaxOnce) {
    const PortCase& c = GetParam();
    Profile profile;
    // Port 8080 is there first, so the plain 8080 row is refused as a duplicate, and so would be
    // an out-of-range value if it were narrowed before the range check: 65536 + 8080 = 73616
    // becomes 8080 in 16 bits.
    ASSERT_TRUE(profile.AddPortFilter(true, 8080));
    EXPECT_EQ(profile.AddPortFilter(false, c.port), c.added);
    ASSERT_EQ(profile.portFilters.size(), c.added ? 2u : 1u);
    if (c.added) {
        EXPECT_EQ(profile.portFilters[1].port, c.port);
        EXPECT_FALSE(profile.portFilters[1].include);
        // A repeat is refused whatever its include.
        EXPECT_FALSE(profile.AddPortFilter(true, c.port));
        EXPECT_EQ(profile.portFilters.size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Ports, PortFilterTest,
                         testing::Values(PortCase{0, true}, PortCase{1, true},
                                         PortCase{65535, true}, PortCase{65536, false},
                                         PortCase{-1, false}, PortCase{8080, false},
                                         // Would be 8080 again if cut to 16 bits.
                                         PortCase{65536 + 8080, false},
                                         PortCase{-65536 + 8080, false}));

TEST(PortFilterList, RemovesFirstMatchKeepingOrder) {
    Profile profile;
    // Port 0 is an ordinary entry with its own place in the list, not a mark for "no port".
    for (long port : {80L, 443L, 0L, 22L}) {
        ASSERT_TRUE(profile.AddPortFilter(true, port));
    }
    EXPECT_TRUE(profile.RemovePortFilter(443));
    EXPECT_FALSE(profile.RemovePortFilter(443));
    EXPECT_FALSE(profile.RemovePortFilter(8080));
    ASSERT_EQ(profile.portFilters.size(), 3u);
    EXPECT_EQ(profile.portFilters[0].port, 80);
    EXPECT_EQ(profile.portFilters[1].port, 0);
    EXPECT_EQ(profile.portFilters[2].port, 22);
}

// ---- Day totals --------------------------------------------------------------------------

using TestClock::fixedNow;
using TestClock::FixedNow;
using TestClock::SetZone;
using TestClock::Utc;

// The clock and the zone are state of the whole process, so each test starts from UTC with the
// test clock and gives both back at the end. Otherwise a zone set by one test would move the days
// of the next.
class DayTotalTest : public testing::Test {
  protected:
    void SetUp() override {
        SetZone("UTC");
        // Installing the clock also drops a day already converted. Two tests here use the same
        // instant in different zones, and this keeps the first from deciding the day for the
        // second.
        DayClock::SetForTesting(&FixedNow);
    }
    void TearDown() override {
        DayClock::SetForTesting(nullptr);
        SetZone("UTC");
    }

    // Moves the time without installing the clock again, so the conversion kept for the last
    // second stays in play. A test that changes the zone must also move to another second or call
    // SetForTesting again.
    static void At(std::time_t when) { fixedNow = when; }

    // Searches from the front because years are kept in the order they were first used, not
    // sorted. The result is null for a year without history, and it points into the profile, so
    // fetch it after the last AddDayTotal.
    static const YearHistory* Year(const Profile& profile, int year) {
        for (const YearHistory& history : profile.years) {
            if (history.year == year) {
                return &history;
            }
        }
        return nullptr;
    }

    // Adds both directions over the whole year. Compared with the expected total, it shows that no
    // bytes went to a wrong cell. Exact comparison of doubles is fine here, because small whole
    // numbers have no rounding error.
    static double Sum(const YearHistory& history) {
        double sum = 0.0;
        for (const auto& month : history.cells) {
            for (const YearHistory::Cell& cell : month) {
                sum += cell.down + cell.up;
            }
        }
        return sum;
    }
};

TEST_F(DayTotalTest, AddsBytesToTodaysDownOrUpCell) {
    Profile profile;
    At(Utc(2005, 6, 15));
    profile.AddDayTotal(1500, true);
    ASSERT_EQ(profile.years.size(), 1u);
    // Month and day indexes start at 0, so 15 June is [5][14]. The reference may be kept across
    // the later calls because they fall in the same year and add no element to the list of years.
    const YearHistory::Cell& cell = profile.years[0].cells[5][14];
    EXPECT_EQ(profile.years[0].year, 2005);
    EXPECT_EQ(cell.down, 1500.0);
    EXPECT_EQ(cell.up, 0.0);

    profile.AddDayTotal(40, false);
    profile.AddDayTotal(1500, true);
    EXPECT_EQ(cell.down, 3000.0);
    EXPECT_EQ(cell.up, 40.0);
    EXPECT_EQ(Sum(profile.years[0]), 3040.0);
}

struct DayCase {
    int month; // 1..12
    int day;   // 1..31
    int hour;
    int monthIndex;
    int dayIndex;
};

// DayTotalTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class DayIndexTest : public DayTotalTest, public testing::WithParamInterface<DayCase> {};

TEST_P(DayIndexTest, FilesUnderMonthAndDayIndexes) {
    const DayCase& c = GetParam();
    Profile profile;
    At(Utc(2005, c.month, c.day, c.hour, 59, 59));
    profile.AddDayTotal(100, false);
    ASSERT_EQ(profile.years.size(), 1u);
    EXPECT_EQ(profile.years[0].cells[c.monthIndex][c.dayIndex].up, 100.0);
    EXPECT_EQ(Sum(profile.years[0]), 100.0);
}

INSTANTIATE_TEST_SUITE_P(Days, DayIndexTest,
                         testing::Values(DayCase{1, 1, 0, 0, 0}, DayCase{1, 31, 23, 0, 30},
                                         DayCase{3, 31, 12, 2, 30}, DayCase{12, 1, 0, 11, 0},
                                         DayCase{12, 31, 23, 11, 30}));

TEST_F(DayTotalTest, TurnOfTheYearAppendsAYear) {
    Profile profile;
    At(Utc(2005, 12, 31, 23, 59, 59));
    profile.AddDayTotal(10, true);
    // One second later, yet both the year and the cell change: [11][30] of 2005 gives way to
    // [0][0] of 2006.
    At(Utc(2006, 1, 1, 0, 0, 0));
    profile.AddDayTotal(20, true);
    ASSERT_EQ(profile.years.size(), 2u);
    EXPECT_EQ(profile.years[0].year, 2005);
    EXPECT_EQ(profile.years[0].cells[11][30].down, 10.0);
    EXPECT_EQ(Sum(profile.years[0]), 10.0);
    EXPECT_EQ(profile.years[1].year, 2006);
    EXPECT_EQ(profile.years[1].cells[0][0].down, 20.0);
    EXPECT_EQ(Sum(profile.years[1]), 20.0);

    // Back to an earlier year that has no history: appended after the later ones, not sorted.
    At(Utc(2004, 7, 4));
    profile.AddDayTotal(30, false);
    // And an existing year is found again, wherever it sits.
    At(Utc(2005, 2, 28));
    profile.AddDayTotal(40, false);
    ASSERT_EQ(profile.years.size(), 3u);
    EXPECT_EQ(profile.years[0].year, 2005);
    EXPECT_EQ(profile.years[1].year, 2006);
    EXPECT_EQ(profile.years[2].year, 2004);
    EXPECT_EQ(profile.years[2].cells[6][3].up, 30.0);
    EXPECT_EQ(profile.years[0].cells[1][27].up, 40.0);
    // The 10 from New Year's Eve plus the 40 added now. The total would stay at 10 if the second
    // visit to 2005 had opened another history for that year.
    EXPECT_EQ(Sum(profile.years[0]), 50.0);
}

// The local day is converted once per second and thread; the next second must never reuse it.
struct SecondTurnCase {
    // Also used as the suffix of the test's name, so it must be unique in the table and made of
    // letters and digits.
    const char* name;
    std::time_t last; // the last second of a day, local time
    int lastYear;     // where it is filed
    int lastMonthIndex;
    int lastDayIndex;
    int nextYear; // where the very next second is filed
    int nextMonthIndex;
    int nextDayIndex;
};

void PrintTo(const SecondTurnCase& c, std::ostream* out) {
    *out << c.name;
}

class SecondTurnTest : public DayTotalTest, public testing::WithParamInterface<SecondTurnCase> {};

TEST_P(SecondTurnTest, EachSecondIsFiledUnderItsOwnDay) {
    const SecondTurnCase& c = GetParam();
    Profile profile;
    // Several packets in the last second, then in the first second of the next day, then back:
    // every one lands in the day of its own second.
    At(c.last);
    // The amounts 1, 2, 4 and 10, 20, 40 add up differently in every combination, so a wrong total
    // tells which packet went astray. The last second counts as down and the next one as up.
    profile.AddDayTotal(1, true);
    profile.AddDayTotal(2, true);
    At(c.last + 1);
    profile.AddDayTotal(10, false);
    profile.AddDayTotal(20, false);
    // Time steps backwards here. A kept day may be reused only for exactly the same second, so a
    // test for "not newer" would file these 4 bytes under the next day.
    At(c.last);
    profile.AddDayTotal(4, true);
    At(c.last + 1);
    profile.AddDayTotal(40, false);

    // Looked up after all the adds, because the first packet of a new year appends to the list and
    // could invalidate an earlier pointer.
    const YearHistory* before = Year(profile, c.lastYear);
    const YearHistory* after = Year(profile, c.nextYear);
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(before->cells[c.lastMonthIndex][c.lastDayIndex].down, 7.0);
    EXPECT_EQ(after->cells[c.nextMonthIndex][c.nextDayIndex].up, 70.0);
    // In two of the three cases both days lie in the same year, and its sum must be counted once.
    // Either way the total is 7 + 70 = 77.
    EXPECT_EQ(Sum(*before) + (before == after ? 0.0 : Sum(*after)), 77.0);
}

// The fixture runs in UTC, so these UTC instants are also the last local seconds of their days.
// 2005 is not a leap year, so 28 February, index [1][27], is followed directly by 1 March, index
// [2][0].
INSTANTIATE_TEST_SUITE_P(
    Midnight, SecondTurnTest,
    testing::Values(
        SecondTurnCase{"MidMonth", Utc(2005, 6, 15, 23, 59, 59), 2005, 5, 14, 2005, 5, 15},
        SecondTurnCase{"EndOfFebruary", Utc(2005, 2, 28, 23, 59, 59), 2005, 1, 27, 2005, 2, 0},
        SecondTurnCase{"NewYear", Utc(2005, 12, 31, 23, 59, 59), 2005, 11, 30, 2006, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DayTotalTest, NewClockOrZoneTakesEffectAtOnce) {
    Profile profile;
    At(Utc(2006, 1, 1, 2));
    profile.AddDayTotal(1, true);
    // The same second five hours west is still the old year once the clock is set again.
    SetZone("EST5");
    // The time has not moved, so this call is what makes the new zone count. With the day kept
    // from the first add, the 2 bytes would join the 1 byte in 2006.
    DayClock::SetForTesting(&FixedNow);
    profile.AddDayTotal(2, true);
    // Both years must exist before the lines below follow the pointers, since Year() returns null
    // for a missing one.
    ASSERT_NE(Year(profile, 2006), nullptr);
    ASSERT_NE(Year(profile, 2005), nullptr);
    EXPECT_EQ(Year(profile, 2006)->cells[0][0].down, 1.0);
    EXPECT_EQ(Year(profile, 2005)->cells[11][30].down, 2.0);
}

TEST_F(DayTotalTest, UsesLocalTimeNotUtc) {
    Profile profile;
    // 02:00 UTC on 1 January 2006 is still 21:00 on 31 December 2005 five hours west.
    SetZone("EST5");
    At(Utc(2006, 1, 1, 2));
    profile.AddDayTotal(1500, true);
    // And 22:00 UTC on 31 December is already New Year's Day three hours east.
    SetZone("XYZ-3");
    At(Utc(2006, 12, 31, 22));
    profile.AddDayTotal(700, false);
    // No history for 2006 may appear, although both instants lie in 2006 by UTC.
    ASSERT_EQ(profile.years.size(), 2u);
    EXPECT_EQ(profile.years[0].year, 2005);
    EXPECT_EQ(profile.years[0].cells[11][30].down, 1500.0);
    EXPECT_EQ(profile.years[1].year, 2007);
    EXPECT_EQ(profile.years[1].cells[0][0].up, 700.0);
}

TEST_F(DayTotalTest, CopyIsIndependent) {
    Profile original;
    original.SetName("Work");
    original.SetIp("10.0.0.1");
    ASSERT_TRUE(original.AddIpFilter("10.*.*.*", true));
    ASSERT_TRUE(original.AddPortFilter(true, 80));
    At(Utc(2005, 6, 15));
    original.AddDayTotal(100, true);

    // Taken once names, filters and totals are filled in, so each kind of content takes part. The
    // copy then adds to a cell, adds a port and removes a pattern, and none of this may show in
    // the original.
    Profile copy = original;
    copy.AddDayTotal(50, true);
    ASSERT_TRUE(copy.AddPortFilter(true, 443));
    ASSERT_TRUE(copy.RemoveIpFilter("10.*.*.*"));

    EXPECT_EQ(original.Name(), "Work");
    EXPECT_EQ(original.Ip(), "10.0.0.1");
    EXPECT_EQ(original.years[0].cells[5][14].down, 100.0);
    // The copy starts from the 100 bytes it took over and adds its own 50, while the original's
    // cell stays at 100.
    EXPECT_EQ(copy.years[0].cells[5][14].down, 150.0);
    EXPECT_EQ(original.ipFilters.size(), 1u);
    EXPECT_EQ(original.portFilters.size(), 1u);
    EXPECT_EQ(copy.Name(), "Work");
}

} // namespace
