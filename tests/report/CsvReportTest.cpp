/*
 * Compares whole CSV reports, header line and CRLF line ends included, so a change of a single
 * byte in the format fails here. Each test builds its profiles in memory with NamedProfile and
 * SetDay, then hands them to CsvReport with a first and a last day. The cases cover row order,
 * range bounds, names that need quoting or a leading apostrophe, and large counts.
 */
#include <gtest/gtest.h>

#include "report/CsvReport.h"
#include "tests/report/HandSetProfiles.h"

namespace {

TEST(CsvReport, RowsByDateThenProfileQuotedAcrossTheNewYear) {
    ProfileCopy home = NamedProfile("Home, \"main\"");
    // Years stored out of order: the rows still follow the calendar.
    SetDay(home, {2027, 1, 1}, 3000, 40);
    SetDay(home, {2026, 12, 31}, 1000, 20);
    ProfileCopy work = NamedProfile("Work");
    SetDay(work, {2026, 12, 31}, 7, 0);
    // One count above zero is enough for a row: 0 down and 5 up gives "2026-12-30,Work,0,5".
    SetDay(work, {2026, 12, 30}, 0, 5);
    SetDay(work, {2027, 1, 2}, 0, 0); // no count: no row
    // The line end stays in the name as it is, inside quotes, so this one row covers two lines of
    // the output.
    ProfileCopy lines = NamedProfile("two\r\nlines");
    SetDay(lines, {2027, 1, 1}, 1, 1);

    EXPECT_EQ(CsvReport({home, work, lines}, {2026, 12, 30}, {2027, 1, 2}),
              "date,profile,download,upload\r\n"
              "2026-12-30,Work,0,5\r\n"
              "2026-12-31,\"Home, \"\"main\"\"\",1000,20\r\n"
              "2026-12-31,Work,7,0\r\n"
              "2027-01-01,\"Home, \"\"main\"\"\",3000,40\r\n"
              "2027-01-01,\"two\r\nlines\",1,1\r\n");
}

TEST(CsvReport, TheRangeBoundsAreIncludedAndNothingOutsideThem) {
    ProfileCopy home = NamedProfile("Home");
    // February 28 and April 1 lie one day outside March, and the downloads 1 to 4 tell in a
    // failure which day slipped in or out.
    SetDay(home, {2026, 2, 28}, 1, 0);
    SetDay(home, {2026, 3, 1}, 2, 0);
    SetDay(home, {2026, 3, 31}, 3, 0);
    SetDay(home, {2026, 4, 1}, 4, 0);
    struct Case {
        CalendarDay from, to;
        const char* rows;
    };
    const Case cases[] = {
        {{2026, 3, 1}, {2026, 3, 31}, "2026-03-01,Home,2,0\r\n2026-03-31,Home,3,0\r\n"},
        {{2026, 3, 31}, {2026, 3, 31}, "2026-03-31,Home,3,0\r\n"},
        {{2026, 4, 2}, {2030, 1, 1}, ""},
        {{2026, 3, 2}, {2026, 3, 1}, ""}, // reversed: nothing, not everything
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CsvReport({home}, c.from, c.to),
                  std::string("date,profile,download,upload\r\n") + c.rows);
    }
}

// A name a spreadsheet would run as a formula reaches it as text, in the report and in the
// History window's export alike (both write through this report).
TEST(CsvReport, NamesThatReadAsFormulasAreText) {
    struct Case {
        const char* name;
        const char* field;
    };
    // The apostrophe goes inside the quotes: =1,2 becomes '=1,2 and is then quoted for its comma.
    // A tab needs the apostrophe but no quotes, and "a=b" stays as it is because its sign is not
    // in front.
    const Case cases[] = {
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1", "'+1"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\t=1", "'\t=1"},
        {"=1,2", "\"'=1,2\""},
        {"a=b", "a=b"},
        {"", ""},
    };
    for (const Case& c : cases) {
        ProfileCopy profile = NamedProfile(c.name);
        SetDay(profile, {2026, 6, 1}, 1, 2);
        EXPECT_EQ(CsvReport({profile}, {2026, 6, 1}, {2026, 6, 1}),
                  std::string("date,profile,download,upload\r\n2026-06-01,") + c.field + ",1,2\r\n")
            << c.name;
    }
}

TEST(CsvReport, LargeCountsAreWholeBytes) {
    ProfileCopy big = NamedProfile("Big");
    SetDay(big, {2026, 6, 1}, 9007199254740992.0, 1e15); // 2^53 bytes, 1 PB
    // Counts are doubles, so the digits must come out in full, with no exponent or decimals: 1e15
    // is 1000000000000000.
    EXPECT_EQ(
        CsvReport({big}, {2026, 6, 1}, {2026, 6, 1}),
        "date,profile,download,upload\r\n2026-06-01,Big,9007199254740992,1000000000000000\r\n");
}

} // namespace
