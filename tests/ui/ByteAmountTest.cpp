/*
 * Checks the conversion between typed decimal amounts and exact byte counts in both directions.
 * One table drives Parse with a text and a unit and states whether it reads and to how many bytes.
 * A second table drives Format, then feeds the text and unit it produced back into Parse, so the
 * two must agree to the last byte, up to the largest 64-bit value.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "ui/ByteAmount.h"

namespace {

using Unit = ByteAmount::Unit;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct ParseCase {
    const char* text;
    Unit unit;
    // When this is false, bytes is not looked at: the test then expects the output to be left as
    // it was.
    bool reads;
    std::uint64_t bytes;
};

class Parsing : public ::testing::TestWithParam<ParseCase> {};

// Exact decimal reading: whole units, fractions down to one byte, blanks around, and the
// whole 64-bit range; nothing else reads.
TEST_P(Parsing, ReadsExactlyOrRefuses) {
    const ParseCase& c = GetParam();
    // A marker that no row expects as a result. A refused text must leave it in place, so a Parse
    // that returns false but has already stored a partial value fails here.
    std::uint64_t bytes = 12345;
    EXPECT_EQ(ByteAmount::Parse(c.text, c.unit, bytes), c.reads) << c.text;
    EXPECT_EQ(bytes, c.reads ? c.bytes : 12345u) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Parsing,
    ::testing::Values(ParseCase{"50", Unit::GB, true, 50'000'000'000u},
                      ParseCase{"12.3", Unit::GB, true, 12'300'000'000u},
                      ParseCase{" 7 ", Unit::MB, true, 7'000'000u},
                      ParseCase{".5", Unit::MB, true, 500'000u},
                      ParseCase{"5.", Unit::MB, true, 5'000'000u},
                      ParseCase{"0", Unit::GB, true, 0u}, ParseCase{"0.000001", Unit::MB, true, 1u},
                      ParseCase{"0.000000001", Unit::GB, true, 1u},
                      ParseCase{"1.0000000000000", Unit::GB, true, 1'000'000'000u},
                      ParseCase{"2000000", Unit::GB, true, 2'000'000'000'000'000u},
                      ParseCase{"1000000000.000001", Unit::MB, true, 1'000'000'000'000'001u},
                      ParseCase{"18446744073.709551615", Unit::GB, true, kMax},
                      ParseCase{"18446744073709.551615", Unit::MB, true, kMax},
                      ParseCase{"000000000000000000000000012", Unit::MB, true, 12'000'000u},
                      ParseCase{"18446744073.709551616", Unit::GB, false, 0},
                      ParseCase{"18446744074", Unit::GB, false, 0},
                      ParseCase{"99999999999999999999999", Unit::MB, false, 0},
                      ParseCase{"0.0000001", Unit::MB, false, 0}, ParseCase{"", Unit::GB, false, 0},
                      ParseCase{" ", Unit::GB, false, 0}, ParseCase{".", Unit::GB, false, 0},
                      ParseCase{"1.2.3", Unit::GB, false, 0}, ParseCase{"12,5", Unit::GB, false, 0},
                      ParseCase{"-1", Unit::GB, false, 0}, ParseCase{"+1", Unit::GB, false, 0},
                      ParseCase{"1e9", Unit::MB, false, 0}, ParseCase{"5 GB", Unit::GB, false, 0},
                      ParseCase{"1 000", Unit::MB, false, 0}));

// What Format writes reads back as the same bytes, in the unit it names.
TEST(Formatting, ShowsGigabytesWhenThreeDecimalsDoAndReadsBack) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
        Unit unit;
    };
    // 1'234'567'000'000 bytes need just three decimals in GB, giving 1234.567. 1'500'000'001 would
    // need nine, so it is expected in MB as 1500.000001. 999'000'000 would fit as 0.999 GB, yet
    // amounts below one GB are expected in MB.
    for (const Case& c :
         {Case{0, "0", Unit::MB}, Case{1, "0.000001", Unit::MB},
          Case{999'000'000u, "999", Unit::MB}, Case{1'000'000'000u, "1", Unit::GB},
          Case{12'300'000'000u, "12.3", Unit::GB}, Case{1'234'567'000'000u, "1234.567", Unit::GB},
          Case{1'500'000'001u, "1500.000001", Unit::MB},
          Case{2'000'000'000'000'000u, "2000000", Unit::GB},
          Case{kMax, "18446744073709.551615", Unit::MB}}) {
        // Starts as GB so that the MB rows pass only if Format really sets the unit.
        Unit unit = Unit::GB;
        const std::string text = ByteAmount::Format(c.bytes, unit);
        EXPECT_EQ(text, c.text) << c.bytes;
        EXPECT_EQ(unit, c.unit) << c.bytes;
        std::uint64_t back = 0;
        ASSERT_TRUE(ByteAmount::Parse(text, unit, back)) << text;
        EXPECT_EQ(back, c.bytes);
    }
}

} // namespace
